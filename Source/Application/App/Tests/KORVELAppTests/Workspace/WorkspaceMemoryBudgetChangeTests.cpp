/*
 * Drives a change of the Local memory budget from the range check to its end, either saved and
 * applied or rolled back. The fixture builds a WorkspaceModel over a SessionWorkerMemorySupervisor
 * and a HoldingLedger, while scripted runtimes record the commands they get as text. The tests
 * then compare those commands, the stored setting and the ledger's maximum, because a change has
 * to leave all three in agreement. makeWorkerModel has to run before giveWorker or change, since
 * both work on the model it builds. Later tests cover the setup and Settings entries into the same
 * work and the headroom sent to workers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Application/Workspace/KORVELSetupModelQuickTestError.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/HoldingLedger.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::HoldingLedger;
using test::ScriptedRuntimeServing;
constexpr std::uint64_t GiB = HoldingLedger::GiB;
constexpr std::string_view key = "maxMemoryLocalGB";

// The Local memory controls depend on this one enabled feature: once a test swaps in an empty
// catalogue, the setup and Settings entries both refuse.
FeatureCatalogue localMLXCatalogue() {
    FeatureRecord record;
    record.id = FeatureID::providerLocalMLX;
    record.enabled = true;
    record.availability = FeatureRecord::Availability::implemented;
    FeatureCatalogue catalogue;
    catalogue.features.push_back(record);
    return catalogue;
}

// Defaults that can be told to lose integer writes, so the read-back sees something else.
class ForgetfulDefaults final : public UserDefaults {
public:
    // Tests seed this store's maps directly, which bypasses the setters above it and so notifies
    // no observer.
    test::CountingDefaults stored;
    bool dropsIntegers = false;

    std::optional<bool> boolean(std::string_view k) const override { return stored.boolean(k); }
    std::optional<std::int64_t> integer(std::string_view k) const override { return stored.integer(k); }
    std::optional<std::string> text(std::string_view k) const override { return stored.text(k); }
    std::optional<std::vector<std::uint8_t>> data(std::string_view k) const override { return stored.data(k); }
    void setBoolean(std::string_view k, bool v) override { stored.setBoolean(k, v); }
    void setInteger(std::string_view k, std::int64_t v) override {
        // A dropped write returns normally, stores nothing and notifies nobody, so the caller can
        // notice only by reading the value back. No other setter looks at the flag, which leaves
        // remove and setRawValue working for a rollback.
        if (!dropsIntegers) changing(k, [&] { stored.setInteger(k, v); });
    }
    void setText(std::string_view k, std::string_view v) override {
        changing(k, [&] { stored.setText(k, v); });
    }
    void setData(std::string_view k, const std::vector<std::uint8_t>& v) override {
        changing(k, [&] { stored.setData(k, v); });
    }
    void remove(std::string_view k) override {
        changing(k, [&] { stored.remove(k); });
    }
    void removePersistentDomain(std::string_view domain) override {
        // The keys are gathered before the wipe, because afterwards the maps may no longer hold
        // them. A set is used so that a key present under two types is reported once.
        std::set<std::string> keys;
        for (const auto& [key, value] : stored.integers) keys.insert(key);
        for (const auto& [key, value] : stored.texts) keys.insert(key);
        for (const auto& [key, value] : stored.datas) keys.insert(key);
        stored.removePersistentDomain(domain);
        // Observers hear of the removal after it has happened, so one that reads the key again
        // sees the new state.
        for (const auto& key : keys) notifyObservers(key);
    }
    std::optional<std::string> rawValue(std::string_view k) const override { return stored.rawValue(k); }
    void setRawValue(std::string_view k, const std::optional<std::string>& json) override {
        changing(k, [&] { stored.setRawValue(k, json); });
    }

private:
    // Wraps a write so that observers are told only of a real difference. Writing 12 over a stored
    // 12 leaves the snapshot equal and stays silent, while replacing the integer 12 by the text
    // "12" changes two of its parts and notifies. If the write throws, no notification goes out.
    template <class Change>
    void changing(std::string_view key, Change&& change) {
        const auto before = std::make_tuple(integer(key), text(key), data(key));
        change();
        if (std::make_tuple(integer(key), text(key), data(key)) != before) notifyObservers(key);
    }
};

// Worker mode with a supervisor over a holding ledger; "CM-f" is a protected fallback of 6 GiB.
class WorkspaceMemoryBudgetChangeTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    ThreadPool pool{4};
    std::shared_ptr<HoldingLedger> ledger = std::make_shared<HoldingLedger>();
    std::shared_ptr<SessionWorkerMemorySupervisor> supervisor;
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();

    // Each call makes a new supervisor and model, but the ledger and the shared runtime belong to
    // the fixture. In a table test their state therefore carries over from one row to the next.
    // With withSupervisor false the supervisor is still built, but the model is not given it.
    WorkspaceModel& makeWorkerModel(std::uint64_t machineBytes = 32 * GiB, bool withSupervisor = true) {
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &pool;
        options.ledgerExecutor = &pool;
        options.envelopesByID = std::map<std::string, LocalMemoryEnvelope>{
            {"CM-f", LocalMemoryEnvelope{"CM-f", "r1", 6 * GiB, "evidence", true}},
            {"CM-a", LocalMemoryEnvelope{"CM-a", "r1", GiB, "evidence", false}}};
        supervisor = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
        auto c = collaborators();
        if (withSupervisor) c.sessionWorkerMemorySupervisorOverride = supervisor;
        c.sharedRuntimeClientOverride = shared;
        c.machineMemoryBytes = machineBytes;
        auto& m = make(std::move(c));
        // The feature and the build profile are set after make, so they replace whatever the model
        // started with.
        onMain([&] {
            m.featureCatalogue.set(localMLXCatalogue());
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
        return m;
    }

    // A Session whose worker holds "CM-a", idle unless a generation is recorded for it.
    std::shared_ptr<ScriptedRuntimeServing> giveWorker(const UUID& sessionID) {
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        // The reservation comes before its commit, and both are waited for, so the supervisor has
        // dealt with the load before the model hears of the worker.
        test::waitFor(start(pool, supervisor->reserveLoad(sessionID, "CM-a", "r1")));
        test::waitFor(start(pool, supervisor->commitLoad(sessionID, "CM-a")));
        // The client, the loaded model and the ready status are entered in one step on the main
        // thread, so no other main-thread work sees a half-registered worker. No generation is
        // recorded, which is what makes the worker count as idle.
        onMain([&] {
            model->sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; });
            model->markModelLoaded("CM-a", sessionID);
            model->runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::ready; });
        });
        return worker;
    }

    // Runs the whole change to its end and hands back its failure as a value, with null for
    // success. That lets a test check the error and still go on to inspect the state left behind.
    std::exception_ptr change(std::int64_t gigabytes, UserDefaults& defaults, bool reclaim, std::function<void()> applySettings = {}) {
        try {
            run(model->applyAndPersistLocalMemoryBudget(gigabytes, defaults, reclaim, std::move(applySettings)));
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }
    // Reads the maximum from the ledger itself, so a test sees what really arrived there and not
    // what the model meant to send.
    std::uint64_t ledgerMaximum() { return ledger->inner().detailedSnapshot()->configuredMaxBytes; }
    bool maintenanceFlag() {
        return onMain([&] { return model->isDataMaintenanceInProgress(); });
    }
};

// Rethrows the stored exception to get at its text, and gives an empty string for null. The Error
// handler stands first so that description() wins over what() for a type that might match both.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A budget outside the machine's range is refused before anything is touched, whereas the Settings
// entry clamps such a value.
TEST_F(WorkspaceMemoryBudgetChangeTests, TheBudgetMustFitTheMachine) {
    struct Row {
        std::uint64_t machineGiB;
        std::int64_t gigabytes;
        bool accepted;
    };
    // The rows sit on both sides of the limits. A 6 GiB machine takes 4 but neither 3 nor 5, so
    // floor and ceiling meet there, and a 192 GiB machine takes 120 but not 121.
    const std::vector<Row> rows = {{6, 4, true}, {6, 5, false}, {6, 3, false}, {192, 120, true}, {192, 121, false}};
    for (const auto& row : rows) {
        makeWorkerModel(row.machineGiB * GiB);
        test::CountingDefaults defaults;
        defaults.integers[std::string(key)] = 4;
        const auto error = change(row.gigabytes, defaults, true);
        const std::string label = std::to_string(row.machineGiB) + " GiB, " + std::to_string(row.gigabytes);
        // The maintenance flag must be down after success and refusal alike, or the model would go
        // on reporting maintenance that has ended.
        EXPECT_FALSE(maintenanceFlag()) << label;
        if (row.accepted) {
            EXPECT_FALSE(error) << label << ": " << describe(error);
            EXPECT_EQ(defaults.integer(key), row.gigabytes) << label;
            EXPECT_EQ(ledgerMaximum(), static_cast<std::uint64_t>(row.gigabytes) * GiB) << label;
            continue;
        }
        ASSERT_TRUE(test::holds<KORVELBackupError>(error)) << label;
        // The refusal is a KORVELBackupError, which is why a message about memory opens with words
        // about a backup manifest.
        EXPECT_EQ(describe(error), "The backup manifest is invalid: The Local memory setting exceeds this computer’s supported range.");
        // The seeded 4 went straight into the map and was not counted, so zero means that the
        // refused change wrote nothing.
        EXPECT_EQ(defaults.writes, 0) << label;
        // The shared runtime outlives the rows, so this also shows that the accepted rows before
        // it sent no command there.
        EXPECT_TRUE(shared->calls().empty()) << label;
    }
}

// Idle workers are terminated only when reclaim is asked for and the new budget is below the
// stored one. With 20 stored, 12 with reclaim releases, while 24, an unchanged 20, or 12 without
// reclaim does not.
TEST_F(WorkspaceMemoryBudgetChangeTests, LoweringWithReclaimReleasesIdleWorkersFirst) {
    struct Row {
        const char* name;
        std::int64_t gigabytes;
        bool reclaim;
        bool releases;
    };
    const std::vector<Row> rows = {
        {"lower with reclaim", 12, true, true},
        {"raise with reclaim", 24, true, false},
        {"lower without reclaim", 12, false, false},
        {"same value", 20, true, false},
    };
    for (const auto& row : rows) {
        makeWorkerModel(32 * GiB);
        auto idle = giveWorker(UUID::random());
        auto busy = giveWorker(UUID::random());
        // giveWorker returns the client and not its Session ID, so the ID is found again by
        // comparing pointers in the model's map.
        const UUID busySession = onMain([&] {
            for (const auto& [id, client] : model->sessionRuntimeClients()) {
                if (client == busy) return id;
            }
            return UUID();
        });
        // This recorded generation is the sole difference between the two workers, and it is what
        // protects the busy one from release.
        onMain([&] { model->generationRequestIDsBySession.set({{busySession, UUID::random()}}); });
        test::CountingDefaults defaults;
        defaults.integers[std::string(key)] = 20;

        const auto error = change(row.gigabytes, defaults, row.reclaim);
        EXPECT_FALSE(error) << row.name << ": " << describe(error);
        const std::string bytes = std::to_string(static_cast<std::uint64_t>(row.gigabytes) * GiB);
        if (row.releases) {
            // A released worker gets the termination and nothing else. Any configure command in
            // this list would mean that the new budget was sent to a worker that was being
            // dropped.
            EXPECT_EQ(idle->calls(), (std::vector<std::string>{"terminateWorkerAndWait"})) << row.name;
        } else {
            // The limit goes out before the headroom. The headroom is 0 because no protected
            // fallback has been configured here, and for 12 GiB the first command reads
            // "configureMemory 12884901888".
            EXPECT_EQ(idle->calls(), (std::vector<std::string>{"configureMemory " + bytes, "configureExternalMemoryHeadroom 0"}))
                << row.name;
        }
        EXPECT_EQ(busy->calls(), (std::vector<std::string>{"configureMemory " + bytes, "configureExternalMemoryHeadroom 0"})) << row.name;
        // Apply, persist and read-back run even when the value does not change.
        EXPECT_EQ(defaults.writes, 1) << row.name;
        EXPECT_EQ(defaults.integer(key), row.gigabytes) << row.name;
        EXPECT_EQ(ledgerMaximum(), static_cast<std::uint64_t>(row.gigabytes) * GiB) << row.name;
        EXPECT_FALSE(maintenanceFlag()) << row.name;
    }
}

// Lets a different step fail in a change to 8 GiB and checks that the stored value, the worker's
// limit and the ledger's maximum all return to what they were.
TEST_F(WorkspaceMemoryBudgetChangeTests, AFailedStepPutsThePreviousStateBack) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> storedInteger;
        std::optional<std::string> storedText;
        // Makes one step fail for the new value of 8 GiB.
        std::function<void(ScriptedRuntimeServing& worker, ForgetfulDefaults& defaults, bool& settingsFail)> arrange;
        std::string expected;
    };
    const std::string settingsFailure = "the settings could not be written";
    const std::vector<Row> rows = {
        {"nothing stored, settings fail", std::nullopt, std::nullopt, [](auto&, auto&, bool& fail) { fail = true; }, settingsFailure},
        {"a stored text, settings fail", std::nullopt, "12", [](auto&, auto&, bool& fail) { fail = true; }, settingsFailure},
        {"read-back differs", 12, std::nullopt, [](auto&, ForgetfulDefaults& d, bool&) { d.dropsIntegers = true; },
         "KORVEL could not create or read the ZIP archive: The Local memory setting could not be saved."},
        {"ledger disagrees", 12, std::nullopt,
         [this](ScriptedRuntimeServing& worker, auto&, bool&) {
             // The ledger's maximum moves away while the worker is configured.
             worker.respond = [this, moved = std::make_shared<bool>(false)](const ScriptedRuntimeServing::Call& call) {
                 // Only the first configureMemory shifts the ledger to 5 GiB, which contradicts
                 // the 8 GiB being applied. The rollback sends configureMemory again, and a second
                 // shift would spoil the restored maximum. The flag sits behind a shared_ptr
                 // because the lambda's own captures are const and because copies of it must share
                 // one flag.
                 if (call.name == "configureMemory" && !*moved) {
                     *moved = true;
                     ledger->inner().setConfiguredMaxBytes(5 * GiB);
                 }
                 return ScriptedRuntimeServing::defaultReply(call);
             };
         },
         RuntimeClientError(RuntimeClientError::Case::invalidEvent).description()},
    };
    for (const auto& row : rows) {
        makeWorkerModel(32 * GiB);
        auto worker = giveWorker(UUID::random());
        ForgetfulDefaults defaults;
        if (row.storedInteger) defaults.stored.integers[std::string(key)] = *row.storedInteger;
        if (row.storedText) defaults.stored.texts[std::string(key)] = *row.storedText;
        // The raw form keeps the type as well as the value. A stored text "12" must come back as
        // text, and a key that was absent must be absent again instead of holding a default.
        const auto before = defaults.rawValue(key);
        bool settingsFail = false;
        // The failure is arranged after giveWorker and the seeding, so it can only affect the
        // change itself.
        row.arrange(*worker, defaults, settingsFail);

        const auto error = change(8, defaults, false, [&] {
            if (settingsFail) throw std::runtime_error(settingsFailure);
        });
        EXPECT_EQ(describe(error), row.expected) << row.name;
        EXPECT_EQ(defaults.rawValue(key), before) << row.name;
        // A text is no stored budget: the previous budget is 4.
        const std::uint64_t previous = static_cast<std::uint64_t>(row.storedInteger.value_or(4)) * GiB;
        // Calls 0 and 1 are the limit and the headroom for the new budget, so index 2 is the first
        // command of the rollback.
        EXPECT_EQ(worker->calls().at(2), "configureMemory " + std::to_string(previous)) << row.name;
        EXPECT_EQ(ledgerMaximum(), previous) << row.name;
        EXPECT_FALSE(maintenanceFlag()) << row.name;
        // After a rollback that worked, the runtime is left to be checked again, in contrast to
        // the unavailable status that follows a failed one.
        onMain([&] { EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::checking) << row.name; });
    }
}

// When the old limit cannot be confirmed either, nobody knows which limit the workers run under,
// so the shared status and the Session's status both become unavailable.
TEST_F(WorkspaceMemoryBudgetChangeTests, AFailedRollbackMarksEveryRuntimeUnavailable) {
    makeWorkerModel(32 * GiB);
    const UUID session = UUID::random();
    auto worker = giveWorker(session);
    // The worker refuses configureMemory whatever the value, so the change to 8 GiB fails and so
    // does the attempt to go back.
    worker->respond = [](const ScriptedRuntimeServing::Call& call) -> RuntimeEvent {
        if (call.name == "configureMemory") throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
        return ScriptedRuntimeServing::defaultReply(call);
    };
    test::CountingDefaults defaults;
    const auto error = change(8, defaults, false);
    // The caller sees the failed rollback and not the serviceUnavailable error that set it off,
    // because reopening the app is what the user now has to do.
    EXPECT_EQ(describe(error),
              "KORVEL could not create or read the ZIP archive: KORVEL could not confirm the previous Local limit. Reopen the app "
              "before using Local models.");
    EXPECT_EQ(defaults.rawValue(key), std::nullopt);
    EXPECT_FALSE(maintenanceFlag());
    onMain([&] {
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::unavailable);
        EXPECT_EQ(model->runtimeStatusesBySession(), (WorkspaceModel::SessionMap<RuntimeStatus>{{session, RuntimeStatus::unavailable}}));
    });
}

// The setup entry throws when the model is busy or the feature is missing, while the Settings
// entry reports a missing feature through configurationError.
TEST_F(WorkspaceMemoryBudgetChangeTests, TheEntriesRefuseWhatTheyCannotDo) {
    auto& model = makeWorkerModel(32 * GiB);
    test::CountingDefaults defaults;
    // Only the setup error is turned into text. Any other exception escapes the lambda and fails
    // the test, so it cannot pass for a refusal.
    auto setupError = [&] {
        try {
            run(model.applySetupMemoryBudget(8, defaults));
        } catch (const KORVELSetupModelQuickTestError& error) {
            return error.description();
        }
        return std::string("accepted");
    };
    const std::string busy = "Finish active responses or model operations before applying the Local memory limit.";
    // Each row sets a single state, which proves that this state alone is enough to block the
    // change.
    const std::vector<std::pair<const char*, std::function<void()>>> busyStates = {
        {"model operation", [&] { model.activeModelManagementOperations.set(1); }},
        {"idle release", [&] { model.idleWorkerReleaseCount.set(1); }},
        {"fallback configuring", [&] { model.protectedFallbackStatus.set(ProtectedFallbackStatus::configuring()); }},
        {"loading Session", [&] { model.loadingSessionIDs.set({UUID::random()}); }},
    };
    for (const auto& [name, arrange] : busyStates) {
        onMain(arrange);
        EXPECT_EQ(setupError(), busy) << name;
        // All four states are cleared after each row. A leftover one would let the next row pass
        // for the wrong reason and would block the accepted call after the loop.
        onMain([&] {
            model.activeModelManagementOperations.set(0);
            model.idleWorkerReleaseCount.set(0);
            model.protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
            model.loadingSessionIDs.set({});
        });
    }
    // The same call succeeds once the states are cleared, so the refusals came from them and not
    // from the budget of 8.
    EXPECT_EQ(setupError(), "accepted");
    EXPECT_EQ(defaults.integer(key), 8);

    onMain([&] { model.featureCatalogue.set(FeatureCatalogue{}); });
    EXPECT_EQ(setupError(), "Local memory controls are unavailable in this build.");
    // This entry returns nothing and throws nothing here, so its refusal has to be read from the
    // model.
    onMain([&] { model.configureMemoryBudget(8); });
    onMain([&] { EXPECT_EQ(model.configurationError(), "Local MLX memory controls are disabled by the active build feature policy."); });
}

// On a 32 GiB machine the Settings entry raises 3 to 4 GiB and lowers 200 to 28 GiB instead of
// refusing them.
TEST_F(WorkspaceMemoryBudgetChangeTests, TheSettingsEntryAppliesTheClampedBudget) {
    auto& model = makeWorkerModel(32 * GiB);
    auto worker = giveWorker(UUID::random());
    onMain([&] { model.configureMemoryBudget(3); });
    executor.runUntilIdle();
    // configureMemoryBudget returns before its work is done. The operation count falling back to
    // zero marks the end, and the worker's calls are not complete until then.
    test::driveUntil(executor, [&] { return onMain([&] { return model.activeModelManagementOperations() == 0; }); });
    EXPECT_EQ(worker->calls().at(0), "configureMemory 4294967296");
    EXPECT_EQ(ledgerMaximum(), 4 * GiB);

    worker->respond = [](const ScriptedRuntimeServing::Call& call) -> RuntimeEvent {
        if (call.name == "configureMemory") throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
        return ScriptedRuntimeServing::defaultReply(call);
    };
    onMain([&] { model.configureMemoryBudget(200); });
    test::driveUntil(executor, [&] { return onMain([&] { return model.activeModelManagementOperations() == 0; }); });
    // The refused command is still the last one, so 200 had been clamped to 28 GiB before it was
    // sent, and no command for the earlier 4 GiB followed.
    EXPECT_EQ(worker->calls().back(), "configureMemory " + std::to_string(28 * GiB));
    onMain([&] { EXPECT_EQ(model.errorMessage(), "KORVEL could not apply the Local memory budget."); });
}

// Headroom is the part of the budget that a worker must leave to the fallback. It follows the
// supervisor's current reservation, so it has to be sent again whenever that reservation changes.
TEST_F(WorkspaceMemoryBudgetChangeTests, HeadroomTellsEachWorkerTheFallbackReservation) {
    auto& model = makeWorkerModel(32 * GiB);
    // The budget is raised to 16 GiB first so that the 6 GiB fallback fits inside it.
    run(model.applyRuntimeMemoryBudget(16));
    ASSERT_TRUE(test::waitFor(start(pool, supervisor->configureProtectedFallback("CM-f", "r1"))));
    // Fixed, ascending IDs give the three workers a known order, on which the check of the
    // untouched third worker depends.
    const UUID first = *UUID::parse("00000000-0000-4000-8000-000000000001");
    const UUID second = *UUID::parse("00000000-0000-4000-8000-000000000002");
    const UUID third = *UUID::parse("00000000-0000-4000-8000-000000000003");
    auto a = std::make_shared<ScriptedRuntimeServing>(), b = std::make_shared<ScriptedRuntimeServing>(),
         c = std::make_shared<ScriptedRuntimeServing>();
    onMain([&] { model.sessionRuntimeClients.set({{first, a}, {second, b}, {third, c}}); });
    run(model.synchronizeSessionWorkerExternalMemoryHeadroom());
    for (const auto& worker : {a, b, c}) EXPECT_EQ(worker->calls(), (std::vector<std::string>{"configureExternalMemoryHeadroom 6442450944"}));

    // Configuring with no model removes the fallback, so the next headroom is 0 instead of
    // 6442450944.
    ASSERT_TRUE(test::waitFor(start(pool, supervisor->configureProtectedFallback(std::nullopt, std::nullopt))));
    b->respond = [](const ScriptedRuntimeServing::Call& call) {
        auto event = ScriptedRuntimeServing::defaultReply(call);
        // A worker has to echo the number of bytes it was given. Here 0 is sent and "1" comes
        // back, which counts as an invalid event.
        event.text = "1";
        return event;
    };
    try {
        run(model.synchronizeSessionWorkerExternalMemoryHeadroom());
        ADD_FAILURE() << "a wrong echo was accepted";
    } catch (const RuntimeClientError& error) {
        EXPECT_EQ(error.kind(), RuntimeClientError::Case::invalidEvent);
    }
    // The pass stops at the worker with the wrong echo and undoes nothing: the first already has
    // 0, and the third still has just its one earlier command.
    EXPECT_EQ(a->calls().back(), "configureExternalMemoryHeadroom 0");
    EXPECT_EQ(c->calls().size(), 1u) << "a later worker keeps its old headroom";
}

// With no supervisor there is no reservation to ask for, so the worker is told 0. The budget
// change still succeeds and is saved, although no ledger is attached to the model to confirm it.
TEST_F(WorkspaceMemoryBudgetChangeTests, WithoutSupervisorTheHeadroomIsZeroAndNothingIsVerified) {
    auto& model = makeWorkerModel(32 * GiB, false);
    auto worker = std::make_shared<ScriptedRuntimeServing>();
    onMain([&] { model.sessionRuntimeClients.set({{UUID::random(), worker}}); });
    run(model.synchronizeSessionWorkerExternalMemoryHeadroom());
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"configureExternalMemoryHeadroom 0"}));
    test::CountingDefaults defaults;
    EXPECT_FALSE(change(8, defaults, true));
    EXPECT_EQ(defaults.integer(key), 8);
}

}  // namespace
}  // namespace korvel
