/*
 * Checks the answers the workspace model derives about requests, loaded models, runtime status and
 * model choice from its per-Session maps and sets. The tests write those maps directly and then
 * read the derived views, so no real request has to run. Several tests add marks one after another
 * without removing the earlier ones, which makes the order of the checks part of what is tested.
 * Reads and writes of the model go through onMain, and saving is the one effect that needs the
 * executor to be drained afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "Application/Workspace/WorkspaceModelDefaults.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// There is no shared setup: a test calls make() when its collaborators are ready, and table tests
// call it once per row to start from an unmarked model.
class WorkspaceRequestStatusTests : public ::testing::Test, public test::WorkspaceFixture {};

// Two views answer different questions. The active set also counts pending submissions and Client
// requests, while isRequestActive leaves those two out; loading counts in both.
TEST_F(WorkspaceRequestStatusTests, ActiveSetIsWiderThanTheSessionTest) {
    auto& model = make();
    const UUID pending = UUID::random(), failed = UUID::random(), remote = UUID::random(), loading = UUID::random();
    onMain([&] {
        model.pendingSessionSubmissions.modify([&](auto& map) {
            map[pending] = PendingSessionSubmission{UUID::random(), "p", {}, "m", std::nullopt};
            // The last field holds an error text, which makes this a submission that has already
            // failed. It stays in the map but must not appear in the active set.
            map[failed] = PendingSessionSubmission{UUID::random(), "p", {}, "m", "It failed."};
        });
        model.providerRequestsBySession.modify([&](auto& map) { map[remote] = ProviderActiveRequest{UUID::random(), {}}; });
        model.loadingSessionIDs.modify([&](auto& set) { set.insert(loading); });

        EXPECT_EQ(model.activeRequestSessionIDs(), (WorkspaceModel::SessionIDSet{pending, remote, loading}));
        EXPECT_FALSE(model.isRequestActive(pending));
        EXPECT_FALSE(model.isRequestActive(remote));
        EXPECT_TRUE(model.isRequestActive(loading));
    });
}

// One Session's mark in one of the maps and sets the views read.
using Mark = std::function<void(WorkspaceModel&, const UUID&)>;

// A task that ends at once, for maps where the presence of an entry is what counts. The lambda
// captures nothing, so the coroutine does not depend on the temporary closure that created it.
WorkspaceTask idleTask(TestExecutor& executor) {
    return WorkspaceTask::start(executor, []() -> Task<void> { co_return; }());
}

TEST_F(WorkspaceRequestStatusTests, EachOfTheSevenSourcesAloneMakesASessionActive) {
    struct Row {
        const char* name;
        Mark mark;
    };
    const std::vector<Row> rows = {
        {"readiness task", [&](auto& m, auto& s) { m.modelReadinessTasksBySession.modify([&](auto& map) { map.emplace(s, idleTask(executor)); }); }},
        {"preparation", [](auto& m, auto& s) { m.requestPreparationIDsBySession.modify([&](auto& map) { map[s] = UUID::random(); }); }},
        {"generation", [](auto& m, auto& s) { m.generationRequestIDsBySession.modify([&](auto& map) { map[s] = UUID::random(); }); }},
        {"preparation stop", [](auto& m, auto& s) { m.preparationStopSessionIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"worker reset", [](auto& m, auto& s) { m.resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"stopping", [](auto& m, auto& s) { m.stoppingRequestSessionIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"loading", [](auto& m, auto& s) { m.loadingSessionIDs.modify([&](auto& set) { set.insert(s); }); }},
    };
    for (const Row& row : rows) {
        // A new model per row keeps the marks of earlier rows out, so a pass shows that this one
        // source is enough by itself.
        auto& model = make();
        const UUID session = UUID::random(), other = UUID::random();
        onMain([&] {
            row.mark(model, session);
            EXPECT_TRUE(model.isRequestActive(session)) << row.name;
            EXPECT_FALSE(model.isRequestActive(other)) << row.name;
            EXPECT_EQ(model.activeRequestSessionIDs(), WorkspaceModel::SessionIDSet{session}) << row.name;
            // A Session's own request must not count as one elsewhere. Asked for the active
            // Session the answer is no; asked for the unmarked one it is yes, since the active
            // Session is then the other one.
            EXPECT_FALSE(model.hasActiveRequestInAnotherSessionThan(session)) << row.name;
            EXPECT_TRUE(model.hasActiveRequestInAnotherSessionThan(other)) << row.name;
        });
    }
}

// The marks pile up, so each new one has to outrank those already present. From strongest to
// weakest the order is worker reset, generation, queue record, preparation ID, readiness task, and
// idle when there is none.
TEST_F(WorkspaceRequestStatusTests, ThePhaseTakesTheFirstMatchingRule) {
    auto& model = make();
    const UUID session = UUID::random();
    LocalRequestQueueRecord record;
    record.requestID = UUID::random();
    record.sessionID = session;
    record.modelID = "CM-a";
    record.position = 2;
    using Phase = SessionRequestPhase::Case;
    onMain([&] {
        EXPECT_EQ(model.requestPhase(session).kind, Phase::idle);
        model.modelReadinessTasksBySession.modify([&](auto& map) { map.emplace(session, idleTask(executor)); });
        EXPECT_EQ(model.requestPhase(session).kind, Phase::preparingModel);
        model.requestPreparationIDsBySession.modify([&](auto& map) { map[session] = UUID::random(); });
        EXPECT_EQ(model.requestPhase(session).kind, Phase::preflighting);
        model.requestQueueRecordsBySession.modify([&](auto& map) { map[session] = record; });
        // Waiting carries the queue record along, so the whole value is compared and not just its
        // kind.
        EXPECT_EQ(model.requestPhase(session), (SessionRequestPhase{Phase::waiting, record}));
        model.generationRequestIDsBySession.modify([&](auto& map) { map[session] = UUID::random(); });
        // The queue record is still in the map here, yet the generating phase must not hand it
        // out, or a running request would still show a place in the queue.
        EXPECT_EQ(model.requestPhase(session), (SessionRequestPhase{Phase::generating, std::nullopt}));
        model.resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(session); });
        EXPECT_EQ(model.requestPhase(session).kind, Phase::releasingModel);
        // Another Session stays idle despite the five marks above, so the phase is looked up by
        // Session.
        EXPECT_EQ(model.requestPhase(UUID::random()).kind, Phase::idle);
    });
}

// The first half shows that any one of three marks makes a Session count as stopping. The second
// half shows that a hard stop is offered when the Session is in the available set, and withdrawn
// while one of three blockers is present.
TEST_F(WorkspaceRequestStatusTests, StoppingAndHardStopOffers) {
    const std::vector<std::pair<const char*, Mark>> stopping = {
        {"stopping", [](auto& m, auto& s) { m.stoppingRequestSessionIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"worker reset", [](auto& m, auto& s) { m.resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"preparation stop", [](auto& m, auto& s) { m.preparationStopSessionIDs.modify([&](auto& set) { set.insert(s); }); }},
    };
    for (const auto& row : stopping) {
        const char* name = row.first;
        const Mark& mark = row.second;
        auto& model = make();
        const UUID session = UUID::random();
        onMain([&] {
            EXPECT_FALSE(model.isStoppingRequest(session)) << name;
            mark(model, session);
            EXPECT_TRUE(model.isStoppingRequest(session)) << name;
        });
    }

    // The blockers do not remove the Session from the available set; they override it. A second
    // hard stop is therefore not offered while a forced stop, a preparation stop or a disconnect
    // is under way.
    const std::vector<std::pair<const char*, Mark>> blockers = {
        {"forced stop", [&](auto& m, auto& s) { m.forcedGenerationStopTasksBySession.modify([&](auto& map) { map.emplace(s, idleTask(executor)); }); }},
        {"preparation stop task", [&](auto& m, auto& s) { m.preparationStopTasks.modify([&](auto& map) { map.emplace(s, idleTask(executor)); }); }},
        {"disconnecting", [](auto& m, auto& s) { m.disconnectingProviderSessions.modify([&](auto& set) { set.insert(s); }); }},
    };
    for (const auto& row : blockers) {
        const char* name = row.first;
        const Mark& block = row.second;
        auto& model = make();
        const UUID session = UUID::random();
        onMain([&] {
            EXPECT_FALSE(model.canHardStopRequest(session)) << name;
            model.hardStopAvailableSessionIDs.modify([&](auto& set) { set.insert(session); });
            // Checked between the two changes so that the refusal after the block can be put down
            // to the block and not to a missing offer.
            EXPECT_TRUE(model.canHardStopRequest(session)) << name;
            block(model, session);
            EXPECT_FALSE(model.canHardStopRequest(session)) << name;
        });
    }
}

// Among several request IDs the order is Client request, generation, preparation, pending
// submission. An ID is given out just while the Session counts as active by the narrower test,
// which ignores Client requests and pending submissions.
TEST_F(WorkspaceRequestStatusTests, TheCompanionShowsTheFirstRequestOfAnActiveSession) {
    auto& model = make();
    const UUID session = UUID::random();
    const UUID client = UUID::random(), generation = UUID::random(), preparation = UUID::random(), pending = UUID::random();
    onMain([&] {
        model.providerRequestsBySession.modify([&](auto& map) { map[session] = ProviderActiveRequest{client, {}}; });
        model.pendingSessionSubmissions.modify([&](auto& map) { map[session] = PendingSessionSubmission{pending, "p", {}, "m", {}}; });
        EXPECT_EQ(model.companionActiveRequestID(session), std::nullopt) << "a Client request alone is not active";

        // Loading makes the Session active without bringing a request ID of its own, so the checks
        // that follow see the order of the other sources alone.
        model.loadingSessionIDs.modify([&](auto& set) { set.insert(session); });
        EXPECT_EQ(model.companionActiveRequestID(session), client);
        // Removing the Client request uncovers the pending submission. Preparation and then
        // generation are added on top, and each takes over from the one before.
        model.providerRequestsBySession.modify([&](auto& map) { map.erase(session); });
        EXPECT_EQ(model.companionActiveRequestID(session), pending);
        model.requestPreparationIDsBySession.modify([&](auto& map) { map[session] = preparation; });
        EXPECT_EQ(model.companionActiveRequestID(session), preparation);
        model.generationRequestIDsBySession.modify([&](auto& map) { map[session] = generation; });
        EXPECT_EQ(model.companionActiveRequestID(session), generation);
        // Putting the Client request back while the other three are present shows that it wins by
        // rank, not by being the only one or the first one added.
        model.providerRequestsBySession.modify([&](auto& map) { map[session] = ProviderActiveRequest{client, {}}; });
        EXPECT_EQ(model.companionActiveRequestID(session), client);

        // Emptying the four maps leaves the loading mark in place, so the Session is still active
        // but there is no ID to return.
        model.pendingSessionSubmissions.set({});
        model.generationRequestIDsBySession.set({});
        model.requestPreparationIDsBySession.set({});
        model.providerRequestsBySession.set({});
        EXPECT_EQ(model.companionActiveRequestID(session), std::nullopt) << "loading with nothing to show";
    });
}

TEST_F(WorkspaceRequestStatusTests, LoadedModelsAndProgressArePerSession) {
    auto& model = make();
    const UUID session = UUID::random(), other = UUID::random();
    onMain([&] {
        EXPECT_FALSE(model.isModelLoaded("CM-a", session));
        // The mark belongs to the pair of model and Session. The checks below vary one half at a
        // time: the same model in another Session, then another model in the same Session.
        model.markModelLoaded("CM-a", session);
        EXPECT_TRUE(model.isModelLoaded("CM-a", session));
        EXPECT_FALSE(model.isModelLoaded("CM-a", other));
        EXPECT_FALSE(model.isModelLoaded("CM-b", session));
        EXPECT_EQ(model.requestProgress(session), std::nullopt);
        RuntimeRequestProgress progress;
        model.requestProgressBySession.modify([&](auto& map) { map[session] = progress; });
        EXPECT_EQ(model.requestProgress(session), progress);
    });
}

// A refresh recomputes the status from loaded models and request marks, but leaves checking and
// unavailable alone, since request activity does not settle those two.
TEST_F(WorkspaceRequestStatusTests, RefreshFollowsRequestsButKeepsOwnedStatuses) {
    auto& model = make();
    const UUID session = UUID::random();
    onMain([&] {
        model.refreshRequestRuntimeStatus();
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::checking);
        model.runtimeStatus.set(RuntimeStatus::unavailable);
        model.refreshRequestRuntimeStatus();
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::unavailable);

        // Ready is not kept for its own sake. With no model loaded the refresh lowers it to
        // available, and after a model is marked as loaded it returns to ready.
        model.runtimeStatus.set(RuntimeStatus::ready);
        model.refreshRequestRuntimeStatus();
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::available);
        model.markModelLoaded("CM-a", session);
        model.refreshRequestRuntimeStatus();
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::ready);
        // From here the marks add up and each outranks the last: a preparation gives preflighting,
        // a queue record gives waiting, and a generation gives generating even though the other
        // two are still there.
        model.requestPreparationIDsBySession.modify([&](auto& map) { map[session] = UUID::random(); });
        model.refreshRequestRuntimeStatus();
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::preflighting);
        model.requestQueueRecordsBySession.modify([&](auto& map) { map[session] = LocalRequestQueueRecord{}; });
        model.refreshRequestRuntimeStatus();
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::waiting);
        model.generationRequestIDsBySession.modify([&](auto& map) { map[session] = UUID::random(); });
        model.refreshRequestRuntimeStatus();
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::generating);
    });
}

TEST_F(WorkspaceRequestStatusTests, SessionStatusNeedsWorkersAndAnEntry) {
    const UUID session = UUID::random();
    auto c = collaborators();
    // With this shared client the model reports no Session workers, which is the case where
    // per-Session statuses have no meaning.
    c.runtimeClient = WorkspaceModelDefaults::sharedRuntimeClient();
    auto& single = make(std::move(c));
    onMain([&] {
        EXPECT_FALSE(single.hasSessionWorkers());
        single.runtimeStatusesBySession.modify([&](auto& map) { map[session] = RuntimeStatus::ready; });
        // The entry says ready but is ignored, because without Session workers there is no
        // separate worker for it to describe.
        EXPECT_EQ(single.runtimeStatusFor(session), RuntimeStatus::checking);
    });
    auto& workers = make();
    onMain([&] {
        workers.runtimeStatusesBySession.modify([&](auto& map) { map[session] = RuntimeStatus::ready; });
        EXPECT_EQ(workers.runtimeStatusFor(session), RuntimeStatus::ready);
        // With workers in use, an entry is still needed: a Session without one, and no Session at
        // all, both get checking and not the other Session's ready.
        EXPECT_EQ(workers.runtimeStatusFor(UUID::random()), RuntimeStatus::checking);
        EXPECT_EQ(workers.runtimeStatusFor(std::nullopt), RuntimeStatus::checking);
    });
}

// A model leaves the loaded set when its last holder lets go. Holders are the Sessions that marked
// it and the protected fallback, so CM-b, marked by a and b, outlives the unload for a.
TEST_F(WorkspaceRequestStatusTests, UnloadingKeepsModelsOtherSessionsOrTheFallbackHold) {
    auto& model = make();
    const UUID a = UUID::random(), b = UUID::random(), c = UUID::random();
    onMain([&] {
        model.markModelLoaded("CM-b", a);
        model.markModelLoaded("CM-b", b);
        model.markModelLoaded("CM-c", c);
        // The single loaded model is the one marked last, here CM-c. When that one is unloaded
        // below, the value moves to the remaining CM-b.
        EXPECT_EQ(model.loadedModelID(), "CM-c");
        model.markModelUnloaded("CM-b", a);
        EXPECT_TRUE(model.loadedModelIDs().contains("CM-b"));
        model.markModelUnloaded("CM-c", c);
        EXPECT_EQ(model.loadedModelIDs(), (std::set<std::string>{"CM-b"}));
        EXPECT_EQ(model.loadedModelID(), "CM-b");

        // Session b is the last Session holding CM-b, but the fallback names the same model, so
        // the unload must leave it in the set.
        model.protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-b"));
        model.markModelUnloaded("CM-b", b);
        EXPECT_TRUE(model.loadedModelIDs().contains("CM-b"));
        model.protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
        // The mark is set again so that the next unload has a Session to release, this time with
        // no fallback holding the model. Both the set and the single value then become empty.
        model.markModelLoaded("CM-b", b);
        model.markModelUnloaded("CM-b", b);
        EXPECT_TRUE(model.loadedModelIDs().empty());
        EXPECT_EQ(model.loadedModelID(), std::nullopt);
    });
}

TEST_F(WorkspaceRequestStatusTests, SelectedInstalledModelNeedsAnExactInstalledLocalChoice) {
    localModels->addInstalled("CM-a", "rev-1");
    auto& model = make();
    struct Row {
        const char* name;
        std::function<void(KORVELSession&)> edit;
        bool found;
    };
    // A match needs the installed ID, the same revision and no Client target. The rows spoil one
    // of these at a time; a missing revision counts as a mismatch and does not mean any revision.
    const std::vector<Row> rows = {
        {"exact", [](auto&) {}, true},
        {"Client target", [](auto& s) { s.providerTarget = KORVELProviderTarget{UUID::random(), "m", std::nullopt}; }, false},
        {"other revision", [](auto& s) { s.selectedModelRevision = "rev-2"; }, false},
        {"no revision", [](auto& s) { s.selectedModelRevision.reset(); }, false},
        {"unknown model", [](auto& s) { s.selectedModelID = "CM-x"; }, false},
    };
    for (const auto& row : rows) {
        KORVELSession session = sampleSession("S", Date{1});
        session.selectedModelID = "CM-a";
        session.selectedModelRevision = "rev-1";
        row.edit(session);
        onMain([&] {
            model.sessions.set({session});
            EXPECT_EQ(model.selectedInstalledModel(session.id).has_value(), row.found) << row.name;
        });
    }
    localModels->disabled.insert("CM-a");
    onMain([&] { EXPECT_FALSE(model.selectedInstalledModel(model.sessions().front().id).has_value()); });
}

// Choosing a local model must also remove the Client target, since a Session that still has one
// finds no installed model even when ID and revision match.
TEST_F(WorkspaceRequestStatusTests, AssigningAModelDropsTheClientTargetAndSaves) {
    const CuratedModel chosen = localModels->addInstalled("CM-a", "rev-1");
    KORVELSession session = sampleSession("S", Date{1});
    session.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
    auto& model = make();
    onMain([&] {
        model.sessions.set({session});
        model.assignSelectedModel(chosen, session.id);
        const auto assigned = *model.session(session.id);
        EXPECT_EQ(assigned.selectedModelID, "CM-a");
        EXPECT_EQ(assigned.selectedModelRevision, "rev-1");
        EXPECT_FALSE(assigned.providerTarget.has_value());
        EXPECT_EQ(assigned.updatedAt, clock);
        EXPECT_TRUE(model.selectedInstalledModel(session.id).has_value());
        // An unknown Session is ignored. The check below depends on this: one save for the known
        // Session, and none for this random ID.
        model.assignSelectedModel(chosen, UUID::random());
    });
    // The save runs later on the executor, so the calls are complete only after the queue is
    // drained.
    executor.runUntilIdle();
    EXPECT_EQ(repository->calls(), (std::vector<std::string>{"save session " + session.id.uuidString()}));
}

// An enabled and implemented record is not enough while no build profile is set. With the profile
// in place the same record turns the feature on.
TEST_F(WorkspaceRequestStatusTests, FeaturesNeedCatalogueAndProfile) {
    auto& model = make();
    onMain([&] {
        FeatureCatalogue catalogue;
        FeatureRecord record;
        record.id = FeatureID::sessionCreate;
        record.enabled = true;
        record.availability = FeatureRecord::Availability::implemented;
        catalogue.features = {record};
        model.featureCatalogue.set(catalogue);
        EXPECT_FALSE(model.featureEnabled(FeatureID::sessionCreate, {}));
        model.buildProfile.set(TessaryDevelopmentBuildProfile{});
        EXPECT_TRUE(model.featureEnabled(FeatureID::sessionCreate, {}));
        // The catalogue holds one record, for sessionCreate, so localInference has none and stays
        // off even with the profile set.
        EXPECT_FALSE(model.featureEnabled(FeatureID::localInference, {"mlx"}));
    });
}

}  // namespace
}  // namespace korvel
