/*
 * Sends chat generations through the client to a loopback HTTP server and checks the request on
 * the wire, the pieces of text delivered, and the outcome or error at the end. A test sets a
 * scripted response for the path, makes a Call and runs it: begin() starts the task and collects
 * the pieces, and run() drives the executor until the task is decided and turns a thrown error
 * into a value. Text that arrived before a failure stays beside the error, so both can be checked.
 * The cancellation test uses begin() directly, since it has to act while a response is held open.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderURLError.h"
#include "Support/ChatCompletionsStream.h"
#include "Support/Driving.h"
#include "Support/ProviderClientFixture.h"

namespace korvel {
namespace {

using test::answerDocument;
using test::chunkEvent;
using test::doneEvent;
using test::errorOf;
using test::events;
using test::jsonAnswer;
using test::failureOf;
using test::LoopbackResponse;
using URLCode = ProviderURLError::Code;
using namespace std::chrono_literals;

const char* const path = test::chatCompletionsPath;

class CurlProviderHTTPClientGenerationTests : public test::ProviderClientFixture {
protected:
    // The smallest request that is accepted; a test changes just the fields it is about. With 0
    // output tokens and no instructions, the body has neither a limit nor a companion block.
    struct Call {
        ProviderConnection connection;
        std::string modelID = "m";
        std::string prompt = "hi";
        std::vector<ProviderImagePayload> images{};
        std::int64_t maximumOutputTokens = 0;
        std::optional<std::string> companionInstructions{};
        UUID requestID = UUID::random();
        std::optional<ProviderPrivacyPermit> permit{};  // the gate's current one when none
    };
    // After run(), either outcome or error is set, never both. The pieces hold what was delivered
    // until then in both cases.
    struct Result {
        std::vector<std::string> pieces;
        std::vector<std::size_t> batches;  // the pieces of each delivery
        std::optional<ProviderGenerationOutcome> outcome;
        std::exception_ptr error;
    };

    Call call() const { return {.connection = connection()}; }

    // The callback writes to pieces and batches by reference while the executor is driven, so both
    // must outlive the generation. Each delivery is expected to hold at least one piece.
    OneShot<ProviderGenerationOutcome> begin(Call made, std::vector<std::string>& pieces, std::stop_token stop = {},
                                             std::vector<std::size_t>* batches = nullptr) {
        auto onText = [&pieces, batches](std::vector<std::string> delivered) -> Task<void> {
            EXPECT_FALSE(delivered.empty());
            if (batches) batches->push_back(delivered.size());
            for (std::string& piece : delivered) pieces.push_back(std::move(piece));
            co_return;
        };
        // Unless the call carries a permit, the gate's current one is taken here, at the start and
        // not when the Call was made. The Private Mode steps in the last test depend on that
        // difference.
        return start(executor,
                     client->generate(std::move(made.connection), secret, std::move(made.modelID), std::move(made.prompt), std::move(made.images),
                                      made.maximumOutputTokens, made.requestID, std::move(made.companionInstructions),
                                      made.permit ? *made.permit : gate->currentPermit(),
                                      onText),
                     stop);
    }
    Result run(Call made) {
        Result result;
        auto outcome = begin(std::move(made), result.pieces, {}, &result.batches);
        try {
            result.outcome = test::driveUntilDecided(executor, outcome, 20s);
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    }
    Result runStream(std::string body) {
        server.route(path, events(std::move(body)));
        return run(call());
    }
    static std::optional<ProviderClientError> clientError(const Result& result) { return errorOf<ProviderClientError>(result.error); }
};

TEST_F(CurlProviderHTTPClientGenerationTests, TheBodyHoldsOnlyModelMessagesStreamAndAResolvedLimit) {
    server.route(path, jsonAnswer(answerDocument({{"content", "ok"}})));
    Call plain = call();
    ASSERT_TRUE(run(plain).outcome);
    Call limited = call();
    limited.connection.outputTokenField = "max_tokens";
    limited.connection.streaming = false;
    limited.maximumOutputTokens = 16;
    // The instructions go ahead of the prompt, inside the same user message and between marker
    // lines, not into a message of their own.
    limited.companionInstructions = "Be brief.";
    ASSERT_TRUE(run(limited).outcome);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + secret);
    EXPECT_EQ(readJSON(requests[0].body), (JSON{{"model", "m"}, {"messages", JSON::array({{{"role", "user"}, {"content", "hi"}}})}, {"stream", true}}));
    EXPECT_EQ(readJSON(requests[1].body),
              (JSON{{"model", "m"},
                    {"messages", JSON::array({{{"role", "user"},
                                               {"content", "[KORVEL companion information]\nBe brief.\n[/KORVEL companion information]\n\nhi"}}})},
                    {"stream", false},
                    {"max_tokens", 16}}));
    // Each generation has a connection of its own: a request must never go out twice.
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST_F(CurlProviderHTTPClientGenerationTests, RequestsOutsideTheirBoundsAreRefusedBeforeAnyConnection) {
    server.route(path, jsonAnswer(answerDocument({{"content", "ok"}})));
    const auto limit = ProviderClientError::limit();
    struct Case {
        const char* name;
        std::function<void(Call&)> change;
        std::optional<ProviderClientError> expected;  // none: sent
    };
    ProviderImagePayload image;
    image.mediaType = "image/png";
    image.displayName = "a.png";
    image.bytes = {1, 2, 3};
    // Measures the markers, the one-byte instruction "i" and the blank line: 66 bytes. The prompt
    // and the block count together, so a prompt of 1,900,000 - 66 = 1,899,934 bytes just fits, and
    // one more byte does not.
    const std::size_t blockBytes = std::string("[KORVEL companion information]\ni\n[/KORVEL companion information]\n\n").size();
    // 1,100,000 quotes are well under the 1,900,000 bytes accepted as text, but escaped they take
    // 2,200,000, against 2,097,152 for 2 MiB. So it is the size of the encoded body that gets this
    // prompt refused.
    const std::string quotes(1'100'000, '"');  // doubled by escaping: over 2 MiB encoded
    const std::vector<Case> cases = {
        {"empty instructions", [](Call& c) { c.companionInstructions = ""; }, limit},
        {"4,097 bytes of instructions", [](Call& c) { c.companionInstructions = std::string(4097, 'i'); }, limit},
        {"instructions with NUL", [](Call& c) { c.companionInstructions = std::string("a\0b", 3); }, limit},
        {"4,096 bytes of instructions", [](Call& c) { c.companionInstructions = std::string(4096, 'i'); }, std::nullopt},
        {"empty model", [](Call& c) { c.modelID = ""; }, limit},
        {"1,900,001 bytes with the block",
         [](Call& c) {
             c.companionInstructions = "i";
             c.prompt = std::string(1'900'001 - blockBytes, 'p');
         },
         limit},
        {"1,900,000 bytes with the block",
         [](Call& c) {
             c.companionInstructions = "i";
             c.prompt = std::string(1'900'000 - blockBytes, 'p');
         },
         std::nullopt},
        {"an image for a model without image input", [&](Call& c) { c.images = {image}; },
         ProviderClientError::invalid(connection().imageInputStatus("m"))},
        {"a body over 2 MiB without images", [&](Call& c) { c.prompt = quotes; }, limit},
        {"the same body with an image",
         [&](Call& c) {
             c.prompt = quotes;
             c.images = {image};
             // The model has to accept images, or the case would end in the image refusal tested
             // above. With an image the same oversized text goes through, so the 2 MiB bound holds
             // just for bodies without one.
             c.connection.models = {{.id = "m", .enabled = true, .imageInputMode = ProviderImageInputMode::enabled}};
         },
         std::nullopt},
    };
    std::size_t sent = 0;
    for (const Case& item : cases) {
        Call made = call();
        item.change(made);
        const Result result = run(std::move(made));
        if (item.expected) {
            EXPECT_EQ(clientError(result), item.expected) << item.name;
        } else {
            EXPECT_TRUE(result.outcome) << item.name;
            ++sent;
        }
        EXPECT_EQ(server.connectionCount(), sent) << item.name;
    }
    EXPECT_EQ(std::string(readJSON(server.requests().back().body)["messages"][0]["content"][0]["text"]), quotes);
}

TEST_F(CurlProviderHTTPClientGenerationTests, StreamsAreReadEventByEventWithEitherLineEnding) {
    const std::string noText(CurlProviderHTTPClient::noTextAnswerMessage);
    // Has no line ending of its own; the two added where it is used end the line and then the
    // event. Its list of choices is empty, which is accepted for an event that carries the counts.
    const std::string usage = R"(data: {"model":"m-2024","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})";
    for (const char* ending : {"\n", "\r\n"}) {
        const auto e = [&](std::optional<std::string> text, std::optional<std::string> finish = std::nullopt) {
            return chunkEvent(std::move(text), std::move(finish), ending);
        };
        SCOPED_TRACE(ending[0] == '\r' ? "CRLF" : "LF");

        Result done = runStream(e("Hel") + e("lo") + doneEvent(ending));
        ASSERT_TRUE(done.outcome);
        EXPECT_EQ(done.pieces, (std::vector<std::string>{"Hel", "lo"}));
        EXPECT_TRUE(done.outcome->usedStreaming);
        EXPECT_EQ(done.outcome->finishReason, std::nullopt);

        Result counted = runStream(e("a", "stop") + usage + ending + ending + doneEvent(ending));
        ASSERT_TRUE(counted.outcome);
        EXPECT_EQ(counted.outcome->promptTokens, 12);
        EXPECT_EQ(counted.outcome->completionTokens, 3);
        EXPECT_EQ(counted.outcome->reportedModel, "m-2024");
        EXPECT_EQ(counted.outcome->finishReason, "stop");

        // A finish reason without "[DONE]" completes, even with the last blank line missing.
        Result finished = runStream(e("a") + "data: " + R"({"choices":[{"delta":{},"finish_reason":"length"}]})");
        ASSERT_TRUE(finished.outcome);
        EXPECT_EQ(finished.outcome->finishReason, "length");

        // There is neither a finish reason nor "[DONE]", so the end of the body counts as a break,
        // but the text delivered so far stays with the reader.
        Result interrupted = runStream(e("kept") + e(" too"));
        EXPECT_EQ(clientError(interrupted), ProviderClientError::interrupted());
        EXPECT_EQ(interrupted.pieces, (std::vector<std::string>{"kept", " too"}));

        EXPECT_EQ(clientError(runStream(doneEvent(ending))), ProviderClientError::invalid(noText));
        // An empty text is delivered as a piece but does not count as an answer, so a proper
        // finish still ends in the error.
        Result empty = runStream(e("") + e(std::nullopt, "stop"));
        EXPECT_EQ(clientError(empty), ProviderClientError::invalid(noText));
        EXPECT_EQ(empty.pieces, std::vector<std::string>{""});

        // For tool calls it is enough that the field is there, even empty or null. An error object
        // and a second choice are refused as well. Four of these use bare LF endings in both
        // rounds, so in the CRLF round one body mixes the two.
        for (const std::string& refused : std::vector<std::string>{e(std::nullopt, "tool_calls"), "data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n\n",
                                           "data: {\"choices\":[{\"delta\":{\"tool_calls\":null}}]}\n\n", "data: {\"error\":{\"message\":\"x\"}}\n\n",
                                           "data: {\"choices\":[{\"delta\":{}},{\"delta\":{}}]}\n\n"}) {
            Result result = runStream(e("before") + refused + doneEvent(ending));
            EXPECT_EQ(clientError(result), ProviderClientError::invalidResponse()) << refused;
            EXPECT_EQ(result.pieces, std::vector<std::string>{"before"});
        }
    }

    // The pieces of one read go out together, in order; a pause in the body parts them.
    std::string many;
    std::vector<std::string> expected;
    for (int event = 0; event < 1000; ++event) {
        expected.push_back(std::to_string(event));
        many += chunkEvent(expected.back());
    }
    Result batched = runStream(many + doneEvent());
    ASSERT_TRUE(batched.outcome);
    EXPECT_EQ(batched.pieces, expected);
    EXPECT_LT(batched.batches.size(), 100u);
    LoopbackResponse paused = events(chunkEvent("one") + chunkEvent("two") + doneEvent());
    // The server stops for 100 ms right after the first event. The first delivery can then hold
    // just "one", and "two" arrives with the rest, which gives the batches {1, 1}.
    paused.pauseAt = chunkEvent("one").size();
    paused.pause = 100ms;
    server.route(path, paused);
    Result parted = run(call());
    ASSERT_TRUE(parted.outcome);
    EXPECT_EQ(parted.pieces, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(parted.batches, (std::vector<std::size_t>{1, 1}));

    // Held open after "[DONE]": the generation does not wait for the end of the body.
    LoopbackResponse held = events(chunkEvent("a") + doneEvent() + ": more\n");
    // The trailing comment line is 7 bytes long with its newline, so the server stops sending
    // right after the "[DONE]" event.
    held.holdAt = held.body.size() - 7;
    server.route(path, held);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(call()).outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    server.release(path);
}

TEST_F(CurlProviderHTTPClientGenerationTests, HostileStreamsEndInBoundedMemoryKeepingEarlierText) {
    const std::string first = chunkEvent("first");
    struct Case {
        const char* name;
        LoopbackResponse response;
        std::function<bool(const std::exception_ptr&)> expected;
    };
    const auto clientCase = [](ProviderClientError error) {
        return [error](const std::exception_ptr& thrown) { return errorOf<ProviderClientError>(thrown) == error; };
    };
    // The run of x alone is 262,145 bytes, one over 256 KiB, and no newline ends the line.
    LoopbackResponse endless = events(first + "data: " + std::string(262145, 'x'));
    LoopbackResponse joined = events(first);
    // No single line is too long here, as 200,000 is under 256 KiB. With no blank line between
    // them they belong to one event, and the third brings its data to 600,000 bytes, over the
    // 524,288 of 512 KiB.
    for (int line = 0; line < 3; ++line) joined.body += "data: " + std::string(200000, 'x') + "\n";
    LoopbackResponse notUTF8 = events(first + "data: \xC3\x28\n\n");
    LoopbackResponse muchText = events(first);
    // Sixteen events make 4,000,000 bytes, still under 4,194,304; the seventeenth goes over. Each
    // event is small enough by itself, so the sum of the text is what counts.
    for (int event = 0; event < 17; ++event) muchText.body += chunkEvent(std::string(250000, 't'));
    // Filled with comment lines, which carry no text, so neither the line bound nor the text bound
    // is met before the response passes 16 MiB.
    LoopbackResponse huge = events(first);
    while (huge.body.size() <= 16'777'216) huge.body += ": " + std::string(200000, 'c') + "\n";
    LoopbackResponse cut = events(first + chunkEvent("second") + chunkEvent("third"));
    // The connection closes 10 bytes into the second event, so the first is complete and the
    // second never is.
    cut.dropAfter = first.size() + 10;
    LoopbackResponse dribbled = events(first + doneEvent());
    dribbled.dribble = 1ms;
    const std::vector<Case> cases = {
        {"a line that never ends", endless, clientCase(ProviderClientError::limit())},
        {"data lines past 512 KiB", joined, clientCase(ProviderClientError::limit())},
        {"a line that is not UTF-8", notUTF8, clientCase(ProviderClientError::invalidResponse())},
        {"over 4 MiB of text", muchText, clientCase(ProviderClientError::limit())},
        {"over 16 MiB of response",
         huge,
         [](const std::exception_ptr& thrown) {
             // Two errors can report the size, one from the client and one with a URL error code,
             // and the test accepts whichever comes first.
             return errorOf<ProviderClientError>(thrown) == ProviderClientError::limit() ||
                    errorOf<ProviderURLError>(thrown) == ProviderURLError(URLCode::dataLengthExceedsMaximum);
         }},
        {"a close inside the chunked body", cut,
         [](const std::exception_ptr& thrown) { return errorOf<ProviderURLError>(thrown) == ProviderURLError(URLCode::networkConnectionLost); }},
    };
    for (const Case& item : cases) {
        server.route(path, item.response);
        const Result result = run(call());
        EXPECT_TRUE(item.expected(result.error)) << item.name;
        ASSERT_FALSE(result.pieces.empty()) << item.name;
        EXPECT_EQ(result.pieces.front(), "first") << item.name;
    }
    server.route(path, dribbled);
    const Result slow = run(call());
    ASSERT_TRUE(slow.outcome);
    EXPECT_EQ(slow.pieces, std::vector<std::string>{"first"});
}

TEST_F(CurlProviderHTTPClientGenerationTests, AReaderSlowerThanTheServerPausesTheStreamAndGetsEveryPiece) {
    // 8,000 one-token events of one length, each its own segment about 1 ms after the last.
    std::vector<std::string> tokens;
    std::string body;
    for (int i = 0; i < 8000; ++i) {
        // From 10000 to 17999 all numbers have five digits. The events are thus equally long, and
        // pieceBytes cuts the body exactly between them.
        tokens.push_back(std::to_string(10000 + i));
        body += chunkEvent(tokens.back());
    }
    const std::size_t eventBytes = chunkEvent(tokens.front()).size();
    LoopbackResponse response = events(body + chunkEvent(std::nullopt, "stop"));
    response.pieceBytes = eventBytes;
    response.pieceInterval = 1ms;
    server.route(path, response);

    // ru_maxrss is the peak of the whole process and never falls, so the difference is how far the
    // peak rose during this transfer. Linux gives it in kilobytes, so the bound of 64 * 1024
    // stands for 64 MiB.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // The reader gets a thread of its own, so its sleeping does not hold up the executor that is
    // driven for the transfer.
    ThreadPool reader(1);
    std::vector<std::string> pieces;
    bool first = true;
    // Each delivery takes 5 ms on another executor; the first one waits until the transfer has
    // paused for it, so the reader is surely 4096 chunks behind once.
    auto onText = [&](std::vector<std::string> delivered) -> Task<void> {
        // Read and cleared before the first suspension, and copied into the inner lambda, so just
        // the first delivery waits for the pause.
        const bool waitForPause = std::exchange(first, false);
        co_await runOn(reader, [&, waitForPause] {
            // The limit turns a transfer that never pauses into a failed count check below. It
            // lies under the 50 s given to the whole generation.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (waitForPause && client->transport().pauseCount() == 0 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(5ms);
            return 0;
        });
        for (std::string& piece : delivered) pieces.push_back(std::move(piece));
    };
    Call made = call();
    auto outcome = start(executor, client->generate(std::move(made.connection), secret, made.modelID, made.prompt, {}, 0, made.requestID,
                                                    std::nullopt, gate->currentPermit(), onText));
    const ProviderGenerationOutcome result = test::driveUntilDecided(executor, outcome, 50s);
    EXPECT_EQ(result.finishReason, "stop");
    EXPECT_EQ(pieces, tokens);
    EXPECT_GE(client->transport().pauseCount(), 1u);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024) << "kilobytes";
}

TEST_F(CurlProviderHTTPClientGenerationTests, JSONAnswersAreReadWholeAndStrictly) {
    // A streaming connection, a server that answers with one document.
    server.route(path, jsonAnswer(answerDocument({{"role", "assistant"}, {"content", " Hi "}},
                                                 {{"model", "m-1"}, {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 1}}}})));
    Result read = run(call());
    ASSERT_TRUE(read.outcome);
    EXPECT_EQ(read.pieces, std::vector<std::string>{" Hi "});
    // usedStreaming is false although the connection asked for a stream: the outcome reports how
    // the answer came.
    EXPECT_EQ(*read.outcome, (ProviderGenerationOutcome{false, "m-1", 4, 1, "stop"}));

    JSON oddReason = readJSON(answerDocument({{"content", "x"}}));
    // In a whole document this finish reason is passed on as it is, whereas in a stream it is
    // refused.
    oddReason["choices"][0]["finish_reason"] = "tool_calls";
    server.route(path, jsonAnswer(oddReason.dump()));
    read = run(call());
    ASSERT_TRUE(read.outcome);
    EXPECT_EQ(read.outcome->finishReason, "tool_calls");

    // The faults are a tool or function call field beside good text, text that is blank, null or
    // absent, an error next to an answer, no choices, a message that is no object, and a root that
    // is a list. No piece is delivered, so the document has to be checked in full before its text
    // goes out.
    for (const std::string& refused :
         std::vector<std::string>{answerDocument({{"content", "x"}, {"tool_calls", nullptr}}), answerDocument({{"content", "x"}, {"function_call", {}}}),
          answerDocument({{"content", " \n\t "}}), answerDocument({{"content", nullptr}}), answerDocument({{"role", "assistant"}}),
          answerDocument({{"content", "x"}}, {{"error", "no"}}), std::string(R"({"choices":[]})"), std::string(R"({"choices":[{"message":"x"}]})"),
          std::string("[]")}) {
        server.route(path, jsonAnswer(refused));
        const Result result = run(call());
        EXPECT_EQ(clientError(result), ProviderClientError::invalidResponse()) << refused;
        EXPECT_TRUE(result.pieces.empty()) << refused;
    }

    server.route(path, jsonAnswer("not json"));
    EXPECT_TRUE(errorOf<JSONReaderError>(run(call()).error));
    // The text alone is exactly 4 MiB, so the JSON around it takes the document over that size.
    server.route(path, jsonAnswer(answerDocument({{"content", std::string(4'194'304, 'a')}})));
    EXPECT_EQ(clientError(run(call())), ProviderClientError::limit());

    // The server sends 10 bytes of a 1 MiB error body and then holds. The status must be enough
    // for the error, and the bytes sent show that the rest was not waited for.
    LoopbackResponse busy = jsonAnswer(std::string(1 << 20, ' '));
    busy.status = 429;
    busy.holdAt = 10;
    server.route(path, busy);
    const std::size_t sentBefore = server.bodyBytesSent();
    EXPECT_EQ(clientError(run(call())), ProviderClientError::http(429));
    EXPECT_LT(server.bodyBytesSent() - sentBefore, std::size_t{1} << 20);
    server.release(path);
}

TEST_F(CurlProviderHTTPClientGenerationTests, CancellingTheRequestOrPrivateModeEndsAGenerationAndDeregistersIt) {
    LoopbackResponse held = events(chunkEvent("a") + chunkEvent("b"));
    // Stopping after the first event leaves the generation running with one piece delivered, a
    // state the test can wait for before it cancels.
    held.holdAt = chunkEvent("a").size();
    server.route(path, held);

    Call made = call();
    const UUID requestID = made.requestID;
    std::vector<std::string> pieces;
    auto outcome = begin(std::move(made), pieces);
    test::driveUntil(executor, [&] { return pieces.size() == 1; });
    client->cancel(requestID);
    EXPECT_EQ(errorOf<ProviderURLError>(failureOf([&] { (void)test::driveUntilDecided(executor, outcome); })),
              ProviderURLError(URLCode::cancelled));
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });
    EXPECT_EQ(client->transport().transferCount(), 0u);

    // Cancelled while the server has not answered yet: the connection closes, nothing is read.
    LoopbackResponse headless = events(chunkEvent("x") + doneEvent());
    headless.holdHead = true;
    server.route("/v4/chat/completions", headless);
    Call early = call();
    early.connection.baseURL = server.url("/v4");
    pieces.clear();
    auto waiting = begin(early, pieces);
    // Waits just 10 ms at a time, so the executor goes on being driven between the tries; one long
    // wait here would hold up the very request it waits for.
    test::driveUntil(executor, [&] { return server.waitUntilHeld("/v4/chat/completions", 10ms); });
    client->cancel(early.requestID);
    EXPECT_EQ(errorOf<ProviderURLError>(failureOf([&] { (void)test::driveUntilDecided(executor, waiting); })),
              ProviderURLError(URLCode::cancelled));
    EXPECT_TRUE(pieces.empty());
    test::driveUntil(executor, [&] { return server.peerCloses() == 2; });
    EXPECT_EQ(client->transport().transferCount(), 0u);

    // The id is gone: cancelling it again reaches nothing, and a new request under it runs.
    client->cancel(requestID);
    server.route(path, events(chunkEvent("c") + doneEvent()));
    Call again = call();
    // Reuses the cancelled ID on purpose. If a cancellation were remembered, this run would end
    // without an outcome.
    again.requestID = requestID;
    EXPECT_TRUE(run(again).outcome);

    // The task cancelled.
    server.route("/v2/chat/completions", held);
    Call elsewhere = call();
    elsewhere.connection.baseURL = server.url("/v2");
    std::stop_source stop;
    pieces.clear();
    auto stopped = begin(elsewhere, pieces, stop.get_token());
    test::driveUntil(executor, [&] { return pieces.size() == 1; });
    stop.request_stop();
    // Stopping the task ends in CancellationError, while cancel() with the request ID ends in
    // ProviderURLError with the code cancelled.
    EXPECT_TRUE(test::holds<CancellationError>(failureOf([&] { (void)test::driveUntilDecided(executor, stopped); })));

    // Private Mode switched on while the reader waits.
    server.route("/v3/chat/completions", held);
    elsewhere.connection.baseURL = server.url("/v3");
    pieces.clear();
    Call late = call();
    // Taken while Private Mode is off and used after it has been switched on, to show that an old
    // permit does not stay valid.
    late.permit = gate->currentPermit();
    auto privateMode = begin(elsewhere, pieces);
    test::driveUntil(executor, [&] { return pieces.size() == 1; });
    gate->setEnabled(true);
    const std::exception_ptr thrown = failureOf([&] { (void)test::driveUntilDecided(executor, privateMode); });
    EXPECT_TRUE(test::holds<PrivateModeError>(thrown) || errorOf<ProviderURLError>(thrown) == ProviderURLError(URLCode::cancelled));
    const std::size_t connections = server.connectionCount();
    EXPECT_TRUE(test::holds<PrivateModeError>(run(late).error));
    EXPECT_EQ(server.connectionCount(), connections);
}

}  // namespace
}  // namespace korvel
