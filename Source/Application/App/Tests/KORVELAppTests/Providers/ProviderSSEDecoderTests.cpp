/*
 * Feeds the provider stream decoder one line at a time and checks what comes out: pieces of text,
 * a finish reason, the reported model and token counts, or a client error. The `data:` lines
 * gather in `event`, an empty line hands the gathered text over as one JSON chunk, and `[DONE]`
 * ends the stream. A decoder carries its state from line to line, so the order of lines matters
 * and each error case starts with a new decoder. The last test reads model names and token counts
 * into an outcome directly, without a decoder.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Providers/ProviderClientError.h"
#include "Providers/ProviderSSEDecoder.h"
#include "Support/ProviderClientFixture.h"

namespace korvel {
namespace {

using test::errorOf;
using test::failureOf;

// Feeds the lines and returns what the last one gave.
std::optional<std::string> feed(ProviderSSEDecoder& decoder, const std::vector<std::string>& lines) {
    // Results of earlier lines are overwritten, so a list that ends in "" returns what the
    // dispatch of its event gave.
    std::optional<std::string> last;
    for (const std::string& line : lines) last = decoder.consume(line);
    return last;
}

std::optional<ProviderClientError> clientError(ProviderSSEDecoder& decoder, const std::vector<std::string>& lines) {
    return errorOf<ProviderClientError>(failureOf([&] { (void)feed(decoder, lines); }));
}

TEST(ProviderSSEDecoderTests, DataLinesGatherIntoOneEventAndAnEmptyLineDispatchesIt) {
    ProviderSSEDecoder decoder;
    // No space, one space: the same value; a second space belongs to the data.
    EXPECT_EQ(feed(decoder, {"data:x"}), std::nullopt);
    // No empty line has come yet, so the value is still in `event`; clearing it by hand stands in
    // for a dispatch.
    EXPECT_EQ(decoder.event, "x");
    decoder.event.clear();
    (void)decoder.consume("data: x");
    EXPECT_EQ(decoder.event, "x");
    decoder.event.clear();
    (void)decoder.consume("data:  x");
    EXPECT_EQ(decoder.event, " x");
    decoder.event.clear();
    (void)feed(decoder, {"data: a", ": a comment", "event: message", "id: 7", "retry: 10", "data: b"});
    // The comment, `event`, `id` and `retry` lines add nothing, and the two values are joined by a
    // single line feed.
    EXPECT_EQ(decoder.event, "a\nb");
    decoder.event.clear();

    EXPECT_EQ(feed(decoder, {R"(data: {"choices":[{"index":0,"delta":{"content":"Hel"}}]})", ""}), "Hel");
    EXPECT_TRUE(decoder.event.empty());
    // Empty content is still a result, "" and not `nullopt`; null or absent content, below, gives
    // `nullopt`.
    EXPECT_EQ(feed(decoder, {R"(data: {"choices":[{"delta":{"content":""}}]})", ""}), "");
    EXPECT_EQ(feed(decoder, {R"(data: {"choices":[{"delta":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})", ""}),
              "ab");
    EXPECT_EQ(feed(decoder, {R"(data: {"choices":[{"delta":{"content":null}}]})", ""}), std::nullopt);
    EXPECT_EQ(feed(decoder, {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", ""}), std::nullopt);
    EXPECT_EQ(decoder.consume(""), std::nullopt);
    EXPECT_FALSE(decoder.receivedFinishReason);

    // Usage alone, with no choice; then "[DONE]" and nothing after it counts.
    EXPECT_EQ(feed(decoder, {R"(data: {"model":"m1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", ""}), std::nullopt);
    EXPECT_EQ(decoder.outcome.reportedModel, "m1");
    EXPECT_EQ(decoder.outcome.promptTokens, 5);
    EXPECT_EQ(decoder.outcome.completionTokens, 2);
    EXPECT_EQ(feed(decoder, {"data: [DONE]", ""}), std::nullopt);
    EXPECT_TRUE(decoder.finished);
    // Once `finished` is set, lines are dropped unread: `data: {` is broken JSON and would
    // otherwise throw at its empty line.
    EXPECT_EQ(feed(decoder, {R"(data: {"choices":[{"delta":{"content":"late"}}]})", "", "data: {", ""}), std::nullopt);
    EXPECT_TRUE(decoder.event.empty());
}

TEST(ProviderSSEDecoderTests, AFinishReasonIsTakenOnlyWhenKnownAndTheChunkIsComplete) {
    ProviderSSEDecoder stopped;
    EXPECT_EQ(feed(stopped, {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", ""}), std::nullopt);
    EXPECT_TRUE(stopped.receivedFinishReason);
    EXPECT_EQ(stopped.outcome.finishReason, "stop");
    for (const char* reason : {"length", "content_filter"}) {
        ProviderSSEDecoder decoder;
        (void)feed(decoder, {std::string(R"(data: {"choices":[{"delta":{},"finish_reason":")") + reason + "\"}]}", ""});
        EXPECT_EQ(decoder.outcome.finishReason, reason);
    }
    // A null finish reason counts as absent, although the chunk is accepted.
    ProviderSSEDecoder nullReason;
    (void)feed(nullReason, {R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":null}]})", ""});
    EXPECT_FALSE(nullReason.receivedFinishReason);

    // For some keys mere presence is enough to refuse: `error` and `tool_calls` count even when
    // null. The first chunk has a known finish reason but no `delta`, and the last is cut off in
    // mid-JSON.
    const std::vector<std::string> refused = {
        R"({"choices":[{"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
        R"({"choices":[{"delta":{"tool_calls":[]}}]})",
        R"({"choices":[{"delta":{"tool_calls":null}}]})",
        R"({"choices":[{"delta":{"function_call":{}}}]})",
        R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
        R"({"choices":[{"delta":[]}]})",
        R"({"choices":["a"]})",
        R"({"choices":{}})",
        R"({"delta":{"content":"a"}})",
        R"({"error":null,"choices":[]})",
        R"({"error":{"message":"overloaded"}})",
        R"({"choices":[{"delta":{"content":7}}]})",
        R"({"choices":[{"delta":{"content":[{"type":"image_url"}]}}]})",
        R"([1])",
        R"({"choices":)",
    };
    for (const std::string& chunk : refused) {
        ProviderSSEDecoder decoder;
        EXPECT_EQ(clientError(decoder, {"data: " + chunk, ""}), ProviderClientError::invalidResponse()) << chunk;
        // The event is emptied even when its chunk throws, so the bad text cannot run into a
        // following event.
        EXPECT_TRUE(decoder.event.empty()) << chunk;
    }
}

TEST(ProviderSSEDecoderTests, OneEventHoldsLessThanHalfAMebibyteCountingItsLineFeed) {
    ProviderSSEDecoder accepted;
    // The size check adds the bytes already gathered, the new value and one line feed, up to
    // 524288: 524287 + 1 just fits, 524288 + 1 does not.
    EXPECT_EQ(feed(accepted, {"data:" + std::string(524287, 'a')}), std::nullopt);
    ProviderSSEDecoder refused;
    EXPECT_EQ(clientError(refused, {"data:" + std::string(524288, 'a')}), ProviderClientError::limit());
    ProviderSSEDecoder joined;
    EXPECT_EQ(clientError(joined, {"data:" + std::string(262144, 'a'), "data:" + std::string(262144, 'a')}), ProviderClientError::limit());
    ProviderSSEDecoder fits;
    // Here 262143 + 262144 + 1 makes exactly 524288, while the pair above comes to 524289.
    EXPECT_EQ(feed(fits, {"data:" + std::string(262143, 'a'), "data:" + std::string(262144, 'a')}), std::nullopt);
    EXPECT_EQ(fits.event.size(), 524288u);
}

TEST(ProviderGenerationOutcomeTests, OnlyValidModelNamesAndTokenCountsAreRead) {
    ProviderGenerationOutcome outcome;
    // Both ends of the token range, 0 and 100000000, are valid.
    outcome.read(JSON{{"model", "m"}, {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 100000000}}}});
    EXPECT_EQ(outcome.reportedModel, "m");
    EXPECT_EQ(outcome.promptTokens, 0);
    EXPECT_EQ(outcome.completionTokens, 100000000);

    // A name one byte too long, counts just outside the range, and values of another type: a
    // boolean, a float, a string, an array. The largest unsigned 64-bit number must not wrap into
    // a small or negative count.
    const std::vector<std::string> ignored = {
        R"({"model":")" + std::string(513, 'm') + R"("})",
        R"({"model":7,"usage":{"prompt_tokens":-1,"completion_tokens":100000001}})",
        R"({"usage":{"prompt_tokens":true,"completion_tokens":1.0}})",
        R"({"usage":{"prompt_tokens":"3","completion_tokens":18446744073709551615}})",
        R"({"usage":[1]})",
    };
    for (const std::string& text : ignored) {
        // Starting from a filled outcome also catches a bad value that resets a field instead of
        // leaving it alone.
        ProviderGenerationOutcome unchanged = outcome;
        unchanged.read(readJSON(text));
        EXPECT_EQ(unchanged, outcome) << text;
    }
    ProviderGenerationOutcome longest;
    longest.read(JSON{{"model", std::string(512, 'm')}});
    EXPECT_EQ(longest.reportedModel, std::string(512, 'm'));
}

}  // namespace
}  // namespace korvel
