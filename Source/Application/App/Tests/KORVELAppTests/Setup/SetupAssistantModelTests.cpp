/*
 * Drives the setup assistant's model through its steps, its Local memory saves and its finish,
 * over file-backed defaults and a scripted runtime. The fixture builds a coordinator for each
 * test; `open` then makes the workspace once and a new assistant on each call. Work on the models
 * goes through `onMain`, and a save needs the executor run until idle before its outcome can be
 * checked. The tests compare three places that must agree or differ in known ways: the stored
 * budget, the coordinator's state, and the assistant's own draft and step. Store, coordinator and
 * workspace outlive an assistant, so state carries over from one table row to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using Step = KORVELSetupStep;
using Action = SetupAssistantModel::Action;
// Bytes in one GiB: `open(16, ...)` gives the workspace 16 * 1,073,741,824 = 17,179,869,184 bytes
// of machine memory.
constexpr std::uint64_t GiB = 1ULL << 30;
// The budget is stored under this key as a whole number of GiB, not in bytes.
constexpr std::string_view budgetKey = "maxMemoryLocalGB";

// The standard defaults, except that integer writes can be told to vanish (no notification).
class DroppingDefaults final : public UserDefaults {
public:
    explicit DroppingDefaults(std::filesystem::path file) : inner(std::move(file)) {}
    // Public so that `open` can seed a value without the notification that the setters of this
    // class send.
    JSONFileUserDefaults inner;
    // While true, setInteger returns as usual but stores nothing, so a caller learns of the loss
    // only from the store itself. Reads and the other setters keep working.
    bool dropsIntegers = false;

    std::optional<bool> boolean(std::string_view k) const override { return inner.boolean(k); }
    std::optional<std::int64_t> integer(std::string_view k) const override { return inner.integer(k); }
    std::optional<std::string> text(std::string_view k) const override { return inner.text(k); }
    std::optional<std::vector<std::uint8_t>> data(std::string_view k) const override { return inner.data(k); }
    void setBoolean(std::string_view k, bool v) override {
        changing(k, [&] { inner.setBoolean(k, v); });
    }
    void setInteger(std::string_view k, std::int64_t v) override {
        if (!dropsIntegers) changing(k, [&] { inner.setInteger(k, v); });
    }
    void setText(std::string_view k, std::string_view v) override {
        changing(k, [&] { inner.setText(k, v); });
    }
    void setData(std::string_view k, const std::vector<std::uint8_t>& v) override {
        changing(k, [&] { inner.setData(k, v); });
    }
    void remove(std::string_view k) override {
        changing(k, [&] { inner.remove(k); });
    }
    // Takes a domain and not a key, so there is no single value to compare and this wrapper sends
    // no notification of its own.
    void removePersistentDomain(std::string_view domain) override { inner.removePersistentDomain(domain); }
    std::optional<std::string> rawValue(std::string_view k) const override { return inner.rawValue(k); }
    void setRawValue(std::string_view k, const std::optional<std::string>& json) override {
        changing(k, [&] { inner.setRawValue(k, json); });
    }

private:
    // Makes one write and notifies under `key` only if the raw value is different afterwards.
    // Writing 10 over 6 notifies, with 10 already readable by then; writing 6 over 6 notifies
    // nobody.
    template <class Change>
    void changing(std::string_view key, Change&& change) {
        const auto before = inner.rawValue(key);
        change();
        if (inner.rawValue(key) != before) notifyObservers(key);
    }
};

// The selection that the verification records carry, and the key of the quick test result in the
// saved-change test.
const KORVELSetupModelSelection sample{"CM-a", "r1"};

// The assistant's model over a workspace whose shared runtime is scripted (no Session workers),
// on the fixture's test executor, with Local inference enabled.
class SetupAssistantModelTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // Base classes are constructed before members, so the fixture's `folder` is ready for this
    // initializer.
    std::shared_ptr<DroppingDefaults> standard = std::make_shared<DroppingDefaults>(folder / "standard.json");
    std::shared_ptr<test::ScriptedRuntimeServing> shared = std::make_shared<test::ScriptedRuntimeServing>();
    std::unique_ptr<KORVELSetupAssistantCoordinator> coordinator;
    std::shared_ptr<SetupAssistantModel> assistant;
    // Calls of the two callbacks that `open` hands to each assistant. They are not reset by a new
    // assistant, so they add up over a whole test.
    int closes = 0;
    int openings = 0;

    void SetUp() override {
        onMain([&] { coordinator = std::make_unique<KORVELSetupAssistantCoordinator>(executor, standard); });
    }
    void TearDown() override {
        // The assistant goes first because its inputs hold a plain pointer to the coordinator,
        // which must not dangle while the assistant is being destroyed.
        onMain([&] {
            assistant.reset();
            coordinator.reset();
        });
    }

    // Replaces the test's assistant with a new one and returns it; the reference is good until the
    // assistant is replaced or reset. `machineGiB` counts only in the first call of a test, which
    // makes the workspace; later calls can change just the stored budget and the opening step.
    // Without `stored` the store keeps what it has.
    SetupAssistantModel& open(std::uint64_t machineGiB, std::optional<std::int64_t> stored, std::optional<Step> initial = std::nullopt) {
        if (!model) {
            auto c = collaborators();
            // One shared runtime, no Session workers and no ledger.
            c.runtimeClient = shared;
            c.machineMemoryBytes = machineGiB * GiB;
            auto& m = make(std::move(c));
            onMain([&] {
                m.featureCatalogue.set(test::localInferenceFeatureCatalogue());
                m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            });
        }
        // Seeding has to stay silent. In a looped test the previous assistant is still alive, and
        // if it heard the budget go from 8 back to 6 it would drop the verified record that the
        // row has just set.
        if (stored) standard->inner.setInteger(budgetKey, *stored);
        onMain([&] {
            SetupAssistantModel::Inputs inputs;
            inputs.coordinator = coordinator.get();
            inputs.workspace = model.get();
            inputs.defaults = standard;
            inputs.close = [this] { ++closes; };
            inputs.openKORVEL = [this] { ++openings; };
            inputs.initialStep = initial;
            // The new model is made before the assignment releases the old one, so for a moment
            // both exist over the same coordinator and workspace.
            assistant = SetupAssistantModel::make(executor, std::move(inputs));
        });
        return *assistant;
    }

    // Passing nullopt clears the record, which puts setup back to undecided.
    void record(std::optional<KORVELSetupModelVerification> verification) {
        onMain([&] { coordinator->recordModelVerification(verification); });
    }
    std::optional<KORVELSetupModelVerification> recorded() {
        return onMain([&] { return coordinator->state().modelVerification; });
    }
    // Presses Save and drains the executor, so the budget has been stored or refused when this
    // returns, unless a runtime call is being held.
    void save() {
        onMain([&] { assistant->perform(Action::saveMemory); });
        executor.runUntilIdle();
    }
    void draft(const std::string& text) {
        onMain([&] { assistant->setMemoryDraft(text); });
    }
    // The `auto` return type yields a value and not a reference, so a test can go on using what it
    // read after the model has changed.
    template <class F>
    auto read(F f) {
        return onMain([&] { return f(*assistant); });
    }
};

// A requested opening step is shown at first, and `appeared` then swaps it for the step that still
// blocks the way. On 16 GiB the ceiling is 16 - 4 = 12, so a stored 200 leads to Memory whatever
// the record says. With a valid 8, an undecided record leads to Model Roles, and so does a
// verified one without a chosen model; a deferred one lets Readiness stand.
TEST_F(SetupAssistantModelTests, AnInvalidStoredBudgetClosesTheLaterStepsAndTheOpeningStepGivesWay) {
    struct Case {
        const char* name;
        std::int64_t stored;
        std::optional<KORVELSetupModelVerification> verification;
        Step opened;
        Step shown;
    };
    const std::vector<Case> cases = {
        {"budget too large", 200, std::nullopt, Step::appearance, Step::memory},
        {"valid, undecided", 8, std::nullopt, Step::appearance, Step::modelRoles},
        {"valid, deferred", 8, KORVELSetupModelVerification::deferred(std::nullopt), Step::readiness, Step::readiness},
        {"verified, no model chosen", 8, KORVELSetupModelVerification::verified(sample), Step::readiness, Step::modelRoles},
        {"too large, deferred", 200, KORVELSetupModelVerification::deferred(sample), Step::readiness, Step::memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.verification);
        auto& m = open(16, c.stored, c.opened);
        EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), c.opened);
        onMain([&] { m.appeared(); });
        EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), c.shown);
        // Only a step that gives way is written to the coordinator. Appearance turning into Memory
        // records Memory, while a Readiness that stays leaves the Welcome from before.
        EXPECT_EQ(onMain([&] { return coordinator->state().lastStep; }), c.shown == c.opened ? Step::welcome : c.shown);
        // Without this the next row could find the step recorded by this one and pass or fail for
        // the wrong reason.
        onMain([&] { coordinator->visit(Step::welcome); });
    }
    // P = 16 GiB, stored 200: only the first two rows can be pressed.
    open(16, 200);
    for (const Step step : allSetupSteps) {
        const bool enabled = read([&](auto& a) { return a.stepRowIsEnabled(step); });
        EXPECT_EQ(enabled, step == Step::welcome || step == Step::memory) << rawValueOf(step);
    }
    EXPECT_FALSE(read([](auto& a) { return a.stepIsComplete(Step::memory); }));
    // Selecting a closed step directly is ignored by the model itself, so the step stays Welcome
    // and no disabled row is needed to stop it.
    onMain([&] { assistant->select(Step::models); });
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::welcome);
}

// Drafts are judged against a floor of 4 and a ceiling of 16 - 4 = 12. Blanks around a number are
// ignored, so " 16 " is too large and not malformed, and "-3" is read as a number below the floor.
// "+8" counts as 8 and differs from the stored 6, so it is valid but unsaved. "6" equals the
// stored value and keeps the button enabled, because saving also continues.
TEST_F(SetupAssistantModelTests, TheDraftIsValidatedAsTypedAndTheStatusLineAndSaveButtonFollow) {
    using Kind = SetupAssistantModel::MemoryStatus::Kind;
    struct Case {
        std::string draft;
        Kind kind;
        std::string text;
        bool saveEnabled;
    };
    const std::vector<Case> cases = {
        {" 16 ", Kind::warning,
         "This computer supports at most 12 GiB of Local model memory after KORVEL's protected 4 GiB system reserve. A computer with "
         "more system memory is required for larger models.",
         false},
        {"8.5", Kind::warning, "Use a whole number of gibibytes, without decimals.", false},
        {"   ", Kind::warning, "Enter a whole-number Local memory budget.", false},
        {"-3", Kind::warning, "The Local memory budget must be at least 4 GiB.", false},
        {"+8", Kind::valid, "Valid value. Select Save & Continue to apply it.", true},
        {"6", Kind::saved, "Local memory budget is saved", true},
    };
    open(16, 6, Step::memory);
    EXPECT_EQ(read([](auto& a) { return a.memoryDraft(); }), "6");
    EXPECT_EQ(read([](auto& a) { return a.permittedMaximumGiB(); }), 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.draft);
        draft(c.draft);
        const auto status = read([](auto& a) { return a.memoryStatus(); });
        EXPECT_EQ(status.kind, c.kind);
        EXPECT_EQ(status.text, c.text);
        EXPECT_EQ(status.identifier, c.kind == Kind::warning ? "setup-memory-warning" : "");
        const auto bar = read([](auto& a) { return a.navigationBar(); });
        // ASSERT and not EXPECT, since going on with an empty list would index past its end below.
        ASSERT_EQ(bar.primary.size(), 1U);
        EXPECT_EQ(bar.primary[0].title, "Save & Continue");
        EXPECT_EQ(bar.primary[0].enabled, c.saveEnabled);
    }
    // "Use Minimum" only changes the draft.
    onMain([&] { assistant->useMinimumMemory(); });
    EXPECT_EQ(read([](auto& a) { return a.memoryDraft(); }), "4");
    // Draining first gives any work queued by typing or by Use Minimum its chance to run. The
    // stored 6 and the empty call list then show that there was none.
    executor.runUntilIdle();
    EXPECT_EQ(standard->integer(budgetKey), 6);
    EXPECT_TRUE(shared->calls().empty());
}

// Walks one assistant from Welcome through Memory and Model Roles to Appearance, reading the bar
// again after each move because `bar` is a copy.
TEST_F(SetupAssistantModelTests, WelcomeContinuesToMemoryAndTheNavigationBarFollowsTheStep) {
    auto& m = open(16, std::nullopt);
    auto bar = read([](auto& a) { return a.navigationBar(); });
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::welcome);
    EXPECT_FALSE(bar.back.has_value());
    EXPECT_EQ(bar.close.title, "Close Setup");
    ASSERT_EQ(bar.primary.size(), 1U);
    EXPECT_EQ(bar.primary[0].title, "Continue");
    onMain([&] { m.perform(Action::advance); });
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::memory);
    EXPECT_EQ(onMain([&] { return coordinator->state().lastStep; }), Step::memory);
    // Nothing is stored, so the draft shows 4, the same figure that Use Minimum fills in.
    EXPECT_EQ(read([](auto& a) { return a.memoryDraft(); }), "4");
    bar = read([](auto& a) { return a.navigationBar(); });
    ASSERT_TRUE(bar.back.has_value());
    EXPECT_EQ(bar.back->title, "Back");

    // Leaving the memory step drops the way back to verification.
    onMain([&] { m.returnToVerificationAfterMemorySave.set(true); });
    onMain([&] { m.perform(Action::back); });
    EXPECT_FALSE(read([](auto& a) { return a.returnToVerificationAfterMemorySave(); }));

    // This step is open although no budget was ever stored: a missing one does not close the later
    // steps as an invalid 200 does.
    onMain([&] { m.select(Step::modelRoles); });
    bar = read([](auto& a) { return a.navigationBar(); });
    ASSERT_EQ(bar.primary.size(), 1U);
    EXPECT_EQ(bar.primary[0].title, "Continue and Test Later");
    EXPECT_EQ(bar.primary[0].identifier, "setup-defer-verification");
    // No model has been chosen, so the deferral is recorded without a selection and setup still
    // moves on.
    onMain([&] { m.perform(Action::deferVerification); });
    EXPECT_EQ(recorded(), KORVELSetupModelVerification::deferred(std::nullopt));
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::appearance);

    onMain([&] { m.perform(Action::close); });
    EXPECT_EQ(closes, 1);
}

// The note depends on two facts, and completion wins: automatic presentation stays suppressed to
// the end of the test, yet the last note is the one for a completed setup.
TEST_F(SetupAssistantModelTests, FinishingCompletesOnReadinessAndTheNoteFollowsTheRecord) {
    const std::string complete = "Setup is complete. You can reopen this assistant from Help or Settings.";
    const std::string off = "Automatic startup presentation is off. You can reopen this assistant from Help or Settings.";
    const std::string opens = "Until setup is complete, this assistant opens at startup. Close Setup preserves committed progress.";
    auto& m = open(16, 8, Step::readiness);
    EXPECT_EQ(read([](auto& a) { return a.sidebarNote(); }), opens);
    // Undecided: "Finish Setup" stays disabled and does nothing.
    auto bar = read([](auto& a) { return a.navigationBar(); });
    ASSERT_EQ(bar.primary.size(), 1U);
    EXPECT_EQ(bar.primary[0].title, "Finish Setup");
    EXPECT_FALSE(bar.primary[0].enabled);
    // Performing the action goes past the disabled button, so this checks that the model refuses
    // as well.
    onMain([&] { m.perform(Action::finish); });
    EXPECT_EQ(openings, 0);

    onMain([&] { coordinator->setSuppressesAutomaticPresentation(true); });
    EXPECT_EQ(read([](auto& a) { return a.sidebarNote(); }), off);
    record(KORVELSetupModelVerification::deferred(std::nullopt));
    // Moves the recorded step away from Readiness, so that finding Readiness after the finish
    // proves that finishing wrote it.
    onMain([&] { coordinator->visit(Step::memory); });
    EXPECT_TRUE(read([](auto& a) { return a.navigationBar(); }).primary[0].enabled);
    // A deferred record is enough to enable Finish Setup, but the Readiness step counts as
    // complete only once finishing has been carried out.
    EXPECT_FALSE(read([](auto& a) { return a.stepIsComplete(Step::readiness); }));
    onMain([&] { m.perform(Action::finish); });
    EXPECT_EQ(openings, 1);
    EXPECT_TRUE(onMain([&] { return coordinator->state().isCompleted; }));
    EXPECT_EQ(onMain([&] { return coordinator->state().lastStep; }), Step::readiness);
    EXPECT_EQ(read([](auto& a) { return a.sidebarNote(); }), complete);
    EXPECT_TRUE(read([](auto& a) { return a.stepIsComplete(Step::readiness); }));
}

// Tries to save 8 over a stored 6 in two ways that must fail: the workspace refuses while a
// request is active, or the write returns normally and 6 is still stored. Step, budget, draft and
// verified record must all survive, and the status line shows the error in place of its verdict on
// the draft.
TEST_F(SetupAssistantModelTests, AFailedSaveShowsTheWorkspacesSentenceAndKeepsStepAndBudget) {
    struct Case {
        const char* name;
        bool activeRequest;
        bool dropsWrite;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a Session request", true, false, "Finish active responses or model operations before applying the Local memory limit."},
        {"a store that drops the write", false, true, "The Local memory setting could not be saved."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record(KORVELSetupModelVerification::verified(sample));
        auto& m = open(16, 6, Step::memory);
        const UUID session = UUID::random();
        // An entry in this map is enough to make the workspace count a request as active; no
        // response has to be running.
        if (c.activeRequest) onMain([&] { model->generationRequestIDsBySession.set({{session, UUID::random()}}); });
        standard->dropsIntegers = c.dropsWrite;
        draft("8");
        save();
        // Both obstacles go before the checks because store and workspace live on into the next
        // row. The error must outlast their removal.
        standard->dropsIntegers = false;
        onMain([&] { model->generationRequestIDsBySession.set({}); });
        EXPECT_EQ(read([](auto& a) { return a.memoryApplyError(); }), c.error);
        EXPECT_FALSE(read([](auto& a) { return a.isApplyingMemoryBudget(); }));
        const auto status = read([](auto& a) { return a.memoryStatus(); });
        EXPECT_EQ(status.text, c.error);
        EXPECT_EQ(status.identifier, "setup-memory-apply-error");
        EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::memory);
        EXPECT_EQ(standard->integer(budgetKey), 6);
        EXPECT_EQ(read([](auto& a) { return a.memoryDraft(); }), "8");
        EXPECT_EQ(recorded(), KORVELSetupModelVerification::verified(sample));
        (void)m;
    }
}

// Saving a number other than the stored one drops the verified record and the quick test results,
// while saving 6 over 6 keeps both. Either way the save succeeds and moves on: to Models, or to
// Model Roles if the return flag is set.
TEST_F(SetupAssistantModelTests, ASavedChangeDropsAVerifiedRecordAndMovesOnAnEqualOneKeepsIt) {
    struct Case {
        const char* name;
        std::string draft;
        bool returnToVerification;
        bool keepsRecord;
        Step next;
    };
    const std::vector<Case> cases = {
        {"new value", "8", false, false, Step::models},
        {"new value from Adjust Local Memory", "10", true, false, Step::modelRoles},
        {"the stored value again", "6", false, true, Step::models},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record(KORVELSetupModelVerification::verified(sample));
        auto& m = open(16, 6, Step::memory);
        onMain([&] {
            // Puts one result in place, so that an empty map after the save means the results were
            // cleared and not that there never were any.
            m.quickTestResults.set({{sample, KORVELSetupModelQuickTestResult{"CM-a", true, 5, "READY", std::nullopt, std::nullopt, true}}});
            m.returnToVerificationAfterMemorySave.set(c.returnToVerification);
        });
        draft(c.draft);
        save();
        EXPECT_EQ(read([](auto& a) { return a.memoryApplyError(); }), std::nullopt);
        // The draft text doubles as the expected number, so a successful row needs a whole number
        // from 4 to 12.
        EXPECT_EQ(standard->integer(budgetKey), std::stoll(c.draft));
        EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), c.next);
        EXPECT_EQ(onMain([&] { return coordinator->state().lastStep; }), c.next);
        EXPECT_EQ(recorded().has_value(), c.keepsRecord);
        EXPECT_EQ(read([](auto& a) { return a.quickTestResults().empty(); }), !c.keepsRecord);
        EXPECT_FALSE(read([](auto& a) { return a.isApplyingMemoryBudget(); }));
    }
}

// Stops a save inside the runtime's configureMemory call to look at the assistant half-way, then
// releases it after the test has let go of the model.
TEST_F(SetupAssistantModelTests, AHeldSaveBlocksEverythingIgnoresItsOwnWriteAndOutlivesTheWindow) {
    record(KORVELSetupModelVerification::verified(sample));
    auto& m = open(16, 6, Step::memory);
    // What the stored budget's other observers see when the workspace writes it.
    std::optional<bool> verifiedAtWrite;
    // Runs when the workspace stores the budget. The record must still be there at that moment:
    // the assistant does not treat its own save as an outside change, and drops the record only
    // after the write.
    auto watch = standard->observe(budgetKey, [&] { verifiedAtWrite = coordinator->state().modelVerification.has_value(); });
    // Must come before the press. Otherwise the drain below could carry the save to its end and
    // leave nothing to inspect.
    auto gate = shared->hold("configureMemory");
    draft("8");
    onMain([&] { m.perform(Action::saveMemory); });
    executor.runUntilIdle();
    // Without the held call the checks below would mean nothing, so the test stops here and prints
    // the save's error, if there is one.
    ASSERT_EQ(shared->calls().size(), 1U) << read([](auto& a) { return a.memoryApplyError().value_or("none"); });
    EXPECT_EQ(read([](auto& a) { return a.memoryStatus().text; }), "Applying Local memory budget…");
    const auto bar = read([](auto& a) { return a.navigationBar(); });
    EXPECT_FALSE(bar.close.enabled);
    EXPECT_FALSE(bar.back->enabled);
    EXPECT_FALSE(bar.primary[0].enabled);
    for (const Step step : allSetupSteps) EXPECT_FALSE(read([&](auto& a) { return a.stepRowIsEnabled(step); })) << rawValueOf(step);
    // A second save and the rows are refused while it runs.
    onMain([&] { m.saveMemoryBudgetAndContinue(); });
    onMain([&] { m.select(Step::welcome); });
    executor.runUntilIdle();
    EXPECT_EQ(shared->calls().size(), 1U);
    EXPECT_EQ(read([](auto& a) { return a.selectedStep(); }), Step::memory);

    // The window goes away; the save still ends and stores the value.
    std::weak_ptr<SetupAssistantModel> weak = assistant;
    // Gives up the test's only owning pointer. The running save keeps the model alive from here
    // on, so `m` must not be used any more.
    onMain([&] { assistant.reset(); });
    EXPECT_FALSE(weak.expired());
    gate.succeed({});
    executor.runUntilIdle();
    EXPECT_EQ(standard->integer(budgetKey), 8);
    EXPECT_EQ(verifiedAtWrite, true);
    EXPECT_EQ(recorded(), std::nullopt);
    // The save lets go of the model when it ends; a hold left behind would keep a closed window's
    // model in memory.
    EXPECT_TRUE(weak.expired());
}

// Here the write goes through `standard`, which notifies, unlike the seeding in `open`. The
// assistant takes it as an outside change: the new budget replaces the typed draft and a verified
// record is dropped, while a deferred one stays.
TEST_F(SetupAssistantModelTests, ABudgetWrittenElsewhereMovesTheDraftAndDropsOnlyAVerifiedRecord) {
    struct Case {
        const char* name;
        KORVELSetupModelVerification verification;
        bool kept;
    };
    for (const Case& c : {Case{"verified", KORVELSetupModelVerification::verified(sample), false},
                          Case{"deferred", KORVELSetupModelVerification::deferred(sample), true}}) {
        SCOPED_TRACE(c.name);
        record(c.verification);
        open(16, 6, Step::memory);
        // An unsaved 9 differs from both 6 and 10, so a draft of 10 can only have come from the
        // outside write.
        draft("9");
        // The second row changes the value too, because `open` has put 6 back. With 10 still
        // stored, this write would notify nobody.
        onMain([&] { standard->setInteger(budgetKey, 10); });
        EXPECT_EQ(read([](auto& a) { return a.memoryDraft(); }), "10");
        EXPECT_EQ(read([](auto& a) { return a.localMemoryBudgetGiB(); }), 10);
        EXPECT_EQ(recorded().has_value(), c.kept);
    }
}

}  // namespace
}  // namespace korvel
