/*
 * Checks how finished model output becomes the segments a client sees. The raw text is split at
 * the thinking tags, then the answer is handled by what the request asked for: plain text, a
 * response format, a tool envelope or free text with tool calls. The helpers build such requests
 * and run the text through the final shaping step, which returns a replacement for everything
 * streamed before. The last test covers the pieces sent while output is still arriving, where a
 * projector carries state from one call to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KORVELBrightArcNative/KORVELFlashOutputShaping.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::brightarc;
using Shaping = KORVELFlashOutputShaping;
using Kind = KORVELReasoningSegmentKind;
using Stop = RuntimeGenerationStopReason;

namespace {

// "call_" and 32 upper-case hexadecimal digits.
bool isCallID(std::string_view id) {
    // 5 + 32 = 37 characters. The length is checked first, so begin() + 5 stays inside the text.
    if (id.size() != 37 || !id.starts_with("call_")) return false;
    return std::all_of(id.begin() + 5, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The schema wants exactly one string, q, so a test can break it with a number or by leaving
// arguments out.
KORVELFlashFunction tool(std::string name, std::optional<bool> strict = true) {
    return {std::move(name), "",
            KORVELFlashJSON::parse(
                R"({"type":"object","additionalProperties":false,"required":["q"],"properties":{"q":{"type":"string"}}})"),
            strict};
}

KORVELFlashRequest request(bool thinking = false) {
    KORVELFlashRequest r;
    // The arrow needs generation to be present in a default request, and the other request helpers
    // rely on that too.
    r.generation->enableThinking = thinking;
    return r;
}

KORVELFlashRequest withTools(std::vector<KORVELFlashFunction> tools, std::string choice) {
    KORVELFlashRequest r;
    r.tools = std::move(tools);
    r.generation->toolChoice = std::move(choice);
    return r;
}

KORVELFlashRequest withFormat(std::string kind, std::optional<std::string> schema) {
    KORVELFlashRequest r;
    r.generation->responseFormat = KORVELFlashStructuredOutput{
        std::move(kind), std::nullopt, schema ? std::optional(KORVELFlashJSON::parse(*schema)) : std::nullopt, true};
    return r;
}

std::vector<KORVELReasoningSegment> segments(std::string_view output, const KORVELFlashRequest& r, bool constrained = false,
                                             Stop reason = Stop::stop) {
    const auto chunk = Shaping::shapedEnd(output, reason, constrained, r, nullptr);
    EXPECT_EQ(chunk.text, "");
    // The final chunk has no text of its own. Its update must be marked as replacing, or the
    // shaped answer would be added to what was already streamed.
    EXPECT_TRUE(chunk.update && chunk.update->replacesExisting);
    return chunk.update ? chunk.update->segments : std::vector<KORVELReasoningSegment>{};
}

std::string answer(std::string_view output, const KORVELFlashRequest& r, bool constrained) {
    const auto result = segments(output, r, constrained);
    // Takes the last segment, as the answer follows the reasoning. Output that is reasoning alone
    // would come back as if it were the answer.
    return result.empty() ? "" : result.back().text;
}

std::string codeOf(const std::function<void()>& operation) {
    const auto error = test::thrownError<KORVELFlashError>(operation);
    // An empty string means that no such error was thrown, so a missing refusal cannot match an
    // expected code.
    return error ? error->code : "";
}


}  // namespace

TEST(KORVELFlashOutputShaping, ThinkSplitAndEmptyOutput) {
    // The tags go, and so does the white space around the answer.
    EXPECT_EQ(segments("<think>R</think>\n\nA \n", request(true)),
              (std::vector<KORVELReasoningSegment>{{Kind::reasoning, "R"}, {Kind::answer, "A"}}));
    // Without a closing tag everything is reasoning and there is no answer segment.
    EXPECT_EQ(segments("<think>still thinking", request(true)),
              (std::vector<KORVELReasoningSegment>{{Kind::reasoning, "still thinking"}}));
    EXPECT_EQ(segments("R</think>\u00A0A\u2028", request(true)),
              (std::vector<KORVELReasoningSegment>{{Kind::reasoning, "R"}, {Kind::answer, "A"}}));
    // With thinking off the tags are ordinary text, and even the trailing space stays.
    EXPECT_EQ(segments("<think>R</think> A ", request(false)),
              (std::vector<KORVELReasoningSegment>{{Kind::answer, "<think>R</think> A "}}));
    // Empty parts make no segments, so the result is an empty list and not two blank entries.
    EXPECT_TRUE(segments("<think></think> \n", request(true)).empty());
    EXPECT_TRUE(segments("", request(false)).empty());
}

TEST(KORVELFlashOutputShaping, ResponseFormats) {
    // Cut by the token limit: the raw answer, not checked.
    EXPECT_EQ(segments(R"({"a":[1,)", withFormat("json_object", std::nullopt), true, Stop::length),
              (std::vector<KORVELReasoningSegment>{{Kind::answer, R"({"a":[1,)"}}));
    // A checked answer is written out again, with keys in sorted order and without the spaces.
    EXPECT_EQ(answer(R"( { "b" : 2, "a" : 1 } )", withFormat("json_object", std::nullopt), true), R"({"a":1,"b":2})");
    EXPECT_EQ(codeOf([] { answer("[1]", withFormat("json_object", std::nullopt), true); }), "structured_output_not_object");
    const std::string arrays = R"({"type":"array","items":{"type":"integer"}})";
    EXPECT_EQ(answer("[ 1 ]", withFormat("json_schema", arrays), true), "[1]");
    // A "json_object" format with a schema is held to the schema, not to being an object.
    EXPECT_EQ(answer("[1]", withFormat("json_object", arrays), true), "[1]");
    // An object would satisfy plain json_object. The code names the schema, which shows that it
    // decides here.
    EXPECT_EQ(codeOf([&] { answer(R"({"a":1})", withFormat("json_object", arrays), true); }), "schema_output_mismatch");

    // Beside an active tool that is not strict, the grammar came from the format: its answer is
    // the format's, not a tool envelope's.
    const std::string object = R"({"type":"object","additionalProperties":false,"required":["a"],"properties":{"a":{"type":"integer"}}})";
    auto mixed = withFormat("json_schema", object);
    mixed.tools = std::vector{tool("lookup", false)};
    mixed.generation->toolChoice = "auto";
    // This output has neither a response nor a tool_calls key, so unwrapping it as an envelope
    // could not give this answer.
    EXPECT_EQ(answer(R"({"a": 1})", mixed, true), R"({"a":1})");
}

TEST(KORVELFlashOutputShaping, ToolEnvelope) {
    // Both functions are offered, but the choice makes a the active one.
    const auto r = withTools({tool("a"), tool("b")}, "function:a");
    // A plain reply inside the envelope is unwrapped to its text.
    EXPECT_EQ(answer(R"({"response":"hi"})", withTools({tool("a")}, "auto"), true), "hi");

    const auto converted = KORVELFlashJSON::parse(answer(R"({"tool_calls":[{"name":"a","arguments":{"q":"x"}}]})", r, true));
    const auto& call = converted.object()->at("tool_calls").array()->at(0);
    const std::string id = *call.object()->at("id").string();
    EXPECT_TRUE(isCallID(id)) << id;
    // The arguments turn from an object into a string holding JSON, hence the escaped quotes. The
    // id is new for each call, so the expected text takes it from the result after its form was
    // checked.
    EXPECT_EQ(converted.json(),
              R"({"tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"a"},"id":")" + id + R"(","type":"function"}]})");

    auto parallel = withTools({tool("a")}, "required");
    const auto two = KORVELFlashJSON::parse(
        answer(R"({"tool_calls":[{"name":"a","arguments":{"q":"x"}},{"name":"a","arguments":{"q":"y"}}]})", parallel, true));
    const auto& calls = *two.object()->at("tool_calls").array();
    ASSERT_EQ(calls.size(), 2u);
    // Both calls name the same function, so the id is what tells them apart.
    EXPECT_NE(calls[0].object()->at("id"), calls[1].object()->at("id"));

    // "b" is offered but not active: the envelope refuses it before any conversion, and the
    // conversion alone refuses it too.
    const std::string callOfB = R"({"tool_calls":[{"name":"b","arguments":{"q":"x"}}]})";
    EXPECT_EQ(codeOf([&] { answer(callOfB, r, true); }), "schema_output_mismatch");
    EXPECT_EQ(codeOf([&] { Shaping::toolCall(KORVELFlashJSON::parse(R"({"name":"b","arguments":{"q":"x"}})"), r, nullptr); }),
              "invalid_tool_output");
    EXPECT_EQ(codeOf([&] { Shaping::toolCall(KORVELFlashJSON::parse(R"({"name":"a"})"), r, nullptr); }), "invalid_tool_output");
    // A known function with a wrongly typed argument fails its own schema, which gives another
    // code than an unknown name or missing arguments.
    EXPECT_EQ(codeOf([&] { Shaping::toolCall(KORVELFlashJSON::parse(R"({"name":"a","arguments":{"q":1}})"), r, nullptr); }),
              "schema_output_mismatch");
}

TEST(KORVELFlashOutputShaping, UnconstrainedToolTurnsGoThroughTheParser) {
    // A tool that is not strict leaves the output unconstrained, so calls have to be found in free
    // text.
    const auto r = withTools({tool("a", false)}, "auto");
    EXPECT_EQ(answer("Just text.", r, false), "Just text.");
    const auto converted =
        KORVELFlashJSON::parse(answer("Calling.\n<tool_call>{\"name\":\"a\",\"arguments\":{\"q\":\"x\"}}</tool_call>", r, false));
    // Text before the call is kept as content, including its line break.
    EXPECT_EQ(*converted.object()->at("content").string(), "Calling.\n");
    const auto& call = converted.object()->at("tool_calls").array()->at(0);
    EXPECT_TRUE(isCallID(*call.object()->at("id").string()));
    EXPECT_EQ(*call.object()->at("function").object()->at("arguments").string(), R"({"q":"x"})");
    // The tag is not closed. The parser throws a different error type, which codeOf would not
    // report.
    EXPECT_THROW(answer("<tool_call>{}", r, false), KORVELFlashFunctionCallingError);
}

TEST(KORVELFlashOutputShaping, StreamingPassesPiecesWithTheProjectorsView) {
    EXPECT_EQ(Shaping::streamed("", nullptr), std::nullopt);
    EXPECT_EQ(Shaping::streamed("x", nullptr), (Shaping::Chunk{"x", std::nullopt}));
    EXPECT_EQ(Shaping::unshapedEnd(nullptr), std::nullopt);

    // The projector is passed by pointer and remembers earlier pieces, so the calls below must
    // stay in this order.
    auto projector = *KORVELRuntimeReasoningProjector::make(
        {1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt,
         KORVELReasoningRuntimeAdapter::qwenFlashThinking},
        true);
    const auto first = Shaping::streamed("Let me", &projector);
    ASSERT_TRUE(first && first->update);
    EXPECT_EQ(first->update->segments, (std::vector<KORVELReasoningSegment>{{Kind::reasoning, "Let me"}}));
    // These characters may be the start of </think>, so the piece is passed on as text but the
    // view is not updated yet.
    EXPECT_EQ(Shaping::streamed("</th", &projector), (Shaping::Chunk{"</th", std::nullopt}));
    const auto last = Shaping::unshapedEnd(&projector);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "");
    // At the end no more pieces can complete the tag, so the projector gives a last update, with
    // no text beside it.
    EXPECT_TRUE(last->update);
}
