/*
 * Builds the page for private mode and the output budget and keeps its widgets in step with the
 * state behind them. Budget edits go to the budget model, whose `changed` callback runs refresh to
 * write the result back into the widgets. The private mode switch sends a request to the workspace
 * and is then set again from the preferences. Both write-back methods block widget signals, so
 * that showing a value is not taken for a user's edit.
 */
#include "Views/Settings/AdvancedSettingsPage.h"

#include <QCheckBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Application/Settings/ManualOutputBudgetModel.h"
#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Providers/PrivateModePreferences.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

const QColor warningOrange(0xE0, 0x7B, 0x00);

StyledLabel* note(const QString& text, QWidget* parent) { return StyledLabel::secondaryCaption(text, parent); }

}  // namespace

// The base class handles the event first, so the line edit is already in its new focus state when
// listeners hear of the change.
void ManualOutputTokensField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    emit focusChanged(true);
}

void ManualOutputTokensField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    emit focusChanged(false);
}

// The budget model gets the same `state` the page keeps, which is how refresh can read the draft
// the model works on. `privateMode` and `workspace` may be null: without preferences the switch
// shows off, and without a workspace a toggle requests nothing.
AdvancedSettingsPage::AdvancedSettingsPage(std::shared_ptr<UserDefaults> defaults, SettingsViewState& state, PrivateModePreferences* privateMode,
                                           WorkspaceModel* workspace, QWidget* parent)
    : QWidget(parent),
      state_(state),
      budget_(std::make_unique<ManualOutputBudgetModel>(std::move(defaults), state)),
      privateModePreferences_(privateMode),
      workspace_(workspace) {
    setObjectName("advanced-user-options-settings");
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* privacy = new SettingsSectionCard(tr("Private Mode"), content);
    privateMode_ = new QCheckBox(tr("Private Mode"), privacy);
    privateMode_->setObjectName("private-mode-setting");
    privacy->items()->addWidget(privateMode_);
    privacy->items()->addWidget(note(tr(privateModeNote), privacy));
    privacy->items()->addWidget(note(tr(internetNote), privacy));
    column->addWidget(privacy);

    auto* budgeting = new SettingsSectionCard(tr("Local output budgeting"), content);
    automatic_ = new QCheckBox(tr("Automatic output budgeting"), budgeting);
    automatic_->setObjectName("automatic-output-budgeting");
    budgeting->items()->addWidget(automatic_);
    // Label and field share one row widget, so that refresh hides or shows both with a single
    // call.
    manualRow_ = new QWidget(budgeting);
    auto* row = new QHBoxLayout(manualRow_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(tr("Manual maximum output"), manualRow_);
    field_ = new ManualOutputTokensField(manualRow_);
    field_->setObjectName("manual-maximum-output-tokens");
    field_->setAccessibleName(tr("Manual maximum output tokens"));
    field_->setPlaceholderText(tr("Tokens"));
    field_->setFixedWidth(110);
    label->setBuddy(field_);
    row->addWidget(label);
    row->addWidget(field_);
    row->addStretch(1);
    budgeting->items()->addWidget(manualRow_);
    warning_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, budgeting);
    warning_->setObjectName("manual-maximum-output-warning");
    // Starts from the label's own palette and replaces the text colour alone, so its other colours
    // stay as they were.
    QPalette orange = warning_->palette();
    orange.setColor(QPalette::WindowText, warningOrange);
    warning_->setPalette(orange);
    budgeting->items()->addWidget(warning_);
    budgeting->items()->addWidget(note(tr("Automatic is the normal default. KORVEL resolves a finite per-request output cap from the selected "
                                          "model's shared context window, exact prompt size, runtime limit, model envelope, protected fallback "
                                          "and aggregate available memory. A manual value limits future requests only."),
                                       budgeting));
    column->addWidget(budgeting);

    auto* frame = new SettingsPageFrame(qt(pageTitleOf(SettingsCategory::advanced)), qt(pageSubtitleOf(SettingsCategory::advanced)), content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsPageScrollArea(frame, this));

    // When the workspace leaves the flag off after the user ticks the box, showPrivateMode unticks
    // it again. That second change must stay silent, or it would send a request of its own.
    connect(privateMode_, &QCheckBox::toggled, this, [this](bool on) {
        if (workspace_ != nullptr) workspace_->setPrivateModeEnabled(on);
        // Only the stored flag is shown, whatever became of the request.
        showPrivateMode();
    });
    // Follows changes of the flag that do not come from this switch.
    if (privateModePreferences_ != nullptr) {
        privateModeChanges_ = privateModePreferences_->changes().observe([this] { showPrivateMode(); });
    }
    connect(automatic_, &QCheckBox::toggled, this, [this](bool on) { budget_->setAutomatic(on); });
    // textEdited is sent for the user's edits and not for setText, so a draft written by refresh
    // does not come back here as typing.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { budget_->setDraft(text.toStdString()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { budget_->returnPressed(); });
    connect(field_, &ManualOutputTokensField::focusChanged, this, [this](bool focused) { budget_->focusChanged(focused); });
    // Set only now because refresh touches the switch, the row, the field and the warning, which
    // must all exist by then. The two calls below give the widgets their first values.
    budget_->changed = [this] { refresh(); };
    showPrivateMode();
    refresh();
}

// The callback captures the page, so it is cleared before the members and child widgets are torn
// down; a late notice would otherwise run refresh on a page that is partly gone.
AdvancedSettingsPage::~AdvancedSettingsPage() { budget_->changed = nullptr; }

void AdvancedSettingsPage::pageAppeared() { budget_->pageAppeared(); }

void AdvancedSettingsPage::pageDisappeared() { budget_->pageDisappeared(); }

void AdvancedSettingsPage::showPrivateMode() {
    const QSignalBlocker quiet(privateMode_);
    privateMode_->setChecked(privateModePreferences_ != nullptr && privateModePreferences_->isEnabled());
}

void AdvancedSettingsPage::refresh() {
    const bool automatic = budget_->isAutomatic();
    {
        // Without the blocker, setChecked would emit toggled and call setAutomatic again from
        // within the model's own change notice.
        const QSignalBlocker quiet(automatic_);
        automatic_->setChecked(automatic);
    }
    // Removing the field takes its focus away; the submit that follows changes nothing.
    manualRow_->setVisible(!automatic);
    const QString draft = QString::fromStdString(state_.manualMaximumOutputTokensDraft());
    // setText moves the cursor to the end and drops the selection, so equal text is left alone.
    // Someone who inserts a digit in the middle of a number keeps their place as long as the draft
    // matches the field.
    if (field_->text() != draft) {
        const QSignalBlocker quiet(field_);
        field_->setText(draft);
    }
    const auto warning = budget_->warning();
    // Without a warning the label is hidden as well as emptied, because a hidden widget takes no
    // space or spacing in the card.
    warning_->setText(warning ? QString::fromStdString(*warning) : QString());
    warning_->setVisible(warning.has_value());
}

}  // namespace korvel
