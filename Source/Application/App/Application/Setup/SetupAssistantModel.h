#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Application/Setup/KORVELSetupPersistentState.h"
#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Workspace/KORVELSetupModelQuickTestPhase.h"
#include "Application/Workspace/KORVELSetupModelQuickTestResult.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELPlatform/UserDefaults.h"
#include "LocalModels/LocalModelState.h"

namespace korvel {

class Executor;
class KORVELSetupAssistantCoordinator;
class LocalModelLibrary;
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
    const std::shared_ptr<UserDefaults>& defaults() const { return inputs_.defaults; }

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

    // ---- Model choice and verification ----
    // {id, revision} of `setupModel`; none without one.
    std::optional<KORVELSetupModelSelection> setupModelSelection() const;
    bool setupModelQuickTestPassed() const;
    bool verificationDecisionAllowsContinuation() const;
    // A passed setup model is not the Default in this revision: the user may make it the Default.
    bool offersVerifiedDefaultChange() const;

    // ---- Models step ----
    // Everything here reads the workspace's Local model library as it is now, so a view that
    // observes the library's catalogue, states, stages and roles redraws with it. Without a
    // workspace there is no library: no models and no starters.
    LocalModelLibrary* library() const;
    // The first catalogue model with the recommended Default starter's id, and the same for the
    // protected Fallback starter.
    std::optional<CuratedModel> recommendedStarter() const;
    std::optional<CuratedModel> protectedFallbackStarter() const;
    // The two starters that exist, Default first.
    std::vector<CuratedModel> starterModels() const;
    // The enabled installed models that have a revision and a runtime profile, in library order.
    std::vector<CuratedModel> eligibleInstalledModels() const;
    // The picked model when it is still eligible at that revision; otherwise the automatic pick
    // (KORVELSetupStarterPolicy) around the library's preferred installed Session model.
    std::optional<CuratedModel> setupModel() const;
    // The model that would stand in for the preferred installed Session model; none without one.
    std::optional<CuratedModel> configuredFallback() const;
    // The first starter whose installation runs, waits or is paused.
    std::optional<std::string> activeStarterInstallationModelID() const;
    // The starters not installed: each gets a card, in starter order.
    std::vector<CuratedModel> starterModelsWithCards() const;
    // The library's state of the model; not installed without an entry.
    LocalModelState starterState(const std::string& modelID) const;
    // Both the terms and the download of this starter are accepted in this window.
    bool starterConsentGiven(const std::string& modelID) const;
    // Consent given, and no other starter's installation is under way.
    bool starterInstallIsEnabled(const std::string& modelID) const;
    // The progress bar's label for the model's running installation.
    std::string starterInstallStage(const std::string& modelID) const;
    // The two check boxes of a starter card: they add the id to, or take it from, their set.
    void setStarterTermsAccepted(const std::string& modelID, bool accepted);
    void setStarterDownloadAuthorized(const std::string& modelID, bool authorized);
    // The picker of installed models.
    void chooseSetupModel(KORVELSetupModelSelection selection);
    // Install, "Resume" and "Retry This Model": asks the library to install `starter` with both
    // consents, only when both were given here.
    void retryStarterInstallation(const CuratedModel& starter);
    // "Pause" and "Cancel": the library's running installation.
    void pauseStarterInstallation();
    void cancelStarterInstallation();

    enum class Tone { secondary, warning, success };
    struct SymbolText {
        std::string text;
        std::string symbol;  // empty: none
        Tone tone = Tone::secondary;
        friend bool operator==(const SymbolText&, const SymbolText&) = default;
    };
    struct Link {
        std::string title;
        std::string url;
        friend bool operator==(const Link&, const Link&) = default;
    };
    struct LabelledValue {
        std::string label;
        std::string value;
        friend bool operator==(const LabelledValue&, const LabelledValue&) = default;
    };
    // The card of the installed models: with a setup model its picker, else the notice.
    struct InstalledModelsCard {
        bool hasSetupModel = false;
        // One picker entry per eligible model: its name and selection.
        std::vector<std::pair<std::string, KORVELSetupModelSelection>> entries;
        // The entry that shows the setup model.
        std::optional<std::size_t> shownEntry;
        // "Recommended Local memory" of the setup model, when it has a recommendation.
        std::optional<std::string> recommendedMemory;
        // No setup model and no starter in the catalogue.
        bool startersUnavailable = false;
        friend bool operator==(const InstalledModelsCard&, const InstalledModelsCard&) = default;
    };
    InstalledModelsCard installedModelsCard() const;
    // What sits at the bottom of a starter card.
    enum class StarterControls { progress, waitingForNetwork, retryScheduled, paused, failed, install, none };
    struct StarterCard {
        std::string modelID;
        SymbolText role;
        std::string displayName;
        std::string roleDescription;
        SymbolText status;
        // "Publisher", "Licence", "Download" and, with a recommendation, "Recommended Local memory".
        std::vector<LabelledValue> rows;
        // The model hub page, then the terms links; a link that is no https address is left out.
        std::vector<Link> links;
        bool showsConsents = false;
        bool termsAccepted = false;
        bool downloadAuthorized = false;
        StarterControls controls = StarterControls::none;
        // progress: the bar's value (0 to 1), its label and its percent text.
        double progress = 0;
        std::string progressLabel;
        std::string progressValue;
        // waitingForNetwork, retryScheduled and failed: the line above the controls.
        SymbolText message;
        // paused, failed and install: the one button, which calls retryStarterInstallation.
        std::string buttonTitle;
        std::string buttonIdentifier;
        bool buttonEnabled = false;
        friend bool operator==(const StarterCard&, const StarterCard&) = default;
    };
    // `locale` is a name such as "en_US", for the percent texts.
    StarterCard starterCard(const CuratedModel& starter, std::string_view locale) const;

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
    enum class Action { close, back, advance, saveMemory, deferVerification, finish, acceptVerification, acceptVerificationAsDefault };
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

