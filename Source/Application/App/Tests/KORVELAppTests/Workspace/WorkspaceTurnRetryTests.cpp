/*
 * Checks when a cancelled or failed answer may be asked for again and what a retry then sends.
 * SetUp builds a model with one Local and one Client session that can both retry; a test breaks or
 * changes something, asks canRetry, and then calls retryGeneration and looks at the banner, the
 * turns and the calls recorded by the scripted runtime and request operations. A retry works from
 * the snapshot frozen in the old turn, so most refusals come from that snapshot no longer matching
 * the current model or connection.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KORVELCore/Context/KORVELModelIdentityDisclosure.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "Providers/ProviderClientError.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::sampleTurn;
using test::ScriptedRuntimeServing;

constexpr std::string_view cannotRetryMessage =
    "KORVEL could not retry this request. Select and prepare the same Local model revision, then try again.";

FeatureRecord feature(FeatureID id, std::vector<std::string> capabilities = {}) {
    FeatureRecord record;
    record.id = std::move(id);
    record.enabled = true;
    record.availability = FeatureRecord::Availability::implemented;
    record.requiredCapabilities = std::move(capabilities);
    return record;
}

// Two Sessions of a loaded workspace in single-client mode, each ending in a failed exchange: a
// Local one on "CM-m" (r1, resident, the runtime ready and admitting every request) and a Client
// one on the connection "Work". Both may send; generation starts are scripted.
class WorkspaceTurnRetryTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    std::shared_ptr<ScriptedRuntimeServing> runtime = std::make_shared<ScriptedRuntimeServing>();
    std::shared_ptr<test::ScriptedRequestOperations> operations = std::make_shared<test::ScriptedRequestOperations>();
    CuratedModel modelM;
    ProviderConnection connection;
    KORVELSession local = sampleSession("Local", Date{1});
    KORVELSession client = sampleSession("Client", Date{2});

    // Some tests call this again for each row. Work left by the last model is run to its end
    // first, and the catalogue is emptied so that a row's change of revision does not reach the
    // next one.
    void SetUp() override {
        executor.runUntilIdle();
        localModels->catalogueValue.reset();
        modelM = localModels->addInstalled("CM-m", "r1");
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.name = "Work";
        connection.baseURL = "https://api.example.com/v1";
        connection.enabled = true;
        connection.models = {{"gpt", true, std::nullopt}};
        providers->connections[connection.id] = connection;
        providers->credentials[connection.id] = "secret";

        local.selectedModelID = "CM-m";
        local.selectedModelRevision = "r1";
        KORVELRequestSnapshot localSnapshot;
        localSnapshot.requestID = UUID::random();
        localSnapshot.modelID = "CM-m";
        localSnapshot.modelRevision = "r1";
        localSnapshot.directPrompt = "hello";
        localSnapshot.transmittedText = "earlier context\nhello";
        localSnapshot.parameters.requestedMaxOutputTokens = 64;
        appendFailedExchange(local, localSnapshot);

        client.providerTarget = KORVELProviderTarget{connection.id, "gpt", connection.version};
        // Copying keeps the prompt, the transmitted text and the token limit the same; just the
        // identity differs. The provider part comes from the model's own function, so it matches
        // the connection as it stands.
        KORVELRequestSnapshot clientSnapshot = localSnapshot;
        clientSnapshot.requestID = UUID::random();
        clientSnapshot.modelID = "gpt";
        clientSnapshot.modelRevision = "";
        clientSnapshot.provider = WorkspaceModel::expectedProviderIdentity(connection, "gpt");
        appendFailedExchange(client, clientSnapshot);

        runtime->preflightOutcome = [](const ScriptedRuntimeServing::Call&) {
            KORVELOutputBudgetResolution resolution;
            resolution.requestedMaxOutputTokens = 64;
            resolution.effectiveOutputTokens = 64;
            return RuntimePreflightOutcome::admitted(resolution);
        };
        // A started generation's stream stays open.
        runtime->stream = [](const ScriptedRuntimeServing::Call&) { return ScriptedRuntimeServing::ScriptedStream{}; };
        // Both doubles must be in place before make() builds the model. They are created once per
        // test and not in SetUp, so their recorded calls add up over the rows of a table.
        auto c = collaborators();
        c.runtimeClient = runtime;
        c.requestOperations = operations;
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue catalogue;
            catalogue.features = {feature(FeatureID::localInference, {"mlx"}), feature(FeatureID::providerOpenAICompatible)};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.runtimeStatus.set(RuntimeStatus::ready);
            // Copies go in, so a row that edits a session changes the model's list and not the
            // members `local` and `client`. Client stands at index 1, which the provider test
            // checks.
            m.sessions.set({local, client});
            m.markModelLoaded("CM-m", local.id);
        });
    }

    // Replaces the session's turns rather than adding to them, so a second SetUp does not pile up
    // exchanges. Both turns carry the same request ID and snapshot, and the failed answer comes
    // last, where canRetry and retry look for it.
    static void appendFailedExchange(KORVELSession& session, const KORVELRequestSnapshot& snapshot) {
        KORVELTurn user = sampleTurn(KORVELTurnRole::user, Date{10}, snapshot.directPrompt);
        user.requestID = snapshot.requestID;
        user.requestSnapshot = snapshot;
        KORVELTurn assistant = sampleTurn(KORVELTurnRole::assistant, Date{10}, "partial");
        assistant.requestID = snapshot.requestID;
        assistant.state = KORVELTurnState::failed;
        assistant.requestSnapshot = snapshot;
        session.turns = {user, assistant};
    }

    // Returns a copy taken on the main executor. The ID must belong to a session of the model, as
    // the result is dereferenced unchecked.
    KORVELSession current(const UUID& id) { return *onMain([&] { return model->session(id); }); }
    void edit(const UUID& id, const std::function<void(KORVELSession&)>& change) {
        onMain([&] {
            model->sessions.modify([&](auto& list) {
                for (auto& s : list) {
                    if (s.id == id) change(s);
                }
            });
        });
    }
    bool canRetry(const UUID& sessionID) {
        return onMain([&] {
            const KORVELSession session = *model->session(sessionID);
            return model->canRetry(session.turns.back(), session);
        });
    }
    // Does not ask canRetry first, so the refusal tests reach the check inside retryGeneration
    // itself. Running to idle lets the steps it queued finish before a test looks at the outcome.
    void retry(const UUID& sessionID) {
        const KORVELSession session = current(sessionID);
        onMain([&] { model->retryGeneration(session.turns.back().requestID, sessionID); });
        executor.runUntilIdle();
    }
    std::optional<std::string> banner() { return onMain([&] { return model->errorMessage(); }); }
};

TEST_F(WorkspaceTurnRetryTests, OnlyCancelledOrFailedAssistantTurnsWithASnapshotQualify) {
    for (const UUID& id : {local.id, client.id}) {
        EXPECT_TRUE(canRetry(id));
        struct Row {
            const char* name;
            std::function<void(KORVELTurn&)> change;
        };
        const std::vector<Row> rows = {
            {"completed", [](KORVELTurn& t) { t.state = KORVELTurnState::completed; }},
            {"streaming", [](KORVELTurn& t) { t.state = KORVELTurnState::streaming; }},
            {"user turn", [](KORVELTurn& t) { t.role = KORVELTurnRole::user; }},
            {"no snapshot", [](KORVELTurn& t) { t.requestSnapshot.reset(); }},
        };
        for (const Row& row : rows) {
            // The changed turn is a copy handed in beside an unchanged session. In the "no
            // snapshot" row the stored turn still has its snapshot, which must not help: the
            // answer depends on the turn that was passed.
            const bool answer = onMain([&] {
                KORVELSession session = *model->session(id);
                KORVELTurn turn = session.turns.back();
                row.change(turn);
                return model->canRetry(turn, session);
            });
            EXPECT_FALSE(answer) << row.name;
        }
        const KORVELTurn cancelled = [&] {
            KORVELTurn turn = current(id).turns.back();
            turn.state = KORVELTurnState::cancelled;
            return turn;
        }();
        EXPECT_TRUE(onMain([&] { return model->canRetry(cancelled, *model->session(id)); }));
    }
}

// Each row breaks one condition of a session that could retry. The refusal is checked through
// canRetry and again by retrying regardless, because the state can change between the two calls.
TEST_F(WorkspaceTurnRetryTests, ALocalTurnNeedsItsExactRevisionResidentAndAnIdleSession) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceTurnRetryTests&)> breakIt;
    };
    const std::vector<Row> rows = {
        {"another revision selected",
         [](auto& t) {
             // Catalogue and session both move to r2, so they agree with each other. What no
             // longer fits is the r1 in the frozen snapshot, and another revision would not repeat
             // the same request.
             t.localModels->catalogueValue->models[0].revision = "r2";
             t.edit(t.local.id, [](auto& s) { s.selectedModelRevision = "r2"; });
         }},
        {"not resident", [](auto& t) { t.onMain([&] { t.model->markModelUnloaded("CM-m", t.local.id); }); }},
        {"archived", [](auto& t) { t.edit(t.local.id, [](auto& s) { s.isArchived = true; }); }},
        {"request active",
         [](auto& t) { t.onMain([&] { t.model->generationRequestIDsBySession.modify([&](auto& m) { m[t.local.id] = UUID::random(); }); }); }},
        {"runtime not ready", [](auto& t) { t.onMain([&] { t.model->runtimeStatus.set(RuntimeStatus::available); }); }},
    };
    for (const Row& row : rows) {
        SetUp();
        row.breakIt(*this);
        EXPECT_FALSE(canRetry(local.id)) << row.name;
        const KORVELSession before = current(local.id);
        retry(local.id);
        EXPECT_EQ(banner(), cannotRetryMessage) << row.name;
        EXPECT_EQ(current(local.id).turns, before.turns) << row.name;
        EXPECT_EQ(runtime->count("streamGeneration"), 0u) << row.name;
    }
}

TEST_F(WorkspaceTurnRetryTests, ALocalRetrySendsTheFrozenSnapshotAgainThroughPreparation) {
    const KORVELRequestSnapshot old = *current(local.id).turns.back().requestSnapshot;
    // Turns that came later are not added to the retried context.
    edit(local.id, [](auto& s) { s.turns.insert(s.turns.begin(), sampleTurn(KORVELTurnRole::user, Date{5}, "newer")); });
    clock = Date{4000};
    retry(local.id);
    ASSERT_EQ(runtime->count("streamGeneration"), 1u);
    const KORVELRequestSnapshot retried = *current(local.id).turns.back().requestSnapshot;
    // The retry is a request of its own that names the old one as its origin. Its text is still
    // the one first sent; building it anew would have taken in the inserted turn.
    EXPECT_NE(retried.requestID, old.requestID);
    EXPECT_EQ(retried.retryOfRequestID, old.requestID);
    EXPECT_EQ(retried.capturedAt, Date{4000});
    EXPECT_EQ(retried.transmittedText, old.transmittedText);
    EXPECT_EQ(retried.directPrompt, "hello");
    EXPECT_FALSE(retried.persona);
    onMain([&] { EXPECT_TRUE(model->pendingSessionSubmissions().empty()); });
}

// The frozen snapshot has no persona, so the retry has to fill it in from the session's character
// and the model. The test before this one shows that it stays empty without that character.
TEST_F(WorkspaceTurnRetryTests, AnOskaLocalRetryWithoutPersonaTakesTheNylaPersonaOfTheModel) {
    edit(local.id, [](auto& s) { s.companionCharacter = KORVELCompanionCharacter::oska; });
    retry(local.id);
    ASSERT_EQ(runtime->count("streamGeneration"), 1u);
    EXPECT_EQ(current(local.id).turns.back().requestSnapshot->persona, KORVELPersonaSnapshot::nyla(modelM, std::nullopt));
}

TEST_F(WorkspaceTurnRetryTests, AClientTurnNeedsProviderAccessAndTheSameConfiguration) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceTurnRetryTests&)> breakIt;
    };
    // The snapshot holds the provider identity of the connection as it was, so a new version is
    // enough to refuse the retry even when name, address and models are the same.
    const std::vector<Row> rows = {
        {"Private Mode", [](auto& t) { t.privateMode->enabled = true; }},
        {"connection edited", [](auto& t) { t.providers->connections[t.connection.id].version = UUID::random(); }},
        {"connection removed", [](auto& t) { t.providers->connections.clear(); }},
        {"Session moved to another model",
         [](auto& t) {
             // The second model is added as enabled first, so the session's new target is valid in
             // itself; the refusal comes from the snapshot still naming "gpt".
             t.providers->connections[t.connection.id].models.push_back({"gpt-2", true, std::nullopt});
             t.edit(t.client.id, [&](auto& s) { s.providerTarget->modelID = "gpt-2"; });
         }},
    };
    for (const Row& row : rows) {
        SetUp();
        row.breakIt(*this);
        EXPECT_FALSE(canRetry(client.id)) << row.name;
        retry(client.id);
        EXPECT_EQ(banner(), cannotRetryMessage) << row.name;
        EXPECT_TRUE(operations->providerGenerations.empty()) << row.name;
    }
}

// The credential is fetched for the retry itself and handed over together with the session's index
// and the new snapshot. No preflight is asked of the runtime, as the request goes to the provider.
TEST_F(WorkspaceTurnRetryTests, AClientRetryGoesStraightToTheStream) {
    const KORVELRequestSnapshot old = *current(client.id).turns.back().requestSnapshot;
    retry(client.id);
    ASSERT_EQ(operations->providerGenerations.size(), 1u);
    const auto& begun = operations->providerGenerations[0];
    EXPECT_EQ(begun.credential, "secret");
    EXPECT_EQ(begun.sessionIndex, 1u);
    EXPECT_EQ(begun.snapshot.retryOfRequestID, old.requestID);
    EXPECT_EQ(begun.snapshot.transmittedText, old.transmittedText);
    EXPECT_EQ(begun.snapshot.provider, old.provider);
    EXPECT_EQ(runtime->count("preflight"), 0u);

    // A credential that cannot be read is reported as it is.
    providers->credentialError = std::make_exception_ptr(ProviderClientError::invalid("Invalid credential."));
    retry(client.id);
    EXPECT_EQ(banner(), "Invalid credential.");
    // Still the one from the first retry: the failed read stops the second before a provider
    // request is begun.
    EXPECT_EQ(operations->providerGenerations.size(), 1u);
}

TEST_F(WorkspaceTurnRetryTests, AnOskaClientRetryWithoutInstructionsTakesTheNylaInstructions) {
    edit(client.id, [](auto& s) { s.companionCharacter = KORVELCompanionCharacter::oska; });
    // Missing instructions do not stand in the way of a retry; they are filled in when it is made,
    // from the provider identity kept in the snapshot.
    ASSERT_TRUE(canRetry(client.id));
    retry(client.id);
    ASSERT_EQ(operations->providerGenerations.size(), 1u);
    const KORVELRequestSnapshot& retried = operations->providerGenerations[0].snapshot;
    EXPECT_EQ(retried.companionProviderInstructions, KORVELModelIdentityDisclosure::nylaProviderInstructions(*retried.provider));
}

}  // namespace
}  // namespace korvel
