/*
 * Builds the shared parts that setup pages and the setup sidebar are made of. A page or card hands
 * out an inner layout, and the caller adds its blocks there in reading order. Cards and step rows
 * paint themselves, asking for the theme at each paint and falling back to the widget's palette
 * where a theme colour is invalid. The tone functions turn a model's tone into a colour, and
 * `showSetupSymbolText` applies it to a pair of labels that already exist, so it can be called
 * again on every refresh.
 */
#include "Views/Setup/SetupPageParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Shared by `setupCompleteColour` and the check of `SetupStepRow`, so that sidebar and readiness
// checks match. The success tone in `setupToneColour` is a separate, darker green.
const QColor completeGreen(0x34, 0xA8, 0x53);

}  // namespace

QColor setupCompleteColour() { return completeGreen; }

SetupPage::SetupPage(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    auto* titleLabel = new StyledLabel(title, KORVELTextStyle::largeTitle, KORVELFontWeight::bold, StyledLabel::Tone::primary, this);
    titleLabel->setObjectName("setup-page-title");
    titleLabel->setWordWrap(true);
    heading->addWidget(titleLabel);
    auto* subtitleLabel = new StyledLabel(subtitle, KORVELTextStyle::title3, std::nullopt, StyledLabel::Tone::secondary, this);
    subtitleLabel->setObjectName("setup-page-subtitle");
    subtitleLabel->setWordWrap(true);
    heading->addWidget(subtitleLabel);
    stack->addLayout(heading);
    // A nested layout, so that blocks added through `content()` later still land above the stretch
    // that ends the page.
    content_ = new QVBoxLayout;
    content_->setSpacing(spacing);
    stack->addLayout(content_);
    // Takes the spare height. Without it a tall window would spread the blocks apart instead of
    // keeping them at the top.
    stack->addStretch(1);
}

SetupCard::SetupCard(QWidget* parent) : QFrame(parent) {
    setObjectName("setup-card");
    // `paintEvent` draws the outline and does not call QFrame's own painting.
    setFrameShape(QFrame::NoFrame);
    items_ = new QVBoxLayout(this);
    items_->setContentsMargins(padding, padding, padding, padding);
    items_->setSpacing(itemSpacing);
}

void SetupCard::paintEvent(QPaintEvent*) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1-wide pen is centred on its path, so the box is moved in by half a unit to keep the
    // stroke inside the widget: at width 100 the path runs from 0.5 to 99.5 and the stroke covers
    // 0 to 100.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(theme.border.isValid() ? theme.border : palette().color(QPalette::Mid), 1));
    painter.setBrush(theme.surface.isValid() ? theme.surface : palette().color(QPalette::Button));
    painter.drawRoundedRect(box, theme.cornerRadius, theme.cornerRadius);
}

// The colour comes from the palette's Mid role, not from a theme lookup as in the painted widgets.
QFrame* setupDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

SetupStepRow::SetupStepRow(std::string_view symbol, const QString& label, QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setAutoDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    // The button's own text stays empty because the label is a child widget, so assistive
    // technology needs the name set here.
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);
    symbol_ = new QLabel(this);
    symbol_->setFixedWidth(20);
    symbol_->setAlignment(Qt::AlignCenter);
    SymbolIcon::assign(*symbol_, symbol, 16);
    label_ = new QLabel(label, this);
    check_ = new QLabel(this);
    SymbolIcon::assign(*check_, "checkmark.circle.fill", 16, completeGreen);
    check_->setObjectName("setup-step-check");
    check_->hide();
    // The parts cover much of the button. Letting mouse events through keeps the button itself the
    // target of clicks and hovering.
    for (QLabel* part : {symbol_, label_, check_}) part->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(symbol_);
    row->addWidget(label_);
    row->addStretch(1);
    row->addWidget(check_);
}

QString SetupStepRow::label() const { return label_->text(); }

void SetupStepRow::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

void SetupStepRow::setComplete(bool complete) { check_->setVisible(complete); }

// Asks for the explicit hidden flag, not `isVisible`, which would be false for a complete step as
// long as the window is not shown.
bool SetupStepRow::showsCheck() const { return !check_->isHidden(); }

// QPushButton would compute its hint from its own text and icon, which are unset here. The layout
// knows the real size, and the Fixed vertical policy makes this hint the row's height.
QSize SetupStepRow::sizeHint() const { return layout()->sizeHint(); }

// Replaces the button's painting entirely, so there is no native bevel or pressed look. The focus
// ring is drawn after the selection fill so that it stays visible on a selected row.
void SetupStepRow::paintEvent(QPaintEvent*) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (selected_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.selection.isValid() ? theme.selection : palette().color(QPalette::Highlight));
        painter.drawRoundedRect(box, 8, 8);
    }
    if (hasFocus()) {
        painter.setPen(QPen(theme.accent.isValid() ? theme.accent : palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 8, 8);
    }
}

// Puts `value` under the new line, which then owns it, whatever its parent was. The minimum label
// width lines the values up in a column across rows, as long as no label needs more than 270.
QWidget* setupLabelledValue(const QString& label, QLabel* value, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* name = new StyledLabel(label, KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, line);
    name->setMinimumWidth(270);
    row->addWidget(name);
    value->setParent(line);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(value);
    row->addStretch(1);
    value->setAccessibleName(label);
    return line;
}

QColor setupToneColour(SetupAssistantModel::Tone tone, const QWidget& widget) {
    switch (tone) {
        case SetupAssistantModel::Tone::warning:
            return QColor(0xC8, 0x5A, 0x00);
        case SetupAssistantModel::Tone::success:
            return QColor(0x1E, 0x8E, 0x3E);
        case SetupAssistantModel::Tone::secondary:
            break;
    }
    // Reached by the secondary tone. The alpha is set, not multiplied, so asking again for an
    // already faded colour gives 0.62 and not 0.38.
    QColor text = widget.palette().color(QPalette::WindowText);
    text.setAlphaF(0.62);
    return text;
}

void showSetupSymbolText(QLabel& symbol, QLabel& text, const SetupAssistantModel::SymbolText& value) {
    const QColor colour = setupToneColour(value.tone, text);
    // An empty symbol hides the label, and the layout then closes the gap in front of the text.
    symbol.setVisible(!value.symbol.empty());
    if (!value.symbol.empty() && SymbolIcon::symbolOf(symbol) != qt(value.symbol)) SymbolIcon::assign(symbol, value.symbol, 14, colour);
    if (text.text() != qt(value.text)) text.setText(qt(value.text));
    QPalette palette = text.palette();
    palette.setColor(QPalette::WindowText, colour);
    text.setPalette(palette);
}

}  // namespace korvel
