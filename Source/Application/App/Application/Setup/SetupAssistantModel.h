#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Application/Setup/KORVELSetupPersistentState.h"
#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Workspace/KORVELSetupModelQuickTestPhase.h"
#include "Application/Workspace/KORVELSetupModelQuickTestResult.h"
#include "Application/Workspace/ObservationRegistrar.h"
#include "Application/Workspace/Observed.h"
#include "Application/Workspace/WorkspaceTask.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

class Executor;
class KORVELSetupAssistantCoordinator;
class WorkspaceModel;

// What one setup assistant content knows while it is open: the shown step, the budget draft and
// its save, and the later steps' choices. It decides which steps may be entered, what the sidebar
// and the navigation bar offer, and reports every change of step to the coordinator. A new
// content starts from the initial values; what lasts lives in the coordinator and the defaults.
//
// It follows the stored budget ("maxMemoryLocalGB") through the defaults' notifications: the
// draft follows it, and a change not made by this model's own save drops a recorded `verified`
// decision and the Quick Test results. A save runs as a task that owns the model, so it ends, and
// the value is stored, even when the window went away meanwhile: make the model with `make`.
//
// Bound to the main executor; the coordinator, the workspace and the defaults outlive it.
// Orders selections by model, then revision, for the Quick Test results.
struct SetupModelSelectionOrder {
    bool operator()(const KORVELSetupModelSelection& a, const KORVELSetupModelSelection& b) const {
        return std::tie(a.modelID, a.revision) < std::tie(b.modelID, b.revision);
    }
};

class SetupAssistantModel final : public std::enable_shared_from_this<SetupAssistantModel> {
public:
    struct Inputs {
        KORVELSetupAssistantCoordinator* coordinator = nullptr;
        // None only where a host has no workspace (then the machine's own memory, and no save).
        WorkspaceModel* workspace = nullptr;
        // The standard user defaults, where the budget is stored.
        std::shared_ptr<UserDefaults> defaults;
        std::function<void()> close;
        std::function<void()> openKORVEL;
        std::optional<KORVELSetupStep> initialStep;
    };

    static std::shared_ptr<SetupAssistantModel> make(Executor& mainExecutor, Inputs inputs);
    SetupAssistantModel(Executor& mainExecutor, Inputs inputs);
    SetupAssistantModel(const SetupAssistantModel&) = delete;
    SetupAssistantModel& operator=(const SetupAssistantModel&) = delete;

    ObservationRegistrar registrar;
    Observed<KORVELSetupStep> selectedStep{registrar, "selectedStep", KORVELSetupStep::welcome};
    Observed<std::optional<KORVELSetupModelSelection>> selectedSetupModel{registrar, "selectedSetupModel"};
    Observed<std::string> memoryDraft{registrar, "memoryDraft", "4"};
    Observed<bool> isApplyingMemoryBudget{registrar, "isApplyingMemoryBudget", false};
    Observed<std::optional<std::string>> memoryApplyError{registrar, "memoryApplyError"};
    Observed<bool> returnToVerificationAfterMemorySave{registrar, "returnToVerificationAfterMemorySave", false};
    Observed<std::set<std::string>> acceptedStarterTerms{registrar, "acceptedStarterTerms"};
    Observed<std::set<std::string>> authorizedStarterDownloads{registrar, "authorizedStarterDownloads"};
    Observed<std::optional<WorkspaceTask>> quickTestTask{registrar, "quickTestTask"};
    Observed<std::map<KORVELSetupModelSelection, KORVELSetupModelQuickTestResult, SetupModelSelectionOrder>> quickTestResults{registrar, "quickTestResults"};
    Observed<std::optional<KORVELSetupModelSelection>> quickTestModel{registrar, "quickTestModel"};
    Observed<std::optional<KORVELSetupModelQuickTestPhase>> quickTestPhase{registrar, "quickTestPhase"};
    // The stored budget as last heard ("maxMemoryLocalGB"; 4 when missing or not an integer).
    Observed<std::int64_t> localMemoryBudgetGiB{registrar, "localMemoryBudgetGiB", LocalMemoryBudgetPolicy::defaultGiB};

    KORVELSetupAssistantCoordinator& coordinator() const { return *inputs_.coordinator; }

    // ---- Figures ----
    std::uint64_t machineMemoryBytes() const;
    // Bytes over 2^30, rounded down.
    std::int64_t machineMemoryGiB() const;
    std::int64_t permittedMaximumGiB() const;

    // ---- Steps ----
    bool isBusy() const;
    bool stepIsComplete(KORVELSetupStep step) const;
    bool isAvailable(KORVELSetupStep step) const;
    KORVELSetupStep furthestAvailableStep() const;
    std::optional<KORVELSetupStep> adjacentStep(int offset) const;
    // Whether the row of `step` may be pressed: available and not busy.
    bool stepRowIsEnabled(KORVELSetupStep step) const;
    std::string sidebarNote() const;
    // Shows `step`; a row press or a page's own move. Reaction 2 follows any change.
    void select(KORVELSetupStep step);

    // ---- Model choice and verification (the later steps fill these in) ----
    std::optional<KORVELSetupModelSelection> setupModelSelection() const;
    bool setupModelQuickTestPassed() const;
    bool verificationDecisionAllowsContinuation() const;

    // ---- Memory step ----
    LocalMemoryBudgetPolicy::DraftValidation memoryValidation() const;
    bool committedMemoryIsValid() const;
    struct MemoryStatus {
        enum class Kind { applying, applyError, warning, saved, valid };
        Kind kind;
        std::string text;
        // The symbol beside it; none with the progress indicator.
        std::string symbol;
        // "setup-memory-apply-error", "setup-memory-warning", or empty.
        std::string identifier;
        friend bool operator==(const MemoryStatus&, const MemoryStatus&) = default;
    };
    MemoryStatus memoryStatus() const;
    void setMemoryDraft(std::string text) { memoryDraft.set(std::move(text)); }
    // "Use Minimum": the draft becomes "4"; nothing is applied.
    void useMinimumMemory();
    void saveMemoryBudgetAndContinue();
    void invalidateVerificationForMemoryChange();
    // The model roles step's "Continue and Test Later".
    void continueWithoutVerification();

    // ---- Navigation bar ----
    enum class Action { close, back, advance, saveMemory, deferVerification, finish };
    struct NavigationControl {
        std::string title;
        std::string identifier;
        bool enabled = true;
        bool prominent = true;
        Action action = Action::advance;
        friend bool operator==(const NavigationControl&, const NavigationControl&) = default;
    };
    struct NavigationBar {
        NavigationControl close;
        std::optional<NavigationControl> back;
        std::vector<NavigationControl> primary;
        friend bool operator==(const NavigationBar&, const NavigationBar&) = default;
    };
    NavigationBar navigationBar() const;
    void perform(Action action);

    // ---- Presence (reactions 1 and 4) ----
    // The content came on screen: an unavailable step gives way to the furthest available one.
    void appeared();
    // The content went away (closed or replaced, not minimised): the Quick Test is cancelled.
    void wentAway();

private:
    static std::optional<std::string> saveFailureText(std::exception_ptr failure);
    static Task<void> save(std::shared_ptr<SetupAssistantModel> self, std::int64_t value, std::int64_t previous);
    // Shows `step` and runs reaction 2 when it is a change; no guard.
    void show(KORVELSetupStep step);
    void storedBudgetChanged();
    std::int64_t readStoredBudget() const;

    Inputs inputs_;
    UserDefaults::Observation budgetObservation_;
};

}  // namespace korvel
