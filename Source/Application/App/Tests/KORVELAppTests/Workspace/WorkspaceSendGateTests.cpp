/*
 * Checks when a workspace lets a Session send a request, and when it counts as idle enough for its
 * persistence to shut down. Most tests walk a table of rules: the fixture builds a workspace in
 * which the gate is open, the test confirms that, one row changes a single piece of state, and the
 * gate must then be closed. Rows change either the model or the doubles behind it, so both are
 * rebuilt between rows. Reads and edits of the model run inside onMain.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// A loaded workspace where a Local Session and a Client Session may both send.
class WorkspaceSendGateTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    void SetUp() override { reset(); }

    // A fresh model and doubles in the state above.
    void reset() {
        // The doubles are replaced along with the model because some rows change them, for example
        // by clearing the installed models. Keeping them would carry one row's break into the
        // next.
        localModels = std::make_shared<test::FakeLocalModels>();
        providers = std::make_shared<test::FakeProviders>();
        privateMode = std::make_shared<test::FakePrivateMode>();
        localModels->addInstalled("CM-local", "rev-1");
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.enabled = true;
        // One choice is off and one is on, so a test can point a Session at "gpt-off" and break
        // nothing but the model choice.
        connection.models = {{"gpt-off", false}, {"gpt-on", true}};
        providers->connections[connection.id] = connection;

        local = sampleSession("Local", Date{1});
        local.selectedModelID = "CM-local";
        local.selectedModelRevision = "rev-1";
        client = sampleSession("Client", Date{2});
        // The target repeats the connection's current version. Giving the connection a new version
        // later makes the two differ, which must stop the Session from sending.
        client.providerTarget = KORVELProviderTarget{connection.id, "gpt-on", connection.version};
        other = sampleSession("Other", Date{3});
        other.selectedModelID = "CM-local";
        other.selectedModelRevision = "rev-1";

        auto& m = makeLoaded();
        onMain([&] {
            FeatureCatalogue catalogue;
            // Local and Client sending depend on separate features, and both are present here. The
            // Client table swaps in an empty catalogue to take its feature away.
            catalogue.features = {test::implementedFeature(FeatureID::localInference, {"mlx"}),
                                  test::implementedFeature(FeatureID::providerOpenAICompatible)};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.runtimeStatus.set(RuntimeStatus::available);
            m.sessions.set({local, client, other});
        });
    }

    // Takes an optional so that a test can also ask the question with no Session at all.
    bool canSend(const std::optional<UUID>& id) {
        return onMain([&] { return model->canSend(id); });
    }
    void change(const std::function<void(WorkspaceModel&)>& edit) {
        onMain([&] { edit(*model); });
    }
    void editSession(const UUID& id, const std::function<void(KORVELSession&)>& edit) {
        change([&](auto& m) {
            m.sessions.modify([&](auto& list) {
                for (auto& s : list) {
                    if (s.id == id) edit(s);
                }
            });
        });
    }

    ProviderConnection connection;
    // Each reset assigns these anew, so read their ids after it, as the rule loops do, and do not
    // keep an id from before.
    KORVELSession local, client, other;
};

// The tables are built without access to the fixture's members, so a row receives all it needs as
// arguments: the model, the Session whose gate is asked, a bystander Session, and the fixture for
// its doubles. This lets one shared row serve both the Local and the Client test.
struct Rule {
    const char* name;
    std::function<void(WorkspaceModel&, const UUID& session, const UUID& other, test::WorkspaceFixture&)> breakIt;
};

// Gives the task maps an entry with no work behind it, so a rule that uses it rests on the entry
// being present. The lambda must stay free of captures: it is a temporary, and a coroutine that
// resumed later would read captures that are already destroyed.
WorkspaceTask finishedTask(TestExecutor& executor) {
    return WorkspaceTask::start(executor, []() -> Task<void> { co_return; }());
}

// Rules both rule sets share, each row breaking one of them alone.
const std::vector<Rule> sharedRules = {
    {"store not loaded successfully", [](auto& m, auto&, auto&, auto&) { m.didLoadSessionStoreSuccessfully.set(false); }},
    {"quick test", [](auto& m, auto&, auto&, auto&) { m.isSetupModelQuickTestInProgress.set(true); }},
    {"request in another Session",
     [](auto& m, auto&, auto& other, auto&) { m.loadingSessionIDs.modify([&](auto& s) { s.insert(other); }); }},
    {"Client request in another Session",
     [](auto& m, auto&, auto& other, auto&) {
         // The request belongs to the bystander, so a refusal shows that the block reaches across
         // Sessions.
         m.providerRequestsBySession.modify([&](auto& map) { map[other] = ProviderActiveRequest{UUID::random(), {}}; });
     }},
    {"unsent submission in another Session",
     [](auto& m, auto&, auto& other, auto&) {
         // Nothing has been sent yet here. The waiting submission alone must be enough to close
         // the gate for the asked Session.
         m.pendingSessionSubmissions.modify([&](auto& map) { map[other] = PendingSessionSubmission{UUID::random(), "hi", {}, "CM-local", {}}; });
     }},
    {"factory reset", [](auto& m, auto&, auto&, auto&) { m.isFactoryResetInProgress.set(true); }},
    {"quit requested", [](auto& m, auto&, auto&, auto&) { m.isPersistenceShutdownRequested.set(true); }},
    {"data maintenance", [](auto& m, auto&, auto&, auto&) { m.isDataMaintenanceInProgress.set(true); }},
    {"exclusive change", [](auto& m, auto& s, auto&, auto&) { m.exclusiveSessionMutations.modify([&](auto& set) { set.insert(s); }); }},
    {"own request active",
     [](auto& m, auto& s, auto&, auto& f) {
         // The entry is filed under the asked Session itself, unlike the three rows above that use
         // the bystander.
         m.modelReadinessTasksBySession.modify([&](auto& map) { map.insert_or_assign(s, finishedTask(f.executor)); });
     }},
    {"archived",
     [](auto& m, auto& s, auto&, auto&) {
         m.sessions.modify([&](auto& list) {
             // The "or" keeps the flag of the other Sessions as it was, so only the asked Session
             // changes.
             for (auto& session : list) session.isArchived = session.isArchived || session.id == s;
         });
     }},
};

TEST_F(WorkspaceSendGateTests, LocalRulesRefuseEachFailingConditionAlone) {
    // Works on a copy, because the Client test extends the same shared rows with different ones.
    std::vector<Rule> rules = sharedRules;
    rules.insert(rules.end(), {
        {"feature catalogue absent", [](auto& m, auto&, auto&, auto&) { m.featureCatalogue.set(std::nullopt); }},
        {"build profile absent", [](auto& m, auto&, auto&, auto&) { m.buildProfile.set(std::nullopt); }},
        {"runtime checking", [](auto& m, auto&, auto&, auto&) { m.runtimeStatus.set(RuntimeStatus::checking); }},
        {"runtime unavailable", [](auto& m, auto&, auto&, auto&) { m.runtimeStatus.set(RuntimeStatus::unavailable); }},
        {"Session worker unavailable",
         [](auto& m, auto& s, auto&, auto&) { m.runtimeStatusesBySession.modify([&](auto& map) { map[s] = RuntimeStatus::unavailable; }); }},
        {"idle release running", [](auto& m, auto&, auto&, auto&) { m.idleWorkerReleaseCount.set(1); }},
        {"restoration pending", [](auto& m, auto&, auto&, auto&) { m.runtimeNeedsRestorationAfterIdleCleanup.set(true); }},
        {"worker resetting",
         [](auto& m, auto& s, auto&, auto&) { m.resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"model disabled", [](auto&, auto&, auto&, auto& f) { f.localModels->disabled.insert("CM-local"); }},
        {"model not installed", [](auto&, auto&, auto&, auto& f) { f.localModels->installed.clear(); }},
    });
    for (const auto& rule : rules) {
        reset();
        // Proves the gate was open just before the break, so the refusal below can only come from
        // this row. ASSERT stops the test here, as later rows would prove nothing from a bad
        // start.
        ASSERT_TRUE(canSend(local.id)) << rule.name;
        // The test object is itself the WorkspaceFixture, so passing it on lets rows reach
        // localModels, providers and privateMode.
        change([&](auto& m) { rule.breakIt(m, local.id, other.id, *this); });
        EXPECT_FALSE(canSend(local.id)) << rule.name;
    }
}

TEST_F(WorkspaceSendGateTests, ClientRulesRefuseEachFailingConditionAlone) {
    std::vector<Rule> rules = sharedRules;
    // Rows that use begin() rely on reset having stored exactly one connection. The empty
    // catalogue here differs from the Local table's absent one: the catalogue exists but lists no
    // feature.
    rules.insert(rules.end(), {
        {"Private Mode on", [](auto&, auto&, auto&, auto& f) { f.privateMode->enabled = true; }},
        {"feature off", [](auto& m, auto&, auto&, auto&) { m.featureCatalogue.set(FeatureCatalogue{}); }},
        {"connection unknown", [](auto&, auto&, auto&, auto& f) { f.providers->connections.clear(); }},
        {"connection disabled", [](auto&, auto&, auto&, auto& f) { f.providers->connections.begin()->second.enabled = false; }},
        {"connection saved again",
         [](auto&, auto&, auto&, auto& f) { f.providers->connections.begin()->second.version = UUID::random(); }},
        {"model choice disabled",
         [](auto& m, auto& s, auto&, auto&) {
             m.sessions.modify([&](auto& list) {
                 for (auto& session : list) {
                     // Connection id and version still match, so the refusal comes from "gpt-off"
                     // being listed as disabled.
                     if (session.id == s) session.providerTarget->modelID = "gpt-off";
                 }
             });
         }},
        {"target without version",
         [](auto& m, auto& s, auto&, auto&) {
             m.sessions.modify([&](auto& list) {
                 for (auto& session : list) {
                     // Empties the optional version while the connection and the model choice stay
                     // valid. A missing version must not count as a match.
                     if (session.id == s) session.providerTarget->configurationVersion.reset();
                 }
             });
         }},
    });
    for (const auto& rule : rules) {
        reset();
        ASSERT_TRUE(canSend(client.id)) << rule.name;
        change([&](auto& m) { rule.breakIt(m, client.id, other.id, *this); });
        EXPECT_FALSE(canSend(client.id)) << rule.name;
    }
}

// The workspace is otherwise ready for both kinds of Session, so the refusals come from the
// missing id and from an id that no Session has.
TEST_F(WorkspaceSendGateTests, LocalRulesApplyWithoutAKnownSession) {
    EXPECT_FALSE(canSend(std::nullopt));
    EXPECT_FALSE(canSend(UUID::random()));
}

TEST_F(WorkspaceSendGateTests, ALocalRequestInOneSessionBlocksEveryOther) {
    // The request sits in the bystander, yet both the Local and the Client Session must wait for
    // it.
    change([&](auto& m) { m.generationRequestIDsBySession.modify([&](auto& map) { map[other.id] = UUID::random(); }); });
    EXPECT_FALSE(canSend(local.id));
    EXPECT_FALSE(canSend(client.id));
}

TEST_F(WorkspaceSendGateTests, AnUncheckedRuntimeBlocksOnlyLocalSessions) {
    for (RuntimeStatus status : {RuntimeStatus::checking, RuntimeStatus::unavailable}) {
        // No reset is needed between rounds, since each one overwrites the status. The second loop
        // also shows that the refusal ends once the status changes.
        change([&](auto& m) { m.runtimeStatus.set(status); });
        EXPECT_FALSE(canSend(local.id));
        EXPECT_TRUE(canSend(client.id));
    }
    // Every other status lets Local requests through.
    for (RuntimeStatus status : {RuntimeStatus::available, RuntimeStatus::loading, RuntimeStatus::ready,
                                 RuntimeStatus::preflighting, RuntimeStatus::waiting, RuntimeStatus::generating}) {
        change([&](auto& m) { m.runtimeStatus.set(status); });
        EXPECT_TRUE(canSend(local.id));
    }
}

// Asks a different question from the send gate, with its own list of conditions. Some concern work
// that a quit would interrupt, such as a download or model management, and each must count on its
// own.
TEST_F(WorkspaceSendGateTests, ShutdownIdleChecksEachCondition) {
    const std::vector<Rule> rules = {
        {"not loaded", [](auto& m, auto&, auto&, auto&) { m.isSessionStoreLoaded.set(false); }},
        {"quick test", [](auto& m, auto&, auto&, auto&) { m.isSetupModelQuickTestInProgress.set(true); }},
        {"active request", [](auto& m, auto& s, auto&, auto&) { m.stoppingRequestSessionIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"factory reset", [](auto& m, auto&, auto&, auto&) { m.isFactoryResetInProgress.set(true); }},
        {"maintenance", [](auto& m, auto&, auto&, auto&) { m.isDataMaintenanceInProgress.set(true); }},
        {"model management", [](auto& m, auto&, auto&, auto&) { m.activeModelManagementOperations.set(1); }},
        {"loading", [](auto& m, auto& s, auto&, auto&) { m.loadingSessionIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"worker resetting", [](auto& m, auto& s, auto&, auto&) { m.resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(s); }); }},
        {"fallback configuring", [](auto& m, auto&, auto&, auto&) { m.protectedFallbackStatus.set(ProtectedFallbackStatus::configuring()); }},
        {"runtime recovery",
         [](auto& m, auto& s, auto&, auto& f) {
             // The entry in the map is what counts as recovery, even though its coroutine returns
             // at once.
             m.runtimeRecoveryTasksBySession.modify([&](auto& map) { map.insert_or_assign(s, finishedTask(f.executor)); });
         }},
        {"download", [](auto&, auto&, auto&, auto& f) { f.localModels->activeDownload = CuratedModel{}; }},
    };
    for (const auto& rule : rules) {
        reset();
        // The same open-then-closed check as for sending, here on the workspace as a whole; the
        // Session ids only tell rows where to put their entries.
        ASSERT_TRUE(onMain([&] { return model->isPersistenceShutdownIdle(); })) << rule.name;
        change([&](auto& m) { rule.breakIt(m, local.id, other.id, *this); });
        EXPECT_FALSE(onMain([&] { return model->isPersistenceShutdownIdle(); })) << rule.name;
    }
}

}  // namespace
}  // namespace korvel
