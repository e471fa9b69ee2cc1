/*
 * Checks how the engine keeps its warm models: which one a request resolves to, which are evicted
 * and in what order, and what unloading, retention and cancellation change. Each test builds its
 * own harness and places ready-made WarmModel values instead of loading any. It then calls the
 * operations under test and reads the result back through stateForTesting or the engine's identity
 * queries. Where memory reclaims matter, the allocator log is created after the models are placed
 * and then compared in full, so it has to hold exactly what the operation causes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "EngineTestSupport.h"
#include "KORVELPlatform/Async/OneShot.h"

namespace korvel::runtime::test {
namespace {

using Case = EngineError::Case;
using Identity = std::optional<WarmIdentity>;

// Runs every rule through two calls that must agree: where resolveWarmModel throws, loadedIdentity
// gives nothing, and where it succeeds, loadedIdentity names the selected model.
TEST(MLXRuntimeEngineLifecycle, IdentityRules) {
    // A row expects either an error or a selected model. With an error set, the selected field is
    // not read.
    struct Row {
        std::vector<std::string> warm;  // model IDs warm at "r1"
        std::optional<std::string> modelID;
        std::optional<std::string> revision;
        std::optional<Case> error;
        std::string_view selected;
    };
    // A model ID may be left out only when exactly one model is warm and no revision is given. A
    // revision alone is refused even if the single warm model has it, and with "A" and "B" warm an
    // ID is required.
    const Row rows[] = {
        {{}, std::nullopt, std::nullopt, Case::modelNotLoaded, ""},
        {{}, "A", std::nullopt, Case::modelNotLoaded, ""},
        {{"A", "B"}, std::nullopt, std::nullopt, Case::modelIdentityRequired, ""},
        {{"A"}, std::nullopt, "r1", Case::modelIdentityRequired, ""},
        {{"A"}, "A", "r2", Case::revisionMismatch, ""},
        {{"A"}, "B", std::nullopt, Case::modelNotLoaded, ""},
        {{"A"}, std::nullopt, std::nullopt, std::nullopt, "A"},
        {{"A", "B"}, "B", std::nullopt, std::nullopt, "B"},
        {{"A", "B"}, "A", "r1", std::nullopt, "A"},
    };
    for (const Row& row : rows) {
        // Warm models stay in an engine once placed, so each row needs a fresh one.
        EngineHarness harness;
        for (const std::string& modelID : row.warm) harness.await(harness.engine.placeWarmModelForTesting(modelID, warmModel("r1")));
        const std::string label = std::to_string(row.warm.size()) + " warm, " + row.modelID.value_or("-") + "@" +
                                  row.revision.value_or("-");

        const Identity identity = harness.await(harness.engine.loadedIdentity(row.modelID, row.revision));
        const auto error = harness.awaitError<EngineError>(harness.engine.resolveWarmModel(row.modelID, row.revision));
        if (row.error) {
            ASSERT_TRUE(error) << label;
            EXPECT_EQ(*error, EngineError(*row.error)) << label;
            EXPECT_FALSE(identity) << label;
        } else {
            EXPECT_FALSE(error) << label;
            EXPECT_EQ(identity, (WarmIdentity{std::string(row.selected), "r1"})) << label;
        }
    }
}

// Walks one engine from no warm model to one and then two, checking the text a user would read at
// each step. The steps build on each other, so their order matters.
TEST(MLXRuntimeEngineLifecycle, IdentityTextsAreTheUsersOwn) {
    EngineHarness harness;
    EXPECT_EQ(harness.awaitError<EngineError>(harness.engine.resolveWarmModel(std::nullopt, std::nullopt))->description(),
              "No model is loaded.");
    EXPECT_FALSE(harness.await(harness.engine.loadedIdentity()));
    harness.await(harness.engine.placeWarmModelForTesting("A", warmModel("r1")));
    // With a single warm model, the call without arguments finds it. Once "B" joins it, the same
    // request becomes ambiguous.
    EXPECT_EQ(harness.await(harness.engine.loadedIdentity()), (WarmIdentity{"A", "r1"}));
    harness.await(harness.engine.placeWarmModelForTesting("B", warmModel("r1")));
    EXPECT_EQ(harness.awaitError<EngineError>(harness.engine.resolveWarmModel(std::nullopt, std::nullopt))->description(),
              "An exact model identity is required because more than one model is warm.");
    EXPECT_EQ(harness.awaitError<EngineError>(harness.engine.resolveWarmModel("A", "r2"))->description(),
              "The installed model revision does not match the approved revision.");
    EXPECT_EQ(harness.await(harness.engine.warmIdentities()),
              (std::vector<WarmIdentity>{{"A", "r1"}, {"B", "r1"}}));
}

// The use counter advances only for a warm model: marking the absent "B" leaves it at 0, and
// marking "A" twice takes it to 2, which is also the stamp "A" then carries.
TEST(MLXRuntimeEngineLifecycle, MarkUsedStampsOnlyWarmModels) {
    EngineHarness harness;
    harness.await(harness.engine.placeWarmModelForTesting("A", warmModel("r1")));
    harness.await(harness.engine.markUsed("B"));
    EXPECT_EQ(harness.await(harness.engine.stateForTesting()).useOrdinal, 0U);
    harness.await(harness.engine.markUsed("A"));
    harness.await(harness.engine.markUsed("A"));
    const auto state = harness.await(harness.engine.stateForTesting());
    EXPECT_EQ(state.useOrdinal, 2U);
    EXPECT_EQ(state.warmModels.at("A").lastUsedOrdinal, 2U);
}

// Warm: A (used 5), Kept (1, kept in memory), C and B (both used 3), Fallback (2), Busy (0,
// generating).
void placeEvictionScene(EngineHarness& harness) {
    auto& engine = harness.engine;
    harness.await(engine.placeWarmModelForTesting("A", warmModel("r1", 5)));
    WarmModel kept = warmModel("r1", 1);
    // Its ordinal of 1 makes this the oldest idle model, so it would be the first to go if it were
    // not marked to be kept.
    kept.keepInMemory = true;
    harness.await(engine.placeWarmModelForTesting("Kept", kept));
    // "C" is placed before "B" with the same ordinal, so the expected order B, C cannot come from
    // the order of placement.
    harness.await(engine.placeWarmModelForTesting("C", warmModel("r1", 3)));
    harness.await(engine.placeWarmModelForTesting("B", warmModel("r1", 3)));
    harness.await(engine.placeWarmModelForTesting("Fallback", warmModel("r1", 2)));
    // Has the lowest ordinal of all, so nothing but its running generation can explain why it
    // survives.
    harness.await(engine.placeWarmModelForTesting("Busy", generating(warmModel("r1", 0), UUID::random())));
}

// Keeps the order of the identities, which the eviction test relies on.
std::vector<std::string> ids(const std::vector<WarmIdentity>& identities) {
    std::vector<std::string> result;
    for (const WarmIdentity& identity : identities) result.push_back(identity.modelID);
    return result;
}

// Eviction goes from the least recently used upwards, with ties broken by model ID. At high
// pressure that gives B (3), C (3), A (5), passing over the kept model and the protected fallback.
// From critical on, these two lose their protection and go first, with ordinals 1 and 2.
TEST(MLXRuntimeEngineLifecycle, EvictionUnderPressure) {
    struct Row {
        LocalMemoryPressure pressure;
        std::optional<std::string> fallbackRevision;
        std::vector<std::string> evicted;
    };
    // The lists are in eviction order, and "Busy" is in none of them, since a generating model is
    // spared at every pressure level.
    const Row rows[] = {
        {LocalMemoryPressure::normal, "r1", {}},
        {LocalMemoryPressure::elevated, "r1", {}},
        {LocalMemoryPressure::high, "r1", {"B", "C", "A"}},
        // A fallback identity without a revision protects nothing, nor one of another revision.
        {LocalMemoryPressure::high, std::nullopt, {"Fallback", "B", "C", "A"}},
        {LocalMemoryPressure::high, "r2", {"Fallback", "B", "C", "A"}},
        {LocalMemoryPressure::critical, "r1", {"Kept", "Fallback", "B", "C", "A"}},
        {LocalMemoryPressure::emergency, "r1", {"Kept", "Fallback", "B", "C", "A"}},
    };
    for (const Row& row : rows) {
        EngineHarness harness;
        placeEvictionScene(harness);
        // Must be set before the eviction call. The revision decides whether it protects anything,
        // because the placed model is at "r1".
        harness.await(harness.engine.configureProtectedFallback("Fallback", row.fallbackRevision));
        AllocatorLog log;

        const std::vector<WarmIdentity> evicted = harness.await(harness.engine.unloadEligibleIdleModels(row.pressure));

        const std::string label = std::to_string(static_cast<int>(row.pressure)) + " " + row.fallbackRevision.value_or("-");
        EXPECT_EQ(ids(evicted), row.evicted) << label;
        for (const WarmIdentity& identity : evicted) EXPECT_EQ(identity.revision, "r1");
        const auto state = harness.await(harness.engine.stateForTesting());
        // Six models were placed. At high pressure with fallback "r1", three are evicted and 6 - 3
        // = 3 remain: the kept one, the fallback and the busy one.
        EXPECT_EQ(state.warmModels.size(), 6 - row.evicted.size()) << label;
        EXPECT_TRUE(state.warmModels.contains("Busy")) << label;
        for (const std::string& modelID : row.evicted) EXPECT_FALSE(state.warmModels.contains(modelID)) << label;
        // Memory is reclaimed once for the whole pass, not once per model, and not at all when
        // nothing was evicted.
        EXPECT_EQ(log.reclaimReasons(),
                  row.evicted.empty() ? std::vector<std::string>{} : std::vector<std::string>{"pressureEviction"})
            << label;
    }
}

// The refusals come first and must change nothing: no log line is written and both models stay
// warm. Only then is the idle model unloaded.
TEST(MLXRuntimeEngineLifecycle, UnloadDropsOnlyAnIdleModelOfItsRevision) {
    EngineHarness harness;
    const UUID request = UUID::random();
    harness.await(harness.engine.placeWarmModelForTesting("A", warmModel("r1")));
    harness.await(harness.engine.placeWarmModelForTesting("Busy", generating(warmModel("r1"), request)));
    AllocatorLog log;

    // Unloading a model that is not warm is no error; it simply gives no ID back.
    EXPECT_EQ(harness.await(harness.engine.unload("Cold", "r1")), std::nullopt);
    EXPECT_EQ(harness.awaitError<EngineError>(harness.engine.unload("A", "r2")), EngineError(Case::revisionMismatch));
    const auto busy = harness.awaitError<EngineError>(harness.engine.unload("Busy", "r1"));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->description(), "The selected model is already serving a generation request.");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(harness.await(harness.engine.warmIdentities()).size(), 2U);

    // Right revision and idle, so the call returns the model's ID and causes one reclaim. "Busy"
    // is left as it was.
    EXPECT_EQ(harness.await(harness.engine.unload("A", "r1")), "A");
    EXPECT_EQ(log.reclaimReasons(), std::vector<std::string>{"modelUnloaded"});
    EXPECT_EQ(ids(harness.await(harness.engine.warmIdentities())), std::vector<std::string>{"Busy"});
}

// Unlike unload, which passes quietly over a model that is not warm, setting retention for one is
// an error.
TEST(MLXRuntimeEngineLifecycle, RetentionNeedsTheWarmRevision) {
    EngineHarness harness;
    harness.await(harness.engine.placeWarmModelForTesting("A", warmModel("r1")));
    const auto cold = harness.awaitError<EngineError>(harness.engine.configureRetention("B", "r1", true));
    ASSERT_TRUE(cold);
    EXPECT_EQ(cold->description(), "No model is loaded.");
    EXPECT_EQ(harness.awaitError<EngineError>(harness.engine.configureRetention("A", "r2", true)),
              EngineError(Case::revisionMismatch));
    // The refused call with the wrong revision must not have set the flag on the way.
    EXPECT_FALSE(harness.await(harness.engine.stateForTesting()).warmModels.at("A").keepInMemory);
    harness.await(harness.engine.configureRetention("A", "r1", true));
    EXPECT_TRUE(harness.await(harness.engine.stateForTesting()).warmModels.at("A").keepInMemory);
}

TEST(MLXRuntimeEngineLifecycle, CancelGenerationFindsOnlyARunningRequest) {
    EngineHarness harness;
    const UUID request = UUID::random();
    WarmModel model = generating(warmModel("r1"), request);
    model.flashCancellation = std::make_shared<brightarc::KORVELFlashCancellation>();
    // A second reference to the shared flag, so the test can watch it without going through the
    // engine's state.
    const auto flag = model.flashCancellation;
    harness.await(harness.engine.placeWarmModelForTesting("A", model));
    harness.await(harness.engine.placeWarmModelForTesting("Idle", warmModel("r1")));

    // An unknown request ID gives false and leaves nothing in the list of cancelled requests,
    // where no generation would come to remove it.
    EXPECT_FALSE(harness.await(harness.engine.cancelGeneration(UUID::random())));
    EXPECT_TRUE(harness.await(harness.engine.stateForTesting()).cancelledGenerationRequestIDs.empty());
    EXPECT_FALSE(flag->isCancelled());

    EXPECT_TRUE(harness.await(harness.engine.cancelGeneration(request)));
    // Cancelling twice is allowed. The second call still finds the running request and returns
    // true, and the set still holds a single ID.
    EXPECT_TRUE(harness.await(harness.engine.cancelGeneration(request)));
    const auto state = harness.await(harness.engine.stateForTesting());
    EXPECT_TRUE(state.warmModels.at("A").generationCancelled);
    // Only the model that serves the request is marked; other warm models are untouched.
    EXPECT_FALSE(state.warmModels.at("Idle").generationCancelled);
    EXPECT_EQ(state.cancelledGenerationRequestIDs, std::set<UUID>{request});
    EXPECT_TRUE(flag->isCancelled());
}

TEST(MLXRuntimeEngineLifecycle, CancelGenerationSetsTheBrightArcFlagUnderItsLock) {
    EngineHarness harness;
    const UUID request = UUID::random();
    WarmModel model = generating(warmModel("r1"), request);
    model.flashCancellation = std::make_shared<brightarc::KORVELFlashCancellation>();
    const auto flag = model.flashCancellation;
    harness.await(harness.engine.placeWarmModelForTesting("A", model));

    // Declared outside the block, because its result can be awaited only after the lock has been
    // released.
    OneShot<bool> cancelled;
    {
        std::unique_lock held(flag->lock);
        // Started on the pool and not awaited here: waiting while this thread holds the lock would
        // block both sides for good.
        cancelled = start(harness.pool, harness.engine.cancelGeneration(request));
        // The executor reads the flag under the lock, so the engine must wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The pause gives the call time to reach the lock. Had it not waited there, it would have
        // been decided by now.
        EXPECT_FALSE(cancelled.isDecided());
    }
    // The lock was released at the end of the block, so the call can now finish and set the flag.
    EXPECT_TRUE(cancelled.wait());
    EXPECT_TRUE(flag->isCancelled());
}

// Stands for a load that takes forever. It awaits a result that nothing supplies, so only a
// cancellation can end it. It reports that through the OneShot it was given and rethrows, so the
// load still ends as cancelled.
Task<WarmModel> loadUntilCancelled(OneShot<bool> cancelled) {
    try {
        const OneShot<WarmModel> neverDecided;
        co_await neverDecided;
    } catch (const CancellationError&) {
        cancelled.succeed(true);
        throw;
    }
    // Not reached in practice, but the coroutine needs a value of its result type on this path.
    co_return WarmModel{};
}

// Unlike unload, unloadAll does not spare a generating model: it cancels the generation and drops
// the model together with the idle ones.
TEST(MLXRuntimeEngineLifecycle, UnloadAllCancelsLoadsAndRunningGenerations) {
    EngineHarness harness;
    const UUID request = UUID::random();
    WarmModel busy = generating(warmModel("r1"), request);
    busy.flashCancellation = std::make_shared<brightarc::KORVELFlashCancellation>();
    const auto flag = busy.flashCancellation;
    harness.await(harness.engine.placeWarmModelForTesting("Busy", busy));
    harness.await(harness.engine.placeWarmModelForTesting("Idle", warmModel("r2")));
    OneShot<bool> loadCancelled;
    // The lambda holds a copy of the OneShot. Copies share one outcome, so the test sees the
    // signal through its own.
    harness.await(harness.engine.placeInFlightLoadForTesting("Loading", [loadCancelled] { return loadUntilCancelled(loadCancelled); }));
    // Makes sure the load is registered as in flight; otherwise the empty set checked later would
    // prove nothing.
    ASSERT_EQ(harness.await(harness.engine.stateForTesting()).inFlightLoadIDs, (std::set<std::string, std::less<>>{"Loading"}));
    AllocatorLog log;

    const std::vector<std::string> unloaded = harness.await(harness.engine.unloadAll());

    // "Loading" is not among the returned IDs, because it had not become a warm model.
    EXPECT_EQ(unloaded, (std::vector<std::string>{"Busy", "Idle"}));
    // Waits for a limited time, since the load handles its cancellation in a task of its own.
    EXPECT_EQ(loadCancelled.waitFor(std::chrono::seconds(5)), true);
    const auto state = harness.await(harness.engine.stateForTesting());
    EXPECT_TRUE(state.warmModels.empty());
    EXPECT_TRUE(state.inFlightLoadIDs.empty());
    // The request ID stays listed although its model is gone, so the cancellation remains on
    // record after the model's own flags have disappeared.
    EXPECT_EQ(state.cancelledGenerationRequestIDs, std::set<UUID>{request});
    EXPECT_TRUE(flag->isCancelled());
    // One reclaim covers all the models, with a reason different from that of a single unload.
    EXPECT_EQ(log.reclaimReasons(), std::vector<std::string>{"allModelsUnloaded"});
}

}  // namespace
}  // namespace korvel::runtime::test
