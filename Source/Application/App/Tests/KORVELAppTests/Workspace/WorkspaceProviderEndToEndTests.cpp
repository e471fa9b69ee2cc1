/*
 * Sends prompts from a workspace model through the real HTTP client to a loopback server and
 * checks the resulting turn, the request on the wire and the connections opened and closed. A test
 * first sets a route on the server, then sends, then uses driveUntil to run the executor until a
 * condition holds, because network input arrives in real time while the model's timers follow a
 * virtual clock. The privacy gate is shared by the HTTP client and the Private Mode setting, so
 * one switch reaches both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Support/ChatCompletionsStream.h"
#include "Support/Driving.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::chunkEvent;
using test::doneEvent;
using test::events;
using test::sampleSession;
using namespace std::chrono_literals;

// Private Mode as the application keeps it: the setting is the gate's own state.
class GatePrivateMode final : public PrivateModePreferences {
public:
    explicit GatePrivateMode(std::shared_ptr<ProviderPrivacyGate> gate) : gate_(std::move(gate)) {}
    // Read from the gate each time with no copy kept, so the setting and the gate cannot disagree.
    bool isEnabled() const override { return gate_->state().enabled; }
    void setEnabled(bool value) override { gate_->setEnabled(value); }

private:
    std::shared_ptr<ProviderPrivacyGate> gate_;
};

// A loaded workspace whose Client connection "Work" (model "m") points at a loopback server and
// whose requests go through the real HTTP client; Sessions live in the store double.
class WorkspaceProviderEndToEndTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    test::LoopbackHTTPServer server;
    ProviderConnection connection;
    KORVELSession client = sampleSession("Client", Date{1});

    void SetUp() override {
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.name = "Work";
        connection.baseURL = server.url("/v1");
        connection.enabled = true;
        connection.models = {{"m", true, std::nullopt}};
        providers->connections[connection.id] = connection;
        providers->credentials[connection.id] = "secret";
        // Names the connection by the id and version stored above, so the Session and the provider
        // store agree.
        client.providerTarget = KORVELProviderTarget{connection.id, "m", connection.version};
        auto c = collaborators();
        // The client and the preferences below must get the same gate; with separate ones,
        // switching the mode would not reach the client's requests.
        c.providerClient = std::make_shared<CurlProviderHTTPClient>(privacyGate);
        c.privateModePreferences = std::make_shared<GatePrivateMode>(privacyGate);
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

    void TearDown() override {
        // A test that stops at a failed assertion can leave a request running. It is disconnected
        // here and driven to its end before the server and the model go away.
        onMain([&] {
            if (model->providerRequestsBySession().contains(client.id)) model->stopProviderGeneration(client.id, true);
        });
        test::driveUntil(executor, [&] { return idle(); });
    }

    // The result says only whether the send was accepted; the answer arrives later, while the
    // executor is driven.
    bool send(const std::string& prompt) {
        return onMain([&] {
            return model->sendPrompt(prompt, client.id, KORVELContextStrategy::fullContext, 0, {}, {}, KORVELPDFProcessingMode::automatic,
                                     std::nullopt);
        });
    }
    KORVELSession current() { return *onMain([&] { return model->session(client.id); }); }
    // Needs at least one turn. After an accepted send the last turn is the answer, and the
    // prompt's turn stands before it.
    KORVELTurn assistant() { return current().turns.back(); }
    bool idle() {
        // All three must be clear, since the records of a request need not disappear at the same
        // moment.
        return onMain([&] {
            return !model->providerRequestsBySession().contains(client.id) && !model->generationRequestIDsBySession().contains(client.id) &&
                   !model->isRequestActive(client.id);
        });
    }
    // Sends `prompt` and waits until its turn has ended.
    KORVELTurn answered(const std::string& prompt) {
        // EXPECT is used because a GoogleTest ASSERT cannot appear in a function that returns a
        // value.
        EXPECT_TRUE(send(prompt));
        test::driveUntil(executor, [&] { return idle(); });
        return assistant();
    }
};

TEST_F(WorkspaceProviderEndToEndTests, AStreamedAnswerCompletesTheTurnWithTheProvidersTokenCounts) {
    server.route(test::chatCompletionsPath, events(chunkEvent("Hel") + chunkEvent("lo", "stop") + test::usageEvent(12, 3) + doneEvent()));
    const KORVELTurn turn = answered("Say hello");
    EXPECT_EQ(turn.state, KORVELTurnState::completed);
    EXPECT_EQ(turn.text, "Hello");
    ASSERT_TRUE(turn.generationMetrics);
    // "Hel" and "lo" are the two chunks; the usage and done events add none.
    EXPECT_EQ(turn.generationMetrics->streamedChunkCount, 2);
    EXPECT_EQ(turn.generationMetrics->exactPromptTokens, 12);
    EXPECT_EQ(turn.generationMetrics->exactGeneratedTokens, 3);
    EXPECT_EQ(turn.generationMetrics->note,
              "Provider-reported usage, when supplied; not a local tokenizer or MLX measurement. Requested model: m. Reported model: "
              "m. Finish reason: stop.");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer secret");
    const std::string sent = readJSON(server.requests()[0].body)["messages"][0]["content"];
    // The prompt is the end of a longer message, so only the ending is compared.
    EXPECT_TRUE(sent.ends_with("\nSay hello")) << sent;
    // The answer reached the store.
    test::driveUntil(executor, [&] {
        // The turn can be complete in the model before its save has landed, so the store is polled
        // until the finished text is there.
        for (const KORVELSession& stored : repository->storedSessions) {
            if (stored.id == client.id && !stored.turns.empty() && stored.turns.back().state == KORVELTurnState::completed) return stored.turns.back().text == "Hello";
        }
        return false;
    });
}

TEST_F(WorkspaceProviderEndToEndTests, PrivateModeRefusesTheSendWithoutAConnection) {
    // The server would answer if asked, so the zero connections below come from the refusal and
    // not from a missing route.
    server.route(test::chatCompletionsPath, events(chunkEvent("no") + doneEvent()));
    onMain([&] { model->setPrivateModeEnabled(true); });
    EXPECT_FALSE(send("hello"));
    onMain([&] { EXPECT_EQ(model->errorMessage(), "Private Mode is on. Provider requests are disabled."); });
    EXPECT_TRUE(current().turns.empty());
    EXPECT_TRUE(idle());
    // Runs whatever the refused send may have queued before the connections are counted.
    executor.runUntilIdle();
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(WorkspaceProviderEndToEndTests, PrivateModeSwitchedOnMidStreamClosesTheConnectionAndCancelsTheTurn) {
    test::LoopbackResponse held = events(chunkEvent("par") + chunkEvent("tial") + doneEvent());
    // The offset is the byte length of the first event, so exactly "par" is delivered and "tial"
    // stays behind.
    held.holdAt = chunkEvent("par").size();
    server.route(test::chatCompletionsPath, held);
    ASSERT_TRUE(send("hello"));
    // Streamed text reaches the turn on the model's virtual clock.
    test::driveUntil(executor, [&] {
        // Both clocks have to move: driving lets the bytes arrive, and advancing lets the model
        // pass the text on to the turn.
        executor.advance(20ms);
        return assistant().text == "par";
    });
    onMain([&] { model->setPrivateModeEnabled(true); });
    test::driveUntil(executor, [&] { return idle(); });
    // Waited for separately, because the model can be idle before the server has noticed the
    // close.
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });
    const KORVELTurn turn = assistant();
    EXPECT_EQ(turn.state, KORVELTurnState::cancelled);
    // Cancelling keeps the text that had already arrived.
    EXPECT_EQ(turn.text, "par");
    EXPECT_EQ(server.connectionCount(), 1u);
    server.release(test::chatCompletionsPath);
}

TEST_F(WorkspaceProviderEndToEndTests, StoppingBeforeTheServerAnswersClosesTheConnectionAndCancelsTheTurn) {
    test::LoopbackResponse headless = events(chunkEvent("late") + doneEvent());
    // Even the response head is held back, so the client is still waiting for a first byte when
    // the stop comes.
    headless.holdHead = true;
    server.route(test::chatCompletionsPath, headless);
    ASSERT_TRUE(send("hello"));
    // The stop must wait until the server holds the request; an earlier one could cancel before
    // any connection was made and break the count of one below.
    test::driveUntil(executor, [&] { return server.waitUntilHeld(test::chatCompletionsPath, 10ms); });
    onMain([&] { model->stopProviderGeneration(client.id, false); });
    test::driveUntil(executor, [&] {
        executor.advance(20ms);
        return idle();
    });
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });
    const KORVELTurn turn = assistant();
    EXPECT_EQ(turn.state, KORVELTurnState::cancelled);
    EXPECT_EQ(turn.text, "");
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(WorkspaceProviderEndToEndTests, TwoGenerationsBackToBackOpenTwoConnections) {
    server.route(test::chatCompletionsPath, events(chunkEvent("one") + doneEvent()));
    EXPECT_EQ(answered("first").text, "one");
    // Replaces the answer for the same path, so the second text shows that a second request was
    // really made.
    server.route(test::chatCompletionsPath, events(chunkEvent("two") + doneEvent()));
    EXPECT_EQ(answered("second").text, "two");
    EXPECT_EQ(assistant().state, KORVELTurnState::completed);
    // Two prompts with one answer each make four turns.
    EXPECT_EQ(current().turns.size(), 4u);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connectionCount(), 2u);
}

}  // namespace
}  // namespace korvel
