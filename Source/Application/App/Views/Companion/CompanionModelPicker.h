#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "Application/Companion/CompanionModelPickerModel.h"
#include "Foundation/ChangeNotifier.h"

class QHBoxLayout;
class QLabel;

namespace korvel {

class ComposerPopUpButton;
class ObservationBridge;
class StyledLabel;

// The control through which a companion character's model is picked: a row of `title` and the
// pop-up of the models on offer (object name `accessibilityID`, at least 180 wide, its tool tip
// the help text), then the unavailable note, the issue (a warning symbol and an orange caption,
// "<accessibilityID>-issue") and the busy note ("<accessibilityID>-busy"), 6 points apart. A
// picker for no character follows the current one; its pop-up is made anew when that changes.
// While shown it keeps the reconciliation of its model running. It shows everything again on the
// next turn of the event loop after the workspace model, the desktop state, the preferences,
// Private Mode, the library or the connection store changed. Main thread only; what it is given
// must outlive it.
class CompanionModelPicker final : public QWidget {
    Q_OBJECT

public:
    CompanionModelPicker(WorkspaceModel& model, CompanionDesktopState& state, std::optional<CompanionCharacter> character,
                         const QString& title, const QString& accessibilityID, QWidget* parent = nullptr);
    ~CompanionModelPicker() override;

    CompanionModelPickerModel& model() { return *model_; }
    ComposerPopUpButton* popUp() const { return popUp_; }
    StyledLabel* unavailableNote() const { return unavailable_; }
    QWidget* issueRow() const { return issueRow_; }
    QLabel* issueText() const { return issueText_; }
    StyledLabel* busyNote() const { return busy_; }

    // Shows everything as it is now.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleRefresh();
    void replacePopUp();

    std::unique_ptr<CompanionModelPickerModel> model_;
    QString title_;
    QString accessibilityID_;
    ObservationBridge* bridge_;
    std::vector<ChangeNotifier::Subscription> subscriptions_;
    QHBoxLayout* row_;
    ComposerPopUpButton* popUp_ = nullptr;
    std::optional<CompanionCharacter> popUpCharacter_;
    StyledLabel* unavailable_;
    QWidget* issueRow_;
    QLabel* issueText_;
    StyledLabel* busy_;
    bool refreshQueued_ = false;
};

}  // namespace korvel
