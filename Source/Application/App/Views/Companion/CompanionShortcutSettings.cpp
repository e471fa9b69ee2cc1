/*
 * Shows one shortcut's settings and passes the user's actions to the model. Buttons and the
 * recording field only call the model and change no widget themselves. Changes in the manager or
 * its store come back through two bridges to refresh(), which reads the model again and swaps the
 * record button for the recording field or back. For the general target the button pointers stay
 * null, and refresh() stops after the status.
 */
#include "Views/Companion/CompanionShortcutSettings.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "Companion/CompanionShortcutManager.h"
#include "Views/Companion/CompanionShortcutRecordingView.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

CompanionShortcutSettings::CompanionShortcutSettings(CompanionShortcutManager& manager, const CompanionShortcutTarget& target,
                                                     QWidget* parent)
    : QWidget(parent),
      model_(manager, target),
      managerBridge_(new ObservationBridge(
          manager.registrar(), {"statusMessage", "isRecording", "recordingTarget", "recordingMessage", "directStatusMessages"}, this)),
      storeBridge_(new ObservationBridge(manager.store().registrar(),
                                         {"shortcut", "korvelDirectShortcut", "tarinDirectShortcut", "mireoDirectShortcut"}, this)),
      title_(new StyledLabel(qt(model_.title()), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, this)),
      status_(StyledLabel::secondaryCaption(QString(), this)),
      explanation_(StyledLabel::secondaryCaption(qt(model_.explanation()), this)),
      note_(StyledLabel::secondaryCaption(qt(model_.note()), this)) {
    // The title, explanation and note are read from the model once, during construction; refresh()
    // does not touch them.
    setObjectName(qt(model_.identifier()));
    setAccessibleName(title_->text());
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->addWidget(title_);
    // This branch leaves the row and its three buttons null, which is how refresh() recognises the
    // general target.
    if (target.isGeneral()) {
        fixed_ = new StyledLabel(qt(model_.fixedText()), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::primary, this);
        fixed_->setObjectName("companion-shortcut-fixed");
        stack->addWidget(fixed_);
    } else {
        row_ = new QHBoxLayout;
        row_->setContentsMargins(0, 0, 0, 0);
        record_ = new QPushButton(this);
        record_->setAccessibleName(qt(model_.recordButtonAccessibleName()));
        clear_ = new QPushButton(tr("Clear"), this);
        restore_ = new QPushButton(tr("Restore Default"), this);
        row_->addWidget(record_, 0, Qt::AlignVCenter);
        row_->addWidget(clear_, 0, Qt::AlignVCenter);
        row_->addWidget(restore_, 0, Qt::AlignVCenter);
        row_->addStretch(1);
        stack->addLayout(row_);
        connect(record_, &QPushButton::clicked, this, [this] { model_.record(); });
        connect(clear_, &QPushButton::clicked, this, [this] { model_.clear(); });
        connect(restore_, &QPushButton::clicked, this, [this] { model_.restoreDefault(); });
    }
    status_->setObjectName(qt(model_.statusIdentifier()));
    stack->addWidget(status_);
    stack->addWidget(explanation_);
    stack->addWidget(note_);
    connect(managerBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    connect(storeBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    // Gives the buttons their first title and enabled state, and opens the field at once if the
    // model already asks for it.
    refresh();
}

CompanionShortcutSettings::~CompanionShortcutSettings() {
    // The field has to go while model_ still exists. The QWidget destructor deletes children after
    // this class's members are gone, and a callback from the field would then reach a destroyed
    // model.
    showRecordingField(false);
    model_.cancel();
}

void CompanionShortcutSettings::refresh() {
    status_->setText(qt(model_.status()));
    if (record_ == nullptr) return;
    // A label such as "&" shows as written, never as a mnemonic.
    record_->setText(qt(model_.recordButtonTitle()).replace(QLatin1Char('&'), QStringLiteral("&&")));
    record_->setEnabled(model_.isRecordEnabled());
    clear_->setEnabled(model_.isClearEnabled());
    restore_->setEnabled(model_.isRestoreDefaultEnabled());
    // After the buttons, so the record button can take the focus back from the field.
    showRecordingField(model_.control() == CompanionShortcutSettingsModel::Control::recordingField);
}

void CompanionShortcutSettings::showRecordingField(bool shown) {
    // The guarded pointer is itself the state. Repeated refreshes during a recording stop here, so
    // the field is not rebuilt and keeps its focus.
    if (shown == static_cast<bool>(recording_)) return;
    if (shown) {
        recording_ = new CompanionShortcutRecordingView(this);
        recording_->onCapture = [this](const CompanionShortcut& shortcut) { model_.capture(shortcut); };
        recording_->onCancel = [this] { model_.cancel(); };
        recording_->onInvalid = [this] { model_.invalid(); };
        record_->hide();
        // The hidden record button keeps its place in the layout but takes no room, so a field
        // inserted at index 0 appears exactly where the button was.
        row_->insertWidget(0, recording_, 0, Qt::AlignVCenter);
        recording_->requestFocus();
        return;
    }
    CompanionShortcutRecordingView* field = recording_;
    // Read first, because showing the button and moving the focus below would change the answer.
    const bool hadFocus = field->hasFocus();
    // The field says nothing more on its way out.
    field->onCapture = nullptr;
    // Moving the focus to the record button sends the field a focus-out event, which would
    // otherwise cancel through the model, even just after a successful capture.
    field->onCancel = nullptr;
    field->onInvalid = nullptr;
    record_->show();
    // Focus returns to the button only if the field had it; if the user has moved to another
    // control, it stays there. The button must already be shown and enabled to accept it.
    if (hadFocus) record_->setFocus(Qt::OtherFocusReason);
    // Deleting the field also clears recording_, so the next call with true builds a new one.
    delete field;
}

// A spontaneous hide comes from the window system. Any other means that the program hid this block
// or a parent of it, and the recording must not go on out of sight.
void CompanionShortcutSettings::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising the window leaves the recording running.
    if (!event->spontaneous()) model_.cancel();
}

}  // namespace korvel
