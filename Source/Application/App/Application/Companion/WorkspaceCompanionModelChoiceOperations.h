#pragma once

#include "Application/Companion/CompanionModelChoiceOperations.h"

namespace korvel {

// The application's companion model operations: each one is the workspace model's own member of
// the same name, over the given desktop state.
class WorkspaceCompanionModelChoiceOperations final : public CompanionModelChoiceOperations {
public:
    void reconcilePrivateModeCompanionDefaults(WorkspaceModel& model, CompanionDesktopState& companion) override;
    bool applyCompanionModel(WorkspaceModel& model, CompanionDesktopState& companion) override;
    bool companionModelIsApplied(const WorkspaceModel& model, CompanionDesktopState& companion) const override;
    bool ownsSession(const WorkspaceModel& model, const CompanionDesktopState& companion, const UUID& sessionID) const override;
    std::optional<std::string> companionModelSelectionIssue(const WorkspaceModel& model,
                                                            const CompanionDesktopState& companion) const override;
    bool selectCompanionModel(WorkspaceModel& model, CompanionDesktopState& companion, const CompanionModelChoice& choice) override;
};

}  // namespace korvel
