#pragma once

#include <QPointer>
#include <QWidget>

#include "Application/Companion/CompanionShortcutSettingsModel.h"
#include "Views/Companion/CompanionShortcutRecordingView.h"

class QHBoxLayout;
class QPushButton;

namespace korvel {

class CompanionShortcutManager;
class ObservationBridge;
class StyledLabel;

// The settings block of one companion shortcut, stacked 8 points apart on the leading edge: the
// title, the control row, the status, the explanation and the note. For the general target the
// control row shows the fixed Ctrl+Alt+C; for a character it holds the record button (the
// recording field while that character records), "Clear" and "Restore Default". It follows the
// manager and its store on the next turn of the event loop after they change. Hiding or
// destroying the block while its target records cancels the recording.
//
// Main thread only; the manager must outlive the block.
class CompanionShortcutSettings final : public QWidget {
    Q_OBJECT

public:
    CompanionShortcutSettings(CompanionShortcutManager& manager, const CompanionShortcutTarget& target, QWidget* parent = nullptr);
    ~CompanionShortcutSettings() override;

    CompanionShortcutSettingsModel& model() { return model_; }
    StyledLabel* title() const { return title_; }
    StyledLabel* fixedText() const { return fixed_; }
    StyledLabel* status() const { return status_; }
    StyledLabel* explanation() const { return explanation_; }
    StyledLabel* note() const { return note_; }
    // None for the general target.
    QPushButton* recordButton() const { return record_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* restoreDefaultButton() const { return restore_; }
    // The recording field, while this target records.
    CompanionShortcutRecordingView* recordingView() const { return recording_; }

    // Shows everything as it is now.
    void refresh();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void showRecordingField(bool shown);

    CompanionShortcutSettingsModel model_;
    ObservationBridge* managerBridge_;
    ObservationBridge* storeBridge_;
    StyledLabel* title_;
    StyledLabel* fixed_ = nullptr;
    StyledLabel* status_;
    StyledLabel* explanation_;
    StyledLabel* note_;
    QHBoxLayout* row_ = nullptr;
    QPushButton* record_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* restore_ = nullptr;
    QPointer<CompanionShortcutRecordingView> recording_;
};

}  // namespace korvel
