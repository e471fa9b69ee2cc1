/*
 * Provides the shared parts of settings pages: a titled frame, a themed card, a scroll area around
 * a page, a segmented picker and a row of three data checkboxes. The frame and the card look up
 * the theme for themselves through `KORVELThemedRoot`, and do so again when shown or when the
 * palette changes, so they need no call from the page. The picker and the checkboxes keep their
 * state in their buttons, which makes the buttons the one place to read or set it. Both report a
 * user's change but stay silent when code sets the selection.
 */
#include "Views/Settings/SettingsPageParts.h"

#include <QCheckBox>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/AdaptiveGridLayout.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

// An empty subtitle adds no label and a null `content` adds nothing, so a frame can consist of the
// title alone.
SettingsPageFrame::SettingsPageFrame(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(36, 30, 36, 30);
    outer->setSpacing(0);
    column_ = new QWidget(this);
    column_->setObjectName("settings-page-column");
    column_->setMaximumWidth(maximumContentWidth);
    stack_ = new QVBoxLayout(column_);
    auto* stack = stack_;
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);
    auto* heading = new QVBoxLayout();
    heading->setSpacing(6);
    auto* titleLabel = new StyledLabel(title, KORVELTextStyle::largeTitle, KORVELFontWeight::bold, StyledLabel::Tone::primary, column_);
    titleLabel->setObjectName("settings-page-title");
    heading->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto* subtitleLabel = new StyledLabel(subtitle, KORVELTextStyle::title3, std::nullopt, StyledLabel::Tone::secondary, column_);
        subtitleLabel->setObjectName("settings-page-subtitle");
        subtitleLabel->setWordWrap(true);
        heading->addWidget(subtitleLabel);
    }
    stack->addLayout(heading);
    if (content != nullptr) stack->addWidget(content);
    // Takes up spare height, so the heading and the content stay at the top of a tall window.
    stack->addStretch(1);
    // The column grows up to its maximum; the room beyond it stays empty on the right.
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    outer->addWidget(column_, 1);
    outer->addStretch(0);
}

void SettingsPageFrame::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) applySpacing();
}

// The constructor leaves a fixed spacing of 16; the themed value is first applied here or on an
// earlier palette or font change.
void SettingsPageFrame::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applySpacing();
}

void SettingsPageFrame::applySpacing() {
    const double spacing = KORVELThemedRoot::themeFor(this).contentSpacing;
    // A theme spacing of zero or less falls back to 16, and fractions are cut off: 18.7 becomes
    // 18.
    stack_->setSpacing(spacing > 0 ? static_cast<int>(spacing) : 16);
}

SettingsSectionCard::SettingsSectionCard(const QString& title, QWidget* parent) : QFrame(parent), title_(title) {
    setObjectName("settings-section-card");
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_StyledBackground, false);
    layout_ = new QVBoxLayout(this);
    layout_->setSpacing(titleSpacing);
    if (!title.isEmpty()) {
        auto* heading = new StyledLabel(title, KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, this);
        heading->setObjectName("settings-section-card-title");
        heading->setWordWrap(true);
        layout_->addWidget(heading);
    }
    // The items have a layout of their own, so `titleSpacing` sets the gap below the heading and
    // `itemSpacing` the gaps between items.
    items_ = new QVBoxLayout();
    items_->setSpacing(itemSpacing);
    layout_->addLayout(items_);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    // The card takes ownership of the effect. It must be set before `applyTheme`, which finds the
    // shadow through `graphicsEffect` and would otherwise leave it unstyled.
    setGraphicsEffect(shadow);
    applyTheme();
}

QPointF SettingsSectionCard::shadowOffset() const {
    const auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
    return shadow != nullptr ? shadow->offset() : QPointF();
}

// The theme is looked up for this widget, so a move to another parent may change the answer just
// as a new palette may.
void SettingsSectionCard::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) applyTheme();
}

void SettingsSectionCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    applyTheme();
}

void SettingsSectionCard::applyTheme() {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    const int padding = theme.panelPadding > 0 ? static_cast<int>(theme.panelPadding) : 16;
    layout_->setContentsMargins(padding, padding, padding, padding);
    if (auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect())) {
        QColor colour(Qt::black);
        // `setAlphaF` expects 0 to 1, hence the clamp: an opacity of 1.4 becomes 1.0. An opacity
        // or a radius of zero or less also switches the effect off below.
        colour.setAlphaF(static_cast<float>(std::clamp(theme.shadowOpacity, 0.0, 1.0)));
        shadow->setColor(colour);
        shadow->setBlurRadius(theme.shadowRadius);
        shadow->setOffset(0, theme.shadowRadius > 0 ? 2 : 0);
        shadow->setEnabled(theme.shadowRadius > 0 && theme.shadowOpacity > 0);
    }
    update();
}

