#pragma once

namespace korvel {

class CompanionDesktopState;
class WorkspaceModel;

// The companion's model choice as the workspace model's Private Mode reconciliation uses it.
// The companion settings add their operations here.
//
// Called on the model's main executor with the model itself.
class CompanionModelChoiceOperations {
public:
    virtual ~CompanionModelChoiceOperations() = default;

    // When `canReconcilePrivateModeSelection` allows, replaces each companion character's model
    // choice that Private Mode forbids by the preferred installed Local model and stores the
    // companion preferences.
    virtual void reconcilePrivateModeCompanionDefaults(WorkspaceModel& model, CompanionDesktopState& companion) = 0;
    // Applies the companion's model choice to the companion conversation's Session; whether it
    // was applied.
    virtual bool applyCompanionModel(WorkspaceModel& model, CompanionDesktopState& companion) = 0;
};

// What runs until the companion settings exist: no companion choices to reconcile, and nothing
// applied.
class UnbuiltCompanionModelChoiceOperations final : public CompanionModelChoiceOperations {
public:
    void reconcilePrivateModeCompanionDefaults(WorkspaceModel&, CompanionDesktopState&) override {}
    bool applyCompanionModel(WorkspaceModel&, CompanionDesktopState&) override { return false; }
};

}  // namespace korvel
