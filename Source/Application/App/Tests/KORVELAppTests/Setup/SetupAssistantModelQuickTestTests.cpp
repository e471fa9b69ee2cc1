/*
 * Tests the Quick Test on the set-up assistant's model roles step, from pressing run to accepting
 * or deferring the result. The fixture joins a workspace, a scripted library and a scripted
 * runtime, and steps that touch them go through onMain, after which running the executor until
 * idle lets started work proceed. Holding the runtime's load freezes a test halfway, so that a
 * cancel, a budget change or a closing window can arrive in the middle. Results live in the
 * assistant, while the decision about them lives in the coordinator, so tests read both. Two tests
 * need no fixture, since they call static functions that turn memory records into text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Setup/KORVELSetupStarterPolicy.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Support/ManagedModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/ScriptedQuickTest.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using Step = KORVELSetupStep;
using Action = SetupAssistantModel::Action;
using Tone = SetupAssistantModel::Tone;
using Verification = KORVELSetupModelVerification;
using Rows = std::vector<SetupAssistantModel::LabelledValue>;
// The unsigned 64-bit type lets products such as 16 * GiB be computed without overflow.
constexpr std::uint64_t GiB = 1ULL << 30;
// Both IDs come from the starter policy, so the tests keep working with whichever starters it
// names.
const std::string threeB{KORVELSetupStarterPolicy::recommendedStarterID};
const std::string oneB{KORVELSetupStarterPolicy::protectedFallbackStarterID};
constexpr std::string_view passedText = "Load, bounded generation, and worker cleanup passed.";
constexpr std::string_view cancelledText = "Quick Test was cancelled.";

// Builds a catalogue entry with a runtime profile that states its memory need. Two entries may
// share an ID and differ in revision, which the acceptance test uses.
CuratedModel eligible(std::string id, std::uint64_t requiredBytes, std::string revision = "r1") {
    CuratedModel model = test::fixtureModel(std::move(id));
    // Reads the ID from the model because the parameter has been moved from by now.
    model.displayName = model.id + " name";
    model.revision = std::move(revision);
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = requiredBytes;
    model.runtimeProfile = profile;
    return model;
}

// Lets a test place a pass straight into the assistant's results without running the scripted
// runtime.
KORVELSetupModelQuickTestResult passedResult(const std::string& id) {
    KORVELSetupModelQuickTestResult result;
    result.modelID = id;
    result.passed = true;
    result.generatedCharacterCount = 5;
    result.message = std::string(passedText);
    return result;
}

// The assistant on its verify step over a real workspace whose Local model library is scripted
// and whose one shared runtime (no Session workers) is scripted to pass the Quick Test. The
// catalogue holds both starters, installed; the budget is 4 GiB of 16.
class SetupAssistantQuickTestTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // `folder` belongs to the WorkspaceFixture base, which is constructed before this member.
    std::shared_ptr<JSONFileUserDefaults> standard = std::make_shared<JSONFileUserDefaults>(folder / "standard.json");
    std::shared_ptr<test::ScriptedLocalModelLibrary> library;
    std::shared_ptr<test::ScriptedRuntimeServing> runtime = std::make_shared<test::ScriptedRuntimeServing>();
    std::unique_ptr<KORVELSetupAssistantCoordinator> coordinator;
    std::shared_ptr<SetupAssistantModel> assistant;
    // Results are looked up by ID and revision together, so this has to match the "r1" that
    // eligible gives by default.
    const KORVELSetupModelSelection tested{threeB, "r1"};

    void SetUp() override {
        // Scripts the runtime before anything can use it; a test that wants a failure changes the
        // script afterwards.
        test::passesQuickTest(*runtime);
        onMain([&] {
            library = std::make_shared<test::ScriptedLocalModelLibrary>(executor);
            library->setCatalogue({eligible(threeB, 3 * GiB), eligible(oneB, GiB)});
            library->setState(threeB, LocalModelState::installed());
            library->setState(oneB, LocalModelState::installed());
            coordinator = std::make_unique<KORVELSetupAssistantCoordinator>(executor, standard);
        });
        // Starts from the fixture's usual collaborators and replaces just the library, the runtime
        // and the machine's memory size.
        auto c = collaborators();
        c.localModels = library;
        c.runtimeClient = runtime;
        c.machineMemoryBytes = 16 * GiB;
        auto& m = make(std::move(c));
        onMain([&] {
            m.featureCatalogue.set(test::localInferenceFeatureCatalogue());
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
        });
        // Comes last because the assistant is built from the coordinator and the workspace
        // prepared above.
        reopen();
    }
    void TearDown() override {
        // Finishes queued work while the assistant and the coordinator still exist.
        executor.runUntilIdle();
        onMain([&] {
            // The assistant goes first: it was given a plain pointer to the coordinator, which
            // must not be destroyed while the assistant can still use it.
            assistant.reset();
            coordinator.reset();
        });
    }
    // Replaces the assistant with a new one over the same coordinator, workspace and defaults, as
    // if the window were opened again. Tests that change the coordinator's record call it so that
    // the new assistant starts from that record.
    void reopen() {
        onMain([&] {
            SetupAssistantModel::Inputs inputs;
            // Not an owning pointer: the fixture keeps the coordinator alive for longer than the
            // assistant.
            inputs.coordinator = coordinator.get();
            inputs.workspace = model.get();
            inputs.defaults = standard;
            // Starts on this step whatever the record's last step says, so tests need not walk
            // through the earlier steps.
            inputs.initialStep = Step::modelRoles;
            assistant = SetupAssistantModel::make(executor, std::move(inputs));
        });
    }

    template <class F>
    auto read(F f) {
        // The deduced return type drops references, so the caller gets a copy and not a view into
        // state that belongs to the main executor.
        return onMain([&] { return f(*assistant); });
    }
    // runQuickTest only starts the work; running the executor until idle carries it to its end,
    // provided no stage of the runtime is held.
    void runToEnd() {
        onMain([&] { assistant->runQuickTest(); });
        executor.runUntilIdle();
    }
    // Looks up the result for `tested` alone; empty means that this model and revision have no
    // result, even if others do.
    std::optional<KORVELSetupModelQuickTestResult> stored() {
        return read([&](auto& a) -> std::optional<KORVELSetupModelQuickTestResult> {
            const auto found = a.quickTestResults().find(tested);
            if (found == a.quickTestResults().end()) return std::nullopt;
            return found->second;
        });
    }
    bool idle() {
        // All three must be clear. A leftover task, model or phase would mean that the assistant
        // still regards a test as running.
        return read([](auto& a) { return !a.quickTestTask() && !a.quickTestModel() && !a.quickTestPhase(); });
    }
    // Writes to the coordinator directly, without passing through the assistant's own decisions.
    void record(std::optional<Verification> verification) {
        onMain([&] { coordinator->recordModelVerification(verification); });
    }
    std::optional<Verification> recorded() {
        return onMain([&] { return coordinator->state().modelVerification; });
    }
    std::vector<std::string> primaryTitles() {
        return read([](auto& a) {
            std::vector<std::string> titles;
            // Joins title and identifier into one string for easy comparison. A button without an
            // identifier shows as "Continue|".
            for (const auto& control : a.navigationBar().primary) titles.push_back(control.title + "|" + control.identifier);
            return titles;
        });
    }
    // Holds the runtime's load, starts a test and runs until the load is asked for; the gate opens it.
    OneShot<std::monostate> startHeldAtLoad() {
        // The hold has to be in place before the test starts, or the scripted load would finish in
        // the same run of the executor.
        auto gate = runtime->hold("load");
        onMain([&] { assistant->runQuickTest(); });
        executor.runUntilIdle();
        // Confirms that the test really stopped at the load. It is an EXPECT because ASSERT macros
        // can't be used in a function that returns a value.
        EXPECT_EQ(read([](auto& a) { return a.quickTestPhase(); }), KORVELSetupModelQuickTestPhase::loading);
        return gate;
    }
    void release(OneShot<std::monostate>& gate) {
        // Lets the held load succeed. After a cancel this is still needed, so that the suspended
        // work can resume, see the cancellation and clean up.
        gate.succeed(std::monostate{});
        executor.runUntilIdle();
    }
};

TEST_F(SetupAssistantQuickTestTests, TheStatusLineFollowsEveryPhaseWhileEverythingElseWaitsThenShowsThePass) {
    EXPECT_EQ(read([](auto& a) { return a.modelRolesCard("en_US").runButtonTitle; }), "Run Quick Test");
    std::vector<std::string> lines;
    bool busyThroughout = true;
    auto listening = onMain([&] {
        // Looks at the assistant from inside the notification, because phases follow one another
        // within a single run of the executor and can't be seen from outside.
        return assistant->registrar.observe("quickTestPhase", [&](std::string_view, ObservationPhase phase) {
            // An empty phase marks the end of the test, when the controls are meant to come back,
            // so it is left out of the busy check.
            if (phase != ObservationPhase::didChange || !assistant->quickTestPhase()) return;
            const auto card = assistant->modelRolesCard("en_US");
            // Records a text when it differs from the last one, so repeated notifications with the
            // same words give one entry.
            if (card.row && (lines.empty() || lines.back() != card.row->status.text)) lines.push_back(card.row->status.text);
            const auto bar = assistant->navigationBar();
            // Gathers the close, back and primary buttons and the step rows into one flag; a
            // single enabled one is enough to fail the check.
            bool anyEnabled = bar.close.enabled || (bar.back && bar.back->enabled);
            for (const auto& control : bar.primary) anyEnabled = anyEnabled || control.enabled;
            for (const Step step : allSetupSteps) anyEnabled = anyEnabled || assistant->stepRowIsEnabled(step);
            const bool underTest = card.row && card.row->underTest;
            // Once false it stays false, so a lapse in one phase is not hidden by the phases after
            // it. The Cancel button is the control that must remain.
            busyThroughout = busyThroughout && card.showsCancel && !card.runButtonTitle && !anyEnabled && underTest;
        });
    });
    runToEnd();
    // Stops listening before the second run below, whose phases would otherwise reach the same
    // callback.
    listening.reset();
    EXPECT_EQ(lines, (std::vector<std::string>{"Preparing isolated test", "Checking Local memory", "Loading model", "Checking test request",
                                               "Running bounded generation", "Releasing test model"}));
    EXPECT_TRUE(busyThroughout);
    EXPECT_TRUE(idle());

    const auto card = read([](auto& a) { return a.modelRolesCard("en_US"); });
    ASSERT_TRUE(card.row);
    EXPECT_EQ(card.row->identifier, "setup-model-test-" + threeB);
    EXPECT_FALSE(card.row->underTest);
    // A SymbolText is text, symbol, tone. The icon has a symbol and no text, while the status line
    // has text and no symbol.
    EXPECT_EQ(card.row->icon, (SetupAssistantModel::SymbolText{"", "checkmark.circle.fill", Tone::success}));
    EXPECT_EQ(card.row->status, (SetupAssistantModel::SymbolText{std::string(passedText), "", Tone::secondary}));
    EXPECT_TRUE(card.row->details.empty());
    EXPECT_FALSE(card.showsCancel);
    EXPECT_EQ(card.runButtonTitle, "Retry Quick Test");
    // The pass by itself completes the step; no button has been pressed to accept it.
    EXPECT_TRUE(read([](auto& a) { return a.stepIsComplete(Step::modelRoles); }));
    // A second press while a test runs, or during a budget save, starts nothing.
    auto gate = startHeldAtLoad();
    // The first press is still held at its load, so this one meets a running test.
    onMain([&] { assistant->runQuickTest(); });
    executor.runUntilIdle();
    release(gate);
    // One negotiation for the full run and one for the held run. Had the extra press started a
    // test, the count would be 3.
    EXPECT_EQ(runtime->count("negotiate"), 2U);
}

TEST_F(SetupAssistantQuickTestTests, ACancelledRerunKeepsAnEarlierPassAndACancelledFirstRunIsStored) {
    auto first = startHeldAtLoad();
    // The load is still pending here and succeeds after the cancel, yet the run must end as
    // cancelled and not as a pass.
    onMain([&] { assistant->cancelQuickTest(); });
    release(first);
    ASSERT_TRUE(stored());
    // With no earlier pass to protect, the cancelled outcome is stored as a result that did not
    // pass.
    EXPECT_FALSE(stored()->passed);
    EXPECT_EQ(stored()->message, cancelledText);
    EXPECT_TRUE(idle());
    const auto failedRow = *read([](auto& a) { return a.modelRolesCard("en_US"); }).row;
    EXPECT_EQ(failedRow.icon.symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(failedRow.status, (SetupAssistantModel::SymbolText{std::string(cancelledText), "", Tone::warning}));

    // A finished run replaces the stored cancellation with a pass, which sets up the second half.
    runToEnd();
    ASSERT_TRUE(stored() && stored()->passed);
    auto rerun = startHeldAtLoad();
    onMain([&] { assistant->cancelQuickTest(); });
    release(rerun);
    ASSERT_TRUE(stored());
    // Cancelling says nothing new about the model, so the earlier pass and its message stay.
    EXPECT_TRUE(stored()->passed);
    EXPECT_EQ(stored()->message, passedText);
    EXPECT_TRUE(idle());
}

TEST_F(SetupAssistantQuickTestTests, ABudgetChangeDuringATestCancelsItAndDropsItsResult) {
    // Seeds a pass and a verified record so that the test can see both disappear, and not merely
    // fail to appear.
    onMain([&] { assistant->quickTestResults.set({{tested, passedResult(threeB)}}); });
    record(Verification::verified(tested));
    auto gate = startHeldAtLoad();
    // Goes straight to the defaults and not through the assistant, so the assistant has to notice
    // the change by itself.
    onMain([&] { standard->setInteger("maxMemoryLocalGB", 8); });
    release(gate);
    EXPECT_TRUE(idle());
    // Unlike a cancel by the user, this leaves no cancelled result behind, and the earlier pass is
    // dropped too: it was measured under a different budget.
    EXPECT_TRUE(read([](auto& a) { return a.quickTestResults().empty(); }));
    EXPECT_EQ(recorded(), std::nullopt);
    // The worker that the held load was starting is stopped, and stopped just once.
    EXPECT_EQ(runtime->count("terminateWorker"), 1U);
}

// A failed retest removes the record if it says that this same model was verified. A record about
// another model, or a deferral, is left as it was.
TEST_F(SetupAssistantQuickTestTests, AFailedRetestClearsOnlyItsOwnVerifiedRecord) {
    struct Case {
        const char* name;
        Verification before;
        bool completed;
        std::optional<Verification> after;
        bool appearanceEnabled;
    };
    const KORVELSetupModelSelection other{oneB, "r1"};
    // The appearance step opens through a completed set-up or a deferral. With `other` verified it
    // stays closed, because the record is not about the model under test.
    const std::vector<Case> cases{
        {"verified", Verification::verified(tested), false, std::nullopt, false},
        {"verified, set-up completed", Verification::verified(tested), true, std::nullopt, true},
        {"another model verified", Verification::verified(other), false, Verification::verified(other), false},
        {"deferred", Verification::deferred(tested), false, Verification::deferred(tested), true},
    };
    runtime->preflightOutcome = nullptr;  // the preflight fails
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] {
            KORVELSetupPersistentState state;
            state.isCompleted = c.completed;
            state.modelVerification = c.before;
            // Replaces the whole record, so nothing carries over from the case before.
            coordinator->state.set(state);
        });
        // A new assistant, so that each case starts from the record just set.
        reopen();
        runToEnd();
        ASSERT_TRUE(stored());
        EXPECT_FALSE(stored()->passed);
        // Compared with the whole expected record, so clearing too much and clearing too little
        // both fail.
        EXPECT_EQ(recorded(), c.after);
        EXPECT_EQ(read([](auto& a) { return a.stepRowIsEnabled(Step::appearance); }), c.appearanceEnabled);
    }
}

TEST_F(SetupAssistantQuickTestTests, TheWindowGoingAwayCancelsTheTest) {
    auto gate = startHeldAtLoad();
    // Has the same effect as pressing Cancel on a first run: the cancellation is stored as the
    // result.
    onMain([&] { assistant->wentAway(); });
    release(gate);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->message, cancelledText);
    EXPECT_TRUE(idle());
}

TEST(SetupQuickTestPresentationTests, MemoryRefusalsReadByReasonWithTheirFigures) {
    // Builds the host's side of an admission: why it refused and how much memory it reported as
    // available.
    const auto host = [](std::optional<LocalMemoryReasonCode> reason, std::uint64_t available) {
        LocalHostMemoryAdmission admission;
        admission.rejectionReason = reason;
        admission.availableForIncrementalAllocationBytes = available;
        return admission;
    };
    LocalMemoryAdmissionRecord budget;
    budget.reasonCode = LocalMemoryReasonCode::insufficientEffectiveBudget;
    budget.requiredBytes = 6 * GiB;
    // Multiplies before dividing, so the integer arithmetic gives exactly 2.5 GiB.
    budget.availableBytes = 5 * GiB / 2;
    budget.configuredMaxBytes = 4 * GiB;
    budget.effectiveBudgetBytes = 4 * GiB;
    // Shows the optional rows. The effective budget of 3 GiB is listed because it differs from the
    // configured 4 GiB; in `budget` the two are equal and only the configured one is shown.
    LocalMemoryAdmissionRecord reduced = budget;
    reduced.effectiveBudgetBytes = 3 * GiB;
    reduced.committedBytes = GiB;
    reduced.fallbackReservationBytes = GiB / 2;
    reduced.pendingReservationBytes = GiB / 4;
    // Without a required amount the "Model load reservation" row is left out instead of showing
    // zero.
    reduced.requiredBytes.reset();
    LocalMemoryAdmissionRecord hostShort = budget;
    hostShort.reasonCode = LocalMemoryReasonCode::insufficientHostMemory;
    hostShort.hostAdmission = host(LocalMemoryReasonCode::insufficientHostMemory, 3 * GiB / 4);
    LocalMemoryAdmissionRecord stale = budget;
    stale.reasonCode = LocalMemoryReasonCode::staleHostMemorySnapshot;
    // The record does hold a host figure of 1 GiB, but the expected rows leave it out: an outdated
    // reading should not be shown as a fact.
    stale.hostAdmission = host(LocalMemoryReasonCode::staleHostMemorySnapshot, GiB);

    SessionWorkerRequestAdmission request;
    request.requestBytes = GiB / 2;
    request.availableBytesBeforeRequest = GiB / 4;
    request.effectiveBudgetBytes = 4 * GiB;
    // An explicit zero, which the request's details do show, as "0 GiB".
    request.committedModelBytes = 0;
    SessionWorkerRequestAdmission requestHost = request;
    requestHost.transientAllowanceBytes = GiB / 4;
    // A request has no reason code of its own set here, so the host's reason picks the message.
    // Without a host admission, the text about the remaining budget is used.
    requestHost.hostAdmission = host(LocalMemoryReasonCode::insufficientHostMemory, 2 * GiB);
    SessionWorkerRequestAdmission requestPressure = request;
    // The 2 GiB reported here stays out of the expected rows, because the refusal is about
    // pressure and not about that amount.
    requestPressure.hostAdmission = host(LocalMemoryReasonCode::pressureBlocksNewWork, 2 * GiB);

    const std::string budgetText = "The model needs more memory than is available within KORVEL’s Local budget.";
    const std::string hostText = "The system reported too little memory available for this operation.";
    // Exactly one of `load` and `request` is set in each case; the loop dereferences the request
    // whenever there is no load.
    struct Case {
        const char* name;
        std::optional<LocalMemoryAdmissionRecord> load;
        std::optional<SessionWorkerRequestAdmission> request;
        std::string message;
        Rows details;
    };
    // The details are compared as vectors, so the order of the rows is part of the expectation.
    const std::vector<Case> cases{
        {"load over the budget", budget, std::nullopt, budgetText,
         {{"Model load reservation", "6 GiB"}, {"Remaining KORVEL budget", "2.5 GiB"}, {"Configured KORVEL budget", "4 GiB"}}},
        {"load with a reduced budget and reservations", reduced, std::nullopt, budgetText,
         {{"Remaining KORVEL budget", "2.5 GiB"},
          {"Configured KORVEL budget", "4 GiB"},
          {"Effective KORVEL budget", "3 GiB"},
          {"Loaded model reservations", "1 GiB"},
          {"Fallback reservation", "0.5 GiB"},
          {"Pending reservations", "0.25 GiB"}}},
        {"load short of host memory", hostShort, std::nullopt, hostText,
         {{"Model load reservation", "6 GiB"},
          {"Remaining KORVEL budget", "2.5 GiB"},
          {"Configured KORVEL budget", "4 GiB"},
          {"Available system memory for allocation", "0.75 GiB"}}},
        {"stale host reading", stale, std::nullopt, "The system memory reading is out of date. Try again.",
         {{"Model load reservation", "6 GiB"}, {"Remaining KORVEL budget", "2.5 GiB"}, {"Configured KORVEL budget", "4 GiB"}}},
        {"request without a host check", std::nullopt, request,
         "The model loaded, but its test request exceeded KORVEL’s remaining Local memory budget.",
         {{"Quick Test request reservation", "0.5 GiB"},
          {"Remaining KORVEL budget", "0.25 GiB"},
          {"Effective KORVEL budget", "4 GiB"},
          {"Loaded model reservations", "0 GiB"}}},
        {"request short of host memory", std::nullopt, requestHost, hostText,
         {{"Quick Test request reservation", "0.5 GiB"},
          {"Additional request headroom", "0.25 GiB"},
          {"Remaining KORVEL budget", "0.25 GiB"},
          {"Effective KORVEL budget", "4 GiB"},
          {"Loaded model reservations", "0 GiB"},
          {"Available system memory for allocation", "2 GiB"}}},
        {"request under memory pressure", std::nullopt, requestPressure,
         "The system is reporting high memory pressure. Close other apps or wait for memory pressure to fall, then try again.",
         {{"Quick Test request reservation", "0.5 GiB"},
          {"Remaining KORVEL budget", "0.25 GiB"},
          {"Effective KORVEL budget", "4 GiB"},
          {"Loaded model reservations", "0 GiB"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KORVELSetupModelQuickTestResult result;
        // A memory record must take precedence over this text; seeing it in the output would mean
        // that the reason was ignored.
        result.message = "The workspace's own words.";
        result.memoryAdmission = c.load;
        result.requestMemoryAdmission = c.request;
        EXPECT_EQ(SetupAssistantModel::quickTestMessage(result), c.message);
        EXPECT_EQ(c.load ? SetupAssistantModel::loadMemoryDetails(*c.load, "en_US") : SetupAssistantModel::requestMemoryDetails(*c.request, "en_US"),
                  c.details);
    }
    KORVELSetupModelQuickTestResult plain;
    plain.message = "The Local model test failed (invalidCommand).";
    // With neither memory record the result's own message is shown unchanged.
    EXPECT_EQ(SetupAssistantModel::quickTestMessage(plain), plain.message);
    LocalMemoryAdmissionRecord unreadable = budget;
    unreadable.reasonCode = LocalMemoryReasonCode::hostMemoryUnavailable;
    // Adding a record to the same result switches the message from its own words to the one for
    // the reason code.
    plain.memoryAdmission = unreadable;
    EXPECT_EQ(SetupAssistantModel::quickTestMessage(plain),
              "KORVEL could not read this computer’s system memory status. Try again. If the problem continues, contact support.");
}

TEST(SetupQuickTestPresentationTests, MemoryAmountsUseUpToTwoFractionDigitsInTheLocale) {
    struct Case {
        std::uint64_t bytes;
        const char* locale;
        const char* text;
    };
    // 1610612736 bytes are 1.5 GiB, written with a comma in German. A third over 1 GiB rounds to
    // 1.33, and one byte under 2 GiB rounds up to a plain "2" with no trailing zeros. Whole
    // amounts have no fraction digits either.
    for (const Case& c : {Case{0, "en_US", "0 GiB"}, Case{8589934592ULL, "en_US", "8 GiB"}, Case{1610612736ULL, "en_US", "1.5 GiB"},
                          Case{1610612736ULL, "de_DE", "1,5 GiB"}, Case{GiB + GiB / 3, "en_US", "1.33 GiB"},
                          Case{2 * GiB - 1, "en_US", "2 GiB"}}) {
        EXPECT_EQ(SetupAssistantModel::memoryAmount(c.bytes, c.locale), c.text) << c.bytes << " " << c.locale;
    }
}

TEST_F(SetupAssistantQuickTestTests, AnUnconfirmedStopWithAMemoryRecordAddsTheCleanupNote) {
    KORVELSetupModelQuickTestResult result;
    result.modelID = threeB;
    result.message = "The Quick Test needs more room.";
    // The note needs two things together: a stop that was not confirmed and a memory record on the
    // result.
    result.cleanupConfirmed = false;
    // This local hides the fixture's `record` method for the rest of the test.
    LocalMemoryAdmissionRecord record;
    record.reasonCode = LocalMemoryReasonCode::insufficientEffectiveBudget;
    record.configuredMaxBytes = 4 * GiB;
    record.effectiveBudgetBytes = 4 * GiB;
    result.memoryAdmission = record;
    onMain([&] { assistant->quickTestResults.set({{tested, result}}); });
    auto row = *read([](auto& a) { return a.modelRolesCard("en_US"); }).row;
    EXPECT_TRUE(row.showsCleanupNote);
    // The available amount was not set and still reads "0 GiB", while the required amount, also
    // not set, has no row.
    EXPECT_EQ(row.details, (Rows{{"Remaining KORVEL budget", "0 GiB"}, {"Configured KORVEL budget", "4 GiB"}}));

    // The stop is still unconfirmed, but without the memory record both the note and the rows go
    // away and the message stands alone.
    result.memoryAdmission.reset();
    onMain([&] { assistant->quickTestResults.set({{tested, result}}); });
    row = *read([](auto& a) { return a.modelRolesCard("en_US"); }).row;
    EXPECT_FALSE(row.showsCleanupNote);
    EXPECT_TRUE(row.details.empty());
    EXPECT_EQ(row.status.text, result.message);
}

// Each case gives the library's roles and the coordinator's record, then states which buttons
// appear and which selections a press makes in the library.
TEST_F(SetupAssistantQuickTestTests, AcceptingAPassMakesItTheDefaultAndTheProtectedStarterTheFallbackOnlyOnAFirstSetUp) {
    struct Case {
        const char* name;
        // The members after this one have defaults that describe a first set-up with no roles
        // chosen. Cases list them by position, so a new member has to go at the end or into every
        // case.
        std::optional<std::string> defaultModel;  // the library's Default
        std::string defaultRevision = "r1";
        bool completed = false;
        bool preserves = false;
        std::optional<std::string> explicitFallback;
        std::string setupModel = threeB;
        std::vector<std::string> bar;
        Action press = Action::acceptVerificationAsDefault;
        std::vector<std::string> calls;
    };
    // Two buttons appear unless the tested model is already the Default in the same revision; then
    // there is nothing to offer and `accept` has a single button.
    const std::vector<std::string> offer{"Continue|", "Use as Default and Continue|setup-use-verified-default"};
    const std::vector<std::string> accept{"Continue|setup-accept-verification"};
    // The order is part of the expectation: the Default is selected before the Fallback.
    const std::vector<std::string> bothRoles{"selectPreferredSessionModel " + threeB, "selectFallbackModel " + oneB};
    // Pressing the default action also selects the Fallback in the first cases, but not when roles
    // were restored, when an explicit Fallback exists, or when the tested model is itself the
    // protected starter. Plain acceptance makes no selection in the library.
    const std::vector<Case> cases{
        {"no Default", std::nullopt, "r1", false, false, std::nullopt, threeB, offer, Action::acceptVerificationAsDefault, bothRoles},
        {"no Default, plain Continue", std::nullopt, "r1", false, false, std::nullopt, threeB, offer, Action::acceptVerification, {}},
        {"another Default", oneB, "r1", false, false, std::nullopt, threeB, offer, Action::acceptVerificationAsDefault, bothRoles},
        {"the Default in another revision", threeB, "r0", false, false, std::nullopt, threeB, offer, Action::acceptVerificationAsDefault,
         bothRoles},
        {"already the Default", threeB, "r1", false, false, std::nullopt, threeB, accept, Action::acceptVerificationAsDefault, bothRoles},
        {"already the Default, restored roles", threeB, "r1", false, true, std::nullopt, threeB, accept, Action::acceptVerification, {}},
        {"already the Default, set-up completed", threeB, "r1", true, false, std::nullopt, threeB, accept, Action::acceptVerification, {}},
        {"restored roles", std::nullopt, "r1", false, true, std::nullopt, threeB, offer, Action::acceptVerificationAsDefault,
         {"selectPreferredSessionModel " + threeB}},
        {"an explicit Fallback", std::nullopt, "r1", false, false, threeB, threeB, offer, Action::acceptVerificationAsDefault,
         {"selectPreferredSessionModel " + threeB}},
        {"the starter itself", std::nullopt, "r1", false, false, std::nullopt, oneB, offer, Action::acceptVerificationAsDefault,
         {"selectPreferredSessionModel " + oneB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KORVELSetupModelSelection chosen{c.setupModel, "r1"};
        onMain([&] {
            // For the older-revision case the catalogue becomes the larger starter at r0, the same
            // starter at r1 and then the smaller one. The Default then resolves to r0, which is
            // not the r1 that was tested, so both buttons are offered.
            std::vector<CuratedModel> models{eligible(threeB, 3 * GiB), eligible(oneB, GiB)};
            // The library's Default is read as the first entry of its id: here an older revision.
            if (c.defaultRevision != "r1") models.insert(models.begin(), eligible(threeB, 3 * GiB, c.defaultRevision));
            library->setCatalogue(models);
            library->preferredSessionModelIDValue.set(c.defaultModel);
            library->explicitFallbackModelIDValue.set(c.explicitFallback);
            // Cleared before the assistant is reopened, so a selection made while opening would
            // show up in the comparison below as well.
            library->calls.clear();
            KORVELSetupPersistentState state;
            state.isCompleted = c.completed;
            // Left empty in the other cases instead of being set to false, as in a record where no
            // roles were restored.
            if (c.preserves) state.preservesRestoredModelRoles = true;
            coordinator->state.set(state);
        });
        reopen();
        onMain([&] {
            assistant->chooseSetupModel(chosen);
            // The result is keyed by the same selection that was just chosen; a pass for another
            // model or revision would not make the buttons appear.
            assistant->quickTestResults.set({{chosen, passedResult(c.setupModel)}});
        });
        EXPECT_EQ(primaryTitles(), c.bar);
        onMain([&] { assistant->perform(c.press); });
        EXPECT_EQ(library->calls, c.calls);
        // The decision is recorded whichever of the two buttons was pressed; they differ in what
        // they do to the library.
        EXPECT_EQ(recorded(), Verification::verified(chosen));
        EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::appearance);
    }
}

TEST_F(SetupAssistantQuickTestTests, WithoutAPassTheStepOffersToTestLaterAndTheRecoveryButtonsComeBack) {
    // With no result yet, deferring is the one way forward that the bar offers.
    EXPECT_EQ(primaryTitles(), (std::vector<std::string>{"Continue and Test Later|setup-defer-verification"}));
    // Acceptance is refused without a pass.
    onMain([&] { assistant->acceptVerifiedModel(true); });
    // The call asked for the Default as well, so both the record and the library's calls are
    // checked for staying untouched.
    EXPECT_EQ(recorded(), std::nullopt);
    EXPECT_TRUE(library->calls.empty());
    onMain([&] { assistant->perform(Action::deferVerification); });
    // The deferral remembers which model was left untested.
    EXPECT_EQ(recorded(), Verification::deferred(tested));
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::appearance);

    // No model at all: the hint, no run button, and a decision without a selection.
    onMain([&] {
        // Clearing the states leaves the catalogue in place but no model installed, so there is
        // nothing to select.
        library->statesValue.set({});
        assistant->select(Step::modelRoles);
    });
    const auto card = read([](auto& a) { return a.modelRolesCard("en_US"); });
    EXPECT_FALSE(card.row);
    EXPECT_FALSE(card.runButtonTitle);
    EXPECT_EQ(card.defaultModel, "Not selected");
    EXPECT_EQ(card.fallbackModel, "No separate fallback");
    // Still pending even though a deferral was recorded above: putting the test off is not the
    // same as passing it.
    EXPECT_TRUE(card.verificationPending);
    onMain([&] { assistant->perform(Action::deferVerification); });
    // The step can be deferred with no model to name, which stores a deferral without a selection.
    EXPECT_EQ(recorded(), Verification::deferred(std::nullopt));

    // "Adjust Local Memory" comes back here once the new budget is saved.
    onMain([&] {
        assistant->select(Step::modelRoles);
        // Jumps to the memory step and remembers that the visit began here, which decides where
        // saving leads afterwards.
        assistant->adjustLocalMemory();
    });
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::memory);
    onMain([&] {
        // The draft is the text as typed; it becomes the number 8 once it is saved.
        assistant->setMemoryDraft("8");
        assistant->perform(Action::saveMemory);
    });
    // Saving finishes on the executor, so the step and the budget are read after it has run.
    executor.runUntilIdle();
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::modelRoles);
    EXPECT_EQ(read([](auto& a) { return a.localMemoryBudgetGiB(); }), 8);
    // Leads back to the step where a model is picked.
    onMain([&] { assistant->chooseAnotherModel(); });
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::models);
}

}  // namespace
}  // namespace korvel