    // ---- Verify step (SetupAssistantModelQuickTest.cpp) ----
    // "Run Quick Test" and "Retry Quick Test": tests the setup model in an isolated worker through
    // the workspace, unless a budget is being applied, a test runs or there is nothing to test.
    void runQuickTest();
    // "Cancel Quick Test": asks the running test to stop; its result comes back as usual.
    void cancelQuickTest();
    // Records the passed setup model as `verified`, first making it the Default (and, during a
    // first set-up without restored roles or an explicit Fallback, the protected starter the
    // Fallback) when `useAsDefault`; then shows Appearance. Refused while busy or not passed.
    void acceptVerifiedModel(bool useAsDefault);
    // "Choose Another Model" and "Adjust Local Memory" (which comes back here after its save).
    void chooseAnotherModel();
    void adjustLocalMemory();

    // The text shown for a stored result: memory refusals by their reason, else its message.
    static std::string quickTestMessage(const KORVELSetupModelQuickTestResult& result);
    // The figures of a refused load or request, each amount by `memoryAmount`.
    static std::vector<LabelledValue> loadMemoryDetails(const LocalMemoryAdmissionRecord& record, std::string_view locale);
    static std::vector<LabelledValue> requestMemoryDetails(const SessionWorkerRequestAdmission& admission, std::string_view locale);
    // Bytes over 2^30 with 0 to 2 fraction digits in `locale` (a name such as "en_US"), " GiB".
    static std::string memoryAmount(std::uint64_t bytes, std::string_view locale);

    // The setup model's test row ("setup-model-test-<id>").
    struct QuickTestRow {
        std::string identifier;
        std::string displayName;
        // The model is under test: a progress indicator stands for the icon.
        bool underTest = false;
        // Otherwise the icon: "checkmark.circle.fill" (success), "circle" (secondary) or
        // "exclamationmark.triangle.fill" (warning).
        SymbolText icon;
        // The phase, the result's text, "Verified" or "Ready to test"; `symbol` unused.
        SymbolText status;
        // A failed stored result's memory figures, and whether the worker's stop is unconfirmed.
        std::vector<LabelledValue> details;
        bool showsCleanupNote = false;
        friend bool operator==(const QuickTestRow&, const QuickTestRow&) = default;
    };
    struct ModelRolesCard {
        // The Default's and the Fallback's display names, or "Not selected" / "No separate fallback".
        std::string defaultModel;
        std::string fallbackModel;
        // None: the hint "Choose an installed model before running Quick Test." stands instead.
        std::optional<QuickTestRow> row;
        // "Local model verification pending".
        bool verificationPending = false;
        // A test runs: "Cancel Quick Test" replaces the run button and the recovery buttons.
        bool showsCancel = false;
        // "Run Quick Test" or "Retry Quick Test"; none without a selection or while a test runs.
        std::optional<std::string> runButtonTitle;
        friend bool operator==(const ModelRolesCard&, const ModelRolesCard&) = default;
    };
    ModelRolesCard modelRolesCard(std::string_view locale) const;

    // ---- Presence (reactions 1 and 4) ----
    // The content came on screen: an unavailable step gives way to the furthest available one.
    void appeared();
    // The content went away (closed or replaced, not minimised): the Quick Test is cancelled.
    void wentAway();

private:
    static std::optional<std::string> saveFailureText(std::exception_ptr failure);
    static Task<void> save(std::shared_ptr<SetupAssistantModel> self, std::int64_t value, std::int64_t previous);
    static Task<void> quickTest(std::shared_ptr<SetupAssistantModel> self, CuratedModel model, KORVELSetupModelSelection selection,
                                std::int64_t budgetGiB);
    // The verify step's primary controls.
    void appendVerifyControls(std::vector<NavigationControl>& primary, bool busy) const;
    // Shows `step` and runs reaction 2 when it is a change; no guard.
    void show(KORVELSetupStep step);
    void storedBudgetChanged();
    std::int64_t readStoredBudget() const;

    Inputs inputs_;
    UserDefaults::Observation budgetObservation_;
};

}  // namespace korvel
