#include "Views/Settings/SettingsPageParts.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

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

void SettingsPageFrame::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applySpacing();
}

void SettingsPageFrame::applySpacing() {
    const double spacing = KORVELThemedRoot::themeFor(this).contentSpacing;
    stack_->setSpacing(spacing > 0 ? static_cast<int>(spacing) : 16);
}

SettingsSectionCard::SettingsSectionCard(const QString& title, QWidget* parent) : QFrame(parent), title_(title) {
    setObjectName("settings-section-card");
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(10);
    auto* heading = new StyledLabel(title, KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, this);
    heading->setObjectName("settings-section-card-title");
    layout->addWidget(heading);
    items_ = new QVBoxLayout();
    items_->setSpacing(8);
    layout->addLayout(items_);
}

SettingsTabPicker::SettingsTabPicker(const QString& label, const QStringList& titles, int selected, QWidget* parent) : QWidget(parent) {
    setAccessibleName(label);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    for (int index = 0; index < titles.size(); ++index) {
        auto* button = new QPushButton(titles[index], this);
        button->setCheckable(true);
        button->setChecked(index == selected);
        button->setAccessibleName(titles[index]);
        group_->addButton(button, index);
        row->addWidget(button);
    }
    row->addStretch(1);
    connect(group_, &QButtonGroup::idClicked, this, &SettingsTabPicker::selected);
}

int SettingsTabPicker::selectedIndex() const { return group_->checkedId(); }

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
    const char* titles[] = {"Notebooks", "History", "Archive"};
    for (int index = 0; index < 3; ++index) {
        boxes_[index] = new QCheckBox(tr(titles[index]), this);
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

void DataScopeControls::setSelection(const KORVELBackupSelection& selection) {
    const bool values[] = {selection.notebooks, selection.history, selection.archive};
    for (int index = 0; index < 3; ++index) {
        const QSignalBlocker quiet(boxes_[index]);
        boxes_[index]->setChecked(values[index]);
    }
}

}  // namespace korvel