void SettingsSectionCard::paintEvent(QPaintEvent*) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel outline inside the widget: a card of 200 by 100 is
    // outlined from 0.5 to 199.5 across and from 0.5 to 99.5 down.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = theme.cornerRadius;
    // A theme colour that is not set is invalid, and the palette then supplies the border or the
    // fill.
    painter.setPen(QPen(theme.border.isValid() ? theme.border : palette().color(QPalette::Mid), 1));
    painter.setBrush(theme.surface.isValid() ? theme.surface : palette().color(QPalette::Button));
    painter.drawRoundedRect(box, radius, radius);
}

// The scroll area takes ownership of `page`, which must not be null.
QScrollArea* settingsPageScrollArea(QWidget* page, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page follows the viewport's width. With the horizontal bar off, a page whose minimum
    // width is larger is cut off at the side.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(page);
    // Must come after `setWidget`, which turns the page's background filling on.
    page->setAutoFillBackground(false);
    return scroll;
}

// The position in `titles` is the button's id in the group, and so the number used by `selected`,
// `selectedIndex` and `setSelectedIndex`. A `selected` outside the list leaves no segment checked.
SettingsTabPicker::SettingsTabPicker(const QString& label, const QStringList& titles, int selected, QWidget* parent) : QWidget(parent) {
    setAccessibleName(label);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    label_ = new QLabel(label, this);
    label_->setObjectName("settings-tab-picker-label");
    row->addWidget(label_);
    row->addSpacing(10);
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    // Equal segments side by side; they go onto more rows when the row is too narrow for them, as
    // at the larger font sizes.
    auto* segments = new QWidget(this);
    auto* grid = new AdaptiveGridLayout(0, 0, segments);
    grid->setKeepsOneRowWhileItFits(true);
    for (int index = 0; index < titles.size(); ++index) {
        // An ampersand is a letter here, not a mnemonic.
        auto* button = new QPushButton(QString(titles[index]).replace('&', "&&"), segments);
        button->setCheckable(true);
        button->setChecked(index == selected);
        button->setAccessibleName(titles[index]);
        button->installEventFilter(this);
        group_->addButton(button, index);
        grid->addWidget(button);
    }
    row->addWidget(segments, 0);
    row->addStretch(1);
    // `idClicked` follows a click, including one made through `click()`, but not `setChecked`, so
    // `setSelectedIndex` emits nothing.
    connect(group_, &QButtonGroup::idClicked, this, &SettingsTabPicker::selected);
}

void SettingsTabPicker::setLabelHidden(bool hidden) { label_->setVisible(!hidden); }

// Moves the focus and the choice together. With three segments, Right on id 1 goes to id 2; Right
// on id 2 finds no button 3 and stays. The key is consumed either way, so the button's own arrow
// handling does not run as well.
bool SettingsTabPicker::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Left || key == Qt::Key_Right) {
            const int at = group_->id(qobject_cast<QAbstractButton*>(watched));
            const int next = at + (key == Qt::Key_Right ? 1 : -1);
            if (QAbstractButton* target = group_->button(next)) {
                target->setFocus(Qt::TabFocusReason);
                // `click()` both checks the segment and reports it; one that is already checked
                // just gets the focus.
                if (!target->isChecked()) target->click();
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Gives -1 while no segment is checked.
int SettingsTabPicker::selectedIndex() const { return group_->checkedId(); }

// An index without a button is ignored and the present choice stays.
void SettingsTabPicker::setSelectedIndex(int index) {
    if (QAbstractButton* chosen = group_->button(index)) chosen->setChecked(true);
}

QAbstractButton* SettingsTabPicker::button(int index) const { return group_->button(index); }

DataScopeControls::DataScopeControls(const KORVELBackupSelection& selection, std::function<void(KORVELBackupSelection)> changed, QWidget* parent)
    : QWidget(parent), changed_(std::move(changed)) {
    setObjectName("data-scope-controls");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // The order here must match `selection` and `setSelection`, which address the boxes by
    // position.
    const char* titles[] = {"Notebooks", "History", "Archive"};
    for (int index = 0; index < 3; ++index) {
        boxes_[index] = new QCheckBox(tr(titles[index]), this);
        // The callback gets the whole selection, not just the box that changed. `this->` is needed
        // because the constructor's parameter hides the method of the same name.
        connect(boxes_[index], &QCheckBox::toggled, this, [this] {
            if (changed_) changed_(this->selection());
        });
        layout->addWidget(boxes_[index]);
    }
    layout->addStretch(1);
    setSelection(selection);
}

KORVELBackupSelection DataScopeControls::selection() const {
    return {boxes_[0]->isChecked(), boxes_[1]->isChecked(), boxes_[2]->isChecked()};
}

// Signals are blocked box by box, so the callback does not run, neither here nor during
// construction. A selection with just the history set gives false, true, false.
void DataScopeControls::setSelection(const KORVELBackupSelection& selection) {
    const bool values[] = {selection.notebooks, selection.history, selection.archive};
    for (int index = 0; index < 3; ++index) {
        const QSignalBlocker quiet(boxes_[index]);
        boxes_[index]->setChecked(values[index]);
    }
}

}  // namespace korvel
