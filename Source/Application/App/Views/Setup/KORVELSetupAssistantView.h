#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>

#include "Application/Setup/KORVELSetupStep.h"

class QLabel;
class QPushButton;

namespace korvel {

class KORVELSetupAssistantCoordinator;
class ObservationBridge;
class StyledLabel;

// The setup window's content until the guided pages exist: a sidebar with the brand mark, the
// step rows and the note on automatic presentation, the selected step's title, and "Close Setup",
// which asks the shell to close the window. It starts at the given step, else at the step the
// coordinator last recorded, and records every change of step there. Main thread only; the
// coordinator must outlive the view.
class KORVELSetupAssistantView final : public QWidget {
    Q_OBJECT

public:
    KORVELSetupAssistantView(KORVELSetupAssistantCoordinator& coordinator, std::optional<KORVELSetupStep> initialStep,
                             std::function<void()> close, std::function<void()> openKORVEL, QWidget* parent = nullptr);

    KORVELSetupStep selectedStep() const { return selectedStep_; }
    void selectStep(KORVELSetupStep step);

    QPushButton* closeButton() const { return close_; }
    QPushButton* stepButton(KORVELSetupStep step) const;
    // The sidebar's note: completed, automatic presentation off, or the reminder that it opens.
    QString noteText() const;

    // The hand-over to the primary window, for the readiness page to come.
    void openKORVEL();

private:
    void refresh();

    KORVELSetupAssistantCoordinator& coordinator_;
    ObservationBridge* stateBridge_;
    std::function<void()> closeAction_;
    std::function<void()> openKORVELAction_;
    KORVELSetupStep selectedStep_;
    std::map<KORVELSetupStep, QPushButton*> stepButtons_;
    StyledLabel* pageTitle_;
    StyledLabel* note_;
    QPushButton* close_;
};

}  // namespace korvel
