/*
 * Passes companion model choices on to the workspace model, together with the desktop state each
 * call is given. The object holds no data of its own, so it adds no order of calls to keep. The
 * ownership question is the exception: the desktop state answers it.
 */
#include "Application/Companion/WorkspaceCompanionModelChoiceOperations.h"

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

void WorkspaceCompanionModelChoiceOperations::reconcilePrivateModeCompanionDefaults(WorkspaceModel& model,
                                                                                    CompanionDesktopState& companion) {
    model.reconcilePrivateModeCompanionDefaults(companion);
}

bool WorkspaceCompanionModelChoiceOperations::applyCompanionModel(WorkspaceModel& model, CompanionDesktopState& companion) {
    return model.applyCompanionModel(companion);
}

bool WorkspaceCompanionModelChoiceOperations::companionModelIsApplied(const WorkspaceModel& model, CompanionDesktopState& companion) const {
    return model.companionModelIsApplied(companion);
}

// The model is left unnamed because the answer comes from the desktop state alone; the parameter
// is there to match the interface.
bool WorkspaceCompanionModelChoiceOperations::ownsSession(const WorkspaceModel&, const CompanionDesktopState& companion,
                                                          const UUID& sessionID) const {
    return companion.ownsSession(sessionID);
}

std::optional<std::string> WorkspaceCompanionModelChoiceOperations::companionModelSelectionIssue(const WorkspaceModel& model,
                                                                                                 const CompanionDesktopState& companion) const {
    return model.companionModelSelectionIssue(companion);
}

bool WorkspaceCompanionModelChoiceOperations::selectCompanionModel(WorkspaceModel& model, CompanionDesktopState& companion,
                                                                   const CompanionModelChoice& choice) {
    // The model takes the choice before the state, the reverse of this member's order.
    return model.selectCompanionModel(choice, companion);
}

}  // namespace korvel
