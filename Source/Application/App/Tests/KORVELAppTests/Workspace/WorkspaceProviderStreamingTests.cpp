/*
 * Runs provider requests from sendPrompt, or directly from beginProviderGeneration, through a
 * scripted client and checks the turn, the text and the request state they leave. The script sets
 * when pieces arrive and how the transfer ends, and the tests move a virtual clock with
 * executor.advance to reach each moment. Sending records the turns first; stream events then fill
 * and finish the assistant turn. A test must therefore set its script before it sends and advance
 * the clock before it reads the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <unicode/timezone.h>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "KORVELCore/Context/KORVELModelIdentityDisclosure.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderURLError.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedProviderClient;
using namespace std::chrono_literals;

// Each piece has a 100 ms delay and the end follows after another 100 ms, so three pieces finish
// well within one second. Tests that need the transfer to stay open pass neither an outcome nor an
// error.
ScriptedProviderClient::Script pieces(std::vector<std::string> texts, std::optional<ProviderGenerationOutcome> outcome,
                                      std::exception_ptr error = nullptr) {
    ScriptedProviderClient::Script script;
    for (auto& text : texts) script.pieces.push_back({100ms, std::move(text)});
    script.endAfter = 100ms;
    script.outcome = std::move(outcome);
    script.error = std::move(error);
    return script;
}

// A loaded workspace with the enabled Client connection "Work" (model "m") and a Client Session
// bound to it. Requests go all the way through the scripted provider client; the wall clock
// follows the executor's virtual clock.
class WorkspaceProviderStreamingTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    ProviderConnection connection;
    // Not updated by the model, so a repeated SetUp starts again with a Session without the turns
    // of the last round.
    KORVELSession client = sampleSession("Client", Date{1});

    void SetUp() override {
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.name = "Work";
        connection.baseURL = "https://api.example.com/v1";
        connection.enabled = true;
        connection.models = {{"m", true, std::nullopt}};
        providers->connections[connection.id] = connection;
        providers->credentials[connection.id] = "secret";
        client.providerTarget = KORVELProviderTarget{connection.id, "m", connection.version};
        auto c = collaborators();
        // Virtual time is added to a fixed base in seconds, so advancing the executor by 1h moves
        // recorded dates by 3600 seconds.
        c.wallClock = [this] { return Date{800000000.0 + std::chrono::duration<double>(executor.now().time_since_epoch()).count()}; };
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue catalogue;
            catalogue.features = {test::implementedFeature(FeatureID::providerOpenAICompatible)};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.sessions.set({client});
        });
    }

    // Transfers still open are cut off, so no task outlives the model.
    void TearDown() override {
        onMain([&] {
            // The IDs are copied first, because stopping a request may change the map that would
            // otherwise be walked.
            std::vector<UUID> running;
            for (const auto& entry : model->providerRequestsBySession()) running.push_back(entry.first);
            for (const UUID& id : running) model->stopProviderGeneration(id, true);
        });
        // Gives the stopped transfers virtual time to wind down before the fixture is destroyed.
        executor.advance(1s);
    }

    bool send(const std::string& prompt, std::optional<KORVELCompanionCharacter> character = std::nullopt) {
        return onMain([&] {
            return model->sendPrompt(prompt, client.id, KORVELContextStrategy::fullContext, 0, {}, {}, KORVELPDFProcessingMode::automatic,
                                     character);
        });
    }
    KORVELSession current() { return *onMain([&] { return model->session(client.id); }); }
    // Takes the last turn whatever its role, so the Session must have turns and the latest must be
    // the assistant's.
    KORVELTurn assistant() { return current().turns.back(); }
    // Checks three separate records of activity. All must be clear, or the Session would still
    // count as busy after its turn has ended.
    bool idle() {
        return onMain([&] {
            return !model->providerRequestsBySession().contains(client.id) && !model->generationRequestIDsBySession().contains(client.id) &&
                   !model->isRequestActive(client.id);
        });
    }
};

TEST_F(WorkspaceProviderStreamingTests, ThreePiecesStreamIntoACompletedTurnWithTheProvidersUsage) {
    ProviderGenerationOutcome outcome;
    outcome.usedStreaming = true;
    outcome.promptTokens = 12;
    outcome.completionTokens = 3;
    providerClient->script = pieces({"Hel", "lo", "!"}, outcome);
    ASSERT_TRUE(send("Say hello"));
    // No virtual time has passed yet, so this checks the state set by the send itself: the request
    // is registered and both turns exist before the first piece.
    onMain([&] {
        EXPECT_TRUE(model->providerRequestsBySession().contains(client.id));
        EXPECT_TRUE(model->isRequestActive(client.id));
    });
    KORVELTurn turn = assistant();
    EXPECT_EQ(turn.state, KORVELTurnState::streaming);
    EXPECT_EQ(turn.modelRevision, "");
    ASSERT_EQ(current().turns.size(), 2u);
    EXPECT_EQ(current().turns[0].text, "Say hello");

    executor.advance(1s);
    turn = assistant();
    EXPECT_EQ(turn.state, KORVELTurnState::completed);
    // "Hel", "lo" and "!" are joined in order, and the chunk count below is 3, one for each piece.
    EXPECT_EQ(turn.text, "Hello!");
    ASSERT_TRUE(turn.generationMetrics);
    EXPECT_TRUE(turn.generationMetrics->generationStartedAt);
    EXPECT_EQ(turn.generationMetrics->streamedChunkCount, 3);
    // The token counts are those in the outcome, 12 and 3. They are not worked out from the text.
    EXPECT_EQ(turn.generationMetrics->exactPromptTokens, 12);
    EXPECT_EQ(turn.generationMetrics->exactGeneratedTokens, 3);
    // The outcome carries no reported model and no finish reason, so the note says "not supplied"
    // for both.
    EXPECT_EQ(turn.generationMetrics->note,
              "Provider-reported usage, when supplied; not a local tokenizer or MLX measurement. Requested model: m. Reported model: "
              "not supplied. Finish reason: not supplied.");
    EXPECT_TRUE(idle());

    const auto calls = providerClient->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].credential, "secret");
    EXPECT_EQ(calls[0].modelID, "m");
    EXPECT_EQ(calls[0].requestID, turn.requestID);
    // The call's permit carries the privacy gate's epoch. The gate has not changed since the send,
    // so the two are equal.
    EXPECT_EQ(calls[0].permit.epoch, privacyGate->state().epoch);
}

TEST_F(WorkspaceProviderStreamingTests, AStopBeforeTheFirstByteEndsTheTurnAsDisconnected) {
    // Both kinds of stop must leave the same turn, so the loop runs the same steps for each.
    for (const bool disconnect : {false, true}) {
        SetUp();
        providerClient->script = pieces({"late"}, ProviderGenerationOutcome{});
        // The piece is due at 10 s and the stop comes at 1 s, so no text has arrived by then.
        providerClient->script.pieces[0].after = 10s;
        ASSERT_TRUE(send("hello")) << disconnect;
        executor.advance(1s);
        onMain([&] { model->stopProviderGeneration(client.id, disconnect); });
        executor.advance(100ms);
        const KORVELTurn turn = assistant();
        // The disconnect notice travels on the event; a cancelled turn keeps no error.
        EXPECT_EQ(turn.state, KORVELTurnState::cancelled) << disconnect;
        EXPECT_FALSE(turn.errorMessage) << disconnect;
        EXPECT_EQ(turn.text, "") << disconnect;
        EXPECT_TRUE(idle()) << disconnect;
        onMain([&] { EXPECT_TRUE(model->disconnectingProviderSessions().empty()); });
        // Moves past the moment when "late" was due: 1 s + 0.1 s + 10 s is later than 10 s. The
        // text must stay empty.
        executor.advance(10s);
        EXPECT_EQ(assistant().text, "") << disconnect;
    }
}

TEST_F(WorkspaceProviderStreamingTests, HardStopIsOfferedOnlyWhenTheStopOutlastsThreeSeconds) {
    // One value on each side of the three-second threshold.
    for (const auto linger : {std::chrono::milliseconds(2500), std::chrono::milliseconds(4000)}) {
        SetUp();
        providerClient->script = pieces({"partial"}, std::nullopt);
        // Sets how long the scripted transfer takes to end after it is cancelled.
        providerClient->script.cancelLinger = linger;
        ASSERT_TRUE(send("hello"));
        executor.advance(500ms);
        EXPECT_EQ(assistant().text, "partial");
        onMain([&] { model->stopProviderGeneration(client.id, false); });
        // At 3.1 s after the stop, the 2.5 s transfer has ended and the 4 s one is still closing,
        // so the hard stop is offered for the second alone.
        executor.advance(3100ms);
        const bool offered = onMain([&] { return model->hardStopAvailableSessionIDs().contains(client.id); });
        EXPECT_EQ(offered, linger > 3s) << linger.count();
        // Now 5.1 s after the stop, so both transfers have ended and the offer must be withdrawn.
        executor.advance(2s);
        EXPECT_EQ(assistant().state, KORVELTurnState::cancelled);
        EXPECT_EQ(assistant().text, "partial");
        EXPECT_TRUE(idle());
        onMain([&] { EXPECT_FALSE(model->hardStopAvailableSessionIDs().contains(client.id)); });
    }
}

TEST_F(WorkspaceProviderStreamingTests, FailuresEndTheTurnWithTheProvidersReason) {
    struct Row {
        std::exception_ptr error;
        std::string_view message;
    };
    const std::vector<Row> rows = {
        {std::make_exception_ptr(ProviderClientError::http(429)),
         "The provider reported a rate or account limit. Check its dashboard before retrying."},
        {std::make_exception_ptr(ProviderURLError(ProviderURLError::Code::timedOut)),
         "The provider request failed or timed out. Partial output is preserved; no automatic retry was sent."},
    };
    for (const Row& row : rows) {
        SetUp();
        // Both pieces arrive before the error, which shows that a failure keeps the text received
        // so far. The error code is the same for both rows and the message tells them apart.
        providerClient->script = pieces({"par", "tial"}, std::nullopt, row.error);
        ASSERT_TRUE(send("hello"));
        executor.advance(1s);
        const KORVELTurn turn = assistant();
        EXPECT_EQ(turn.state, KORVELTurnState::failed);
        EXPECT_EQ(turn.errorCode, RuntimeErrorCode::generationFailed);
        EXPECT_EQ(turn.errorMessage, row.message);
        EXPECT_EQ(turn.text, "partial");
        EXPECT_TRUE(idle());
    }
}

TEST_F(WorkspaceProviderStreamingTests, TextOfAReplacedRequestIsDropped) {
    providerClient->script = pieces({"one"}, std::nullopt);
    ASSERT_TRUE(send("hello"));
    executor.advance(500ms);
    const UUID oldRequest = assistant().requestID;
    onMain([&] {
        // Gives the running request another ID, so text that still carries the old one no longer
        // belongs to it.
        model->providerRequestsBySession.modify([&](auto& map) { map[client.id].id = UUID::random(); });
        model->applyProviderText(" two", oldRequest, client.id);
    });
    // Leaves time for text applied with a delay to appear, so the check does not pass merely
    // because it came too early.
    executor.advance(200ms);
    EXPECT_EQ(assistant().text, "one");
}

// The gate is switched on directly, not through the Private Mode setting. sendPrompt therefore
// accepts the prompt and returns true, and the refusal comes when the generation is about to
// start. No turn may be recorded by then.
TEST_F(WorkspaceProviderStreamingTests, PrivateModeAtTheGateRefusesTheStart) {
    privacyGate->setEnabled(true);
    EXPECT_TRUE(send("hello"));
    onMain([&] { EXPECT_EQ(model->errorMessage(), "Private Mode is on. Provider requests are disabled."); });
    EXPECT_TRUE(current().turns.empty());
    EXPECT_TRUE(idle());
    EXPECT_TRUE(providerClient->calls().empty());
}

TEST_F(WorkspaceProviderStreamingTests, LegacyCompanionInstructionsStartOnlyForARetry) {
    client.companionCharacter = KORVELCompanionCharacter::oska;
    onMain([&] { model->sessions.set({client}); });
    KORVELRequestSnapshot snapshot;
    snapshot.requestID = UUID::random();
    snapshot.modelID = "m";
    snapshot.directPrompt = "hello";
    snapshot.transmittedText = "hello";
    snapshot.provider = WorkspaceModel::expectedProviderIdentity(connection, "m");
    snapshot.companionProviderInstructions = KORVELModelIdentityDisclosure::mireoProviderInstructions(*snapshot.provider);
    // Bypasses sendPrompt to supply older instructions that it would not build for a new request.
    // The final 0 is the Session's index in the model's list.
    onMain([&] { model->beginProviderGeneration(snapshot, connection, "secret", client.id, 0); });
    onMain([&] {
        EXPECT_EQ(model->errorMessage(),
                  "The Client model or companion identity changed before generation. Review this request and send it again.");
    });
    EXPECT_TRUE(current().turns.empty());

    // The only change to the snapshot. Marked as a retry, the same instructions are accepted and
    // the two turns are recorded.
    snapshot.retryOfRequestID = UUID::random();
    onMain([&] { model->beginProviderGeneration(snapshot, connection, "secret", client.id, 0); });
    EXPECT_EQ(current().turns.size(), 2u);
    executor.advance(1s);
    EXPECT_EQ(assistant().state, KORVELTurnState::completed);
}

TEST_F(WorkspaceProviderStreamingTests, AnAutomaticCompanionTitleFollowsTheNewMessage) {
    client.companionCharacter = KORVELCompanionCharacter::oska;
    // The title must equal the generated one exactly, as that is how the model can tell an
    // automatic title from one the user typed.
    client.title = CompanionSessionTitle::make(client.createdAt, KORVELCompanionCharacter::oska, "UTC");
    onMain([&] { model->sessions.set({client}); });
    // Moves the clock so that the title made from the new message's time differs from the old one.
    executor.advance(1h);
    ASSERT_TRUE(send("hello"));
    const KORVELSession renamed = current();
    EXPECT_EQ(renamed.title, CompanionSessionTitle::make(renamed.turns[0].createdAt, KORVELCompanionCharacter::oska, "UTC"));
    EXPECT_NE(renamed.title, client.title);
    // Lets the first answer finish, because the Session must not be busy when the second prompt is
    // sent.
    executor.advance(1s);

    // A title given by hand is no longer the generated one, so the next message must leave it
    // alone even though an hour has passed.
    onMain([&] { model->renameSession(client.id, "Trip plans"); });
    executor.advance(1h);
    ASSERT_TRUE(send("again"));
    EXPECT_EQ(current().title, "Trip plans");
    executor.advance(1s);
}

}  // namespace
}  // namespace korvel
