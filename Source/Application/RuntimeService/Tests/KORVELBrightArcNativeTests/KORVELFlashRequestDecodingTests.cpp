/*
 * Checks how the text of a request configuration becomes a KORVELFlashRequest, or which error code
 * refuses it. Small helpers join JSON fragments into configurations, and a table pairs each one
 * with a code or with a check on the decoded request. The table goes straight to
 * `decodeConfiguration`, whereas `decode` first asks the memory guard and then insists on the
 * canonical text that `RuntimeBrightArcRequest::make` produces. The tests after the table cover
 * that order, the depth limit on embedded JSON, and the key order and number format that reach the
 * chat template.
 */
#include <gtest/gtest.h>

#include <functional>

#include "KORVELBrightArcFixtures/ConstrainedDecodingFixtures.h"
#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::brightarc;
namespace fx = korvel::brightarc::fixtures;

namespace {

using Check = std::function<void(const KORVELFlashRequest&)>;

// A row with a code is compared by that code alone, and its `check` is not run. A row without one
// must decode and hold `generation`; `check` may stay empty when decoding is all that matters.
struct Case {
    std::string configuration;
    std::string code;  // empty: decodes, and `check` holds
    Check check = {};
};

const std::string tool = R"({"name":"lookup","parametersJSON":"{\"type\":\"object\"}"})";
const std::string otherTool = R"({"name":"other","parametersJSON":"{\"type\":\"object\"}"})";

// `arguments` is pasted into a JSON string as it stands, so the caller has to put a backslash
// before its quotes, while `{}` and `[1]` need nothing. The default is an empty object because
// arguments must be an object: `[1]` is refused with `invalid_tool_arguments`.
std::string call(const std::string& id, const std::string& arguments = "{}") {
    return R"({"id":")" + id + R"(","name":"lookup","argumentsJSON":")" + arguments + R"("})";
}
// Takes the calls as comma-separated text without brackets. The answers to them must follow at
// once: `c1` followed by a user message, or by the end of the list, is `unfinished_tool_history`.
// An id may not be used twice, neither within one message nor after it has been answered.
std::string assistantCalling(const std::string& calls) {
    return R"({"role":"assistant","content":"","toolCalls":[)" + calls + "]}";
}
std::string answer(const std::string& id) { return R"({"role":"tool","content":"ok","toolCallID":")" + id + R"("})"; }
const std::string user = R"({"role":"user","content":"hi"})";
// The result is a whole object. Some tests cut off its opening brace with `substr(1)` and put a
// `tools` member in front, so the brace has to stay the first character. The comma goes in front
// of an item once something has been joined, which leaves none at the end.
std::string messages(const std::vector<std::string>& list) {
    std::string joined;
    for (const auto& item : list) joined += (joined.empty() ? "" : ",") + item;
    return R"({"messages":[)" + joined + "]}";
}

Check expectTopK(std::int64_t value) {
    return [value](const KORVELFlashRequest& r) { EXPECT_EQ(r.topK, value); };
}
Check expectChoice(std::string choice) {
    return [choice](const KORVELFlashRequest& r) { EXPECT_EQ(r.generation->toolChoice, choice); };
}
Check expectHistoryRoles(std::vector<std::string> roles) {
    return [roles](const KORVELFlashRequest& r) {
        std::vector<std::string> actual;
        for (const auto& entry : r.history) actual.push_back(entry.at("role").get<std::string>());
        EXPECT_EQ(actual, roles);
    };
}

// Gives the refusal's code, or an empty string when the text decodes, the same convention as
// `Case::code`. Another exception type is not caught and fails the test.
std::string codeOf(const std::string& configuration) {
    try {
        KORVELFlashRequest::decodeConfiguration(configuration, {}, nullptr);
    } catch (const KORVELFlashError& error) {
        return error.code;
    }
    return "";
}

}  // namespace

// The texts skip the canonical check of `decode`, so spellings such as `64.0`, `1e20` and `-0.0`
// reach the field rules. An integral `64.0` counts as 64, but a boolean or a quoted number is
// refused. `topK` runs from 0 to 248320 inclusive, and `seed` covers all 64 bits:
// 18446744073709551615 is 2^64 - 1 and passes, one more does not.
TEST(KORVELFlashRequestDecoding, ConfigurationsFromParsingOn) {
    // The sampling limits apply to the value as a float. 1.401298464324817e-45 is the smallest
    // positive float and meets the rule that `topP` is above 0, while 1e-46 rounds to 0 and fails.
    // 3.4028234663852886e38 is the largest float and is allowed as a `repetitionPenalty`; 3.5e38
    // exceeds it.
    const std::vector<Case> cases = {
        {"{}", "", [](const KORVELFlashRequest& r) { EXPECT_EQ(r, KORVELFlashRequest{}); }},
        {"[]", "invalid_configuration"},
        {"3", "invalid_configuration"},
        {R"({"temperature":1,"max_tokens":5})", "unknown_configuration_field"},

        {R"({"topK":0})", "", expectTopK(0)},
        {R"({"topK":248320})", "", expectTopK(248320)},
        {R"({"topK":64.0})", "", expectTopK(64)},
        {R"({"topK":248321})", "invalid_top_k"},
        {R"({"topK":-1})", "invalid_top_k"},
        {R"({"topK":64.5})", "invalid_top_k"},
        {R"({"topK":1e20})", "invalid_top_k"},
        {R"({"topK":true})", "invalid_top_k"},
        {R"({"topK":"64"})", "invalid_top_k"},

        {R"({"temperature":2})", "", [](const KORVELFlashRequest& r) { EXPECT_EQ(r.temperature, 2.0f); }},
        {R"({"temperature":2.5})", "invalid_sampling"},
        {R"({"temperature":"1"})", "invalid_sampling"},
        {R"({"temperature":true})", "invalid_sampling"},
        {R"({"temperature":1e300})", "invalid_sampling"},
        {R"({"topP":0})", "invalid_sampling"},
        {R"({"topP":1})", "", [](const KORVELFlashRequest& r) { EXPECT_EQ(r.topP, 1.0f); }},
        {R"({"topP":1.401298464324817e-45})", "", [](const KORVELFlashRequest& r) { EXPECT_GT(r.topP, 0.0f); }},
        {R"({"topP":1e-46})", "invalid_sampling"},
        {R"({"minP":-0.0})", ""},
        {R"({"frequencyPenalty":-2,"presencePenalty":2})", ""},
        {R"({"presencePenalty":2.01})", "invalid_sampling"},
        {R"({"repetitionPenalty":3.4028234663852886e38})", ""},
        {R"({"repetitionPenalty":3.5e38})", "invalid_sampling"},
        {R"({"repetitionPenalty":0})", "invalid_sampling"},

        {R"({"seed":42})", "", [](const KORVELFlashRequest& r) { EXPECT_EQ(r.seed, 42u); }},
        {R"({"seed":18446744073709551615})", "",
         [](const KORVELFlashRequest& r) { EXPECT_EQ(r.seed, 18446744073709551615u); }},
        {R"({"seed":18446744073709551616})", "invalid_seed"},
        {R"({"seed":-1})", "invalid_seed"},
        {R"({"seed":1.5})", "invalid_seed"},
        {R"({"seed":false})", "invalid_seed"},

        {R"({"enableThinking":1})", "invalid_boolean"},
        {R"({"parallelToolCalls":"true"})", "invalid_boolean"},
        {R"({"stop":["a","b","c","d","e"]})", "invalid_generation_options"},
        {R"({"stop":[""]})", "invalid_generation_options"},
        {R"({"stop":"x"})", "invalid_stop"},
        {R"({"stop":["x",1]})", "invalid_stop"},
        {R"({"reasoningEffort":"low"})", "invalid_generation_options"},
        {R"({"enableThinking":true,"reasoningEffort":"high"})", "invalid_generation_options"},
        {R"({"reasoningEffort":3})", "invalid_reasoning_effort"},
        {R"({"enableThinking":true,"reasoningEffort":"xhigh","stop":["x"]})", "",
         [](const KORVELFlashRequest& r) {
             // This effort is accepted with thinking on, where `high` is refused; `low` is refused
             // while thinking is off.
             EXPECT_EQ(r.generation->reasoningEffort, "xhigh");
             EXPECT_EQ(r.generation->stop, std::vector<std::string>{"x"});
         }},

        {R"({"tools":[]})", "",
         [](const KORVELFlashRequest& r) {
             // An empty list stays a present, empty `tools` and is not dropped. With nothing to
             // call, a choice left open becomes `none`, while an explicit `required` is refused
             // with `tool_choice_without_tools`.
             EXPECT_EQ(r.tools, std::vector<KORVELFlashFunction>{});
             EXPECT_EQ(r.generation->toolChoice, "none");
         }},
        {R"({"tools":[],"toolChoice":"required"})", "tool_choice_without_tools"},
        {R"({"toolChoice":"function:lookup"})", "invalid_tool_choice"},
        {R"({"toolChoice":1})", "invalid_tool_choice"},
        {R"({"tools":[)" + tool + "]}", "",
         [](const KORVELFlashRequest& r) {
             // With a tool and no stated choice the decoder fills in `auto`. A named choice has to
             // match a tool exactly: `function:lookup ` with a trailing space is refused.
             EXPECT_EQ(r.generation->toolChoice, "auto");
             ASSERT_EQ(r.tools->size(), 1u);
             // The missing description becomes an empty string and the missing `strict` becomes
             // true.
             EXPECT_EQ(r.tools->front(), (KORVELFlashFunction{"lookup", "", KORVELFlashJSON::parse(R"({"type":"object"})"), true}));
         }},
        {R"({"toolChoice":"function:lookup","tools":[)" + tool + "]}", "", expectChoice("function:lookup")},
        {R"({"toolChoice":"function:other","tools":[)" + tool + "]}", "invalid_tool_choice"},
        {R"({"toolChoice":"function:lookup ","tools":[)" + tool + "]}", "invalid_tool_choice"},
        {R"({"tools":[)" + tool + "," + tool + "]}", "duplicate_tool_name"},
        {R"({"tools":[{"name":"a","parametersJSON":"[]"}]})", "invalid_tools"},
        {R"({"tools":[{"name":"a","parametersJSON":"{}","extra":1}]})", "invalid_tools"},
        {R"({"tools":[{"name":"a b","parametersJSON":"{}"}]})", "invalid_tools"},
        {R"({"tools":[{"name":"a"}]})", "invalid_tools"},
        {R"({"tools":[{"name":"a","parametersJSON":"{}"},3]})", "invalid_tools"},
        {R"({"tools":{}})", "invalid_tools"},
        {R"({"tools":[{"name":"a","parametersJSON":"{}","strict":1}]})", "invalid_boolean"},
        {R"({"tools":[{"name":"a","parametersJSON":"{}","description":7,"strict":false}]})", "",
         [](const KORVELFlashRequest& r) {
             // A description that is not a string is treated like a missing one. `strict` is not
             // so lenient: the number 1 in its place is `invalid_boolean`.
             EXPECT_EQ(r.tools->front().description, "");
             EXPECT_EQ(r.tools->front().strict, false);
         }},

        {R"({"responseFormat":{"kind":"json_schema"}})", "missing_response_schema"},
        {R"({"responseFormat":{"kind":"json_schema","schemaJSON":5}})", "missing_response_schema"},
        {R"({"responseFormat":{"kind":"json_object"}})", "",
         [](const KORVELFlashRequest& r) {
             // Name and schema stay unset for `json_object`, and `strict` defaults to true. For
             // `json_schema` a missing or non-string `schemaJSON` is refused.
             EXPECT_EQ(r.generation->responseFormat, (KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true}));
         }},
        {R"({"responseFormat":{"kind":"json_object","extra":1}})", "invalid_response_format"},
        {R"({"responseFormat":{"kind":"text"}})", "invalid_response_format"},
        {R"({"responseFormat":[]})", "invalid_response_format"},
        {R"({"responseFormat":{"kind":"json_object","strict":"no"}})", "invalid_boolean"},
        {R"({"responseFormat":{"kind":"json_schema","schemaJSON":"{\"type\":\"string\",\"pattern\":\"a+\"}"}})",
         "unsupported_json_schema"},
        {R"({"responseFormat":{"kind":"json_schema","name":"out","schemaJSON":"{\"type\":\"array\",\"items\":{\"type\":\"string\"}}"},"tools":[)" + tool + "]}",
         "conflicting_output_constraints"},

        {messages({R"({"role":"system","content":"s"})", user, R"({"role":"assistant","content":"a"})"}), "",
         expectHistoryRoles({"system", "user", "assistant"})},
        {messages({user, R"({"role":"system","content":"s"})"}), "invalid_history"},
        {messages({R"({"role":"robot","content":""})"}), "invalid_history"},
        {messages({R"({"role":"user"})"}), "invalid_history"},
        {messages({R"({"role":"user","content":"","name":"x"})"}), "invalid_history"},
        {R"({"messages":{}})", "invalid_history"},
        {messages({assistantCalling(call("c1")), user}), "unfinished_tool_history"},
        {messages({assistantCalling(call("c1")), answer("c2")}), "unmatched_tool_result"},
        {messages({assistantCalling(call("c1")), R"({"role":"tool","content":"","toolCallID":"c1","toolCalls":[]})"}),
         "unmatched_tool_result"},
        {messages({R"({"role":"user","content":"","toolCallID":"c1"})"}), "unfinished_tool_history"},
        {messages({assistantCalling(call("c1") + "," + call("c1"))}), "invalid_tool_history"},
        {messages({assistantCalling(call("c1")), answer("c1"), assistantCalling(call("c1"))}), "invalid_tool_history"},
        {messages({assistantCalling(R"({"id":"c1","name":"lookup"})")}), "invalid_tool_history"},
        {messages({R"({"role":"user","content":"","toolCalls":[)" + call("c1") + "]}"}), "invalid_tool_history"},
        {messages({assistantCalling(call("c1"))}), "unfinished_tool_history"},
        {messages({assistantCalling(call("c1", "[1]"))}), "invalid_tool_arguments"},
        {messages({R"({"role":"user","content":"","reasoningContent":"r"})"}), "invalid_reasoning_history"},
        {messages({R"({"role":"assistant","content":"","reasoningContent":1})"}), "invalid_reasoning_history"},
        // A history call may name a function that is not offered; answers may come in any order.
        {messages({assistantCalling(call("c1") + "," + call("c2")), answer("c2"), answer("c1"), user}), "",
         expectHistoryRoles({"assistant", "tool", "tool", "user"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configuration);
        if (!c.code.empty()) {
            EXPECT_EQ(codeOf(c.configuration), c.code);
            continue;
        }
        const auto request = KORVELFlashRequest::decodeConfiguration(c.configuration, {}, nullptr);
        // Fatal, because several checks dereference `generation`.
        ASSERT_TRUE(request.generation);
        if (c.check) c.check(request);
    }
}

TEST(KORVELFlashRequestDecoding, WithoutConfigurationTheThinkingArgumentDecides) {
    // Absent counts as false, and whichever value is passed, no other field may move away from its
    // default.
    for (const auto thinking : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
        KORVELFlashRequest expected;
        expected.generation->enableThinking = thinking.value_or(false);
        EXPECT_EQ(KORVELFlashRequest::decode(std::nullopt, thinking, {}, nullptr), expected);
    }
    // With a configuration the argument is not used.
    EXPECT_EQ(KORVELFlashRequest::decode(RuntimeBrightArcRequest{"{}"}, true, {}, nullptr), KORVELFlashRequest{});
}

TEST(KORVELFlashRequestDecoding, GuardAndCanonicalFormComeBeforeParsing) {
    const auto contractError = [](const std::string& text) {
        return test::thrownError<RuntimeContractError>(
            [&] { KORVELFlashRequest::decode(RuntimeBrightArcRequest{text}, std::nullopt, {}, nullptr); });
    };
    // An unknown key, a space inside the braces and `1.50` for 1.5 each break the canonical form.
    // The error is then a contract error of kind `invalidCommand`, not the
    // `unknown_configuration_field` that an unknown key earns in `decodeConfiguration`.
    for (const std::string text : {R"({"max_tokens":5})", R"({ })", R"({"temperature":1.50})"}) {
        const auto error = contractError(text);
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->kind(), RuntimeContractError::Case::invalidCommand) << text;
    }

    // The guard is asked for 64 bytes per byte first; refusing stops the decode even for a text
    // the canonical check would refuse.
    struct Refused {};
    std::vector<std::uint64_t> asked;
    const auto refusing = [&](std::uint64_t bytes) {
        asked.push_back(bytes);
        throw Refused();
    };
    const std::string unknownKey = R"({"max_tokens":5})";
    EXPECT_THROW(KORVELFlashRequest::decode(RuntimeBrightArcRequest{unknownKey}, std::nullopt, {}, refusing), Refused);
    // The text is 16 bytes long, so the guard sees 64 * 16 = 1024, and it sees it once: after the
    // refusal nothing more is asked.
    EXPECT_EQ(asked, std::vector<std::uint64_t>{64u * unknownKey.size()});
}

TEST(KORVELFlashRequestDecoding, DecodesAFullConfiguration) {
    // The text goes through `make`, which yields the form `decode` accepts. `toolChoice` is `none`
    // here, and that lets the tool stand beside a JSON schema: with the choice left open, the
    // table expects `conflicting_output_constraints`.
    const std::string configuration =
        R"({"tools":[{"name":"lookup","description":"Finds.","parametersJSON":"{\"additionalProperties\":false,\"properties\":{},\"type\":\"object\"}","strict":true}],)"
        R"("toolChoice":"none","temperature":0.5,"topK":40,"seed":7,"enableThinking":true,)"
        R"("responseFormat":{"kind":"json_schema","name":"answer","schemaJSON":"{\"additionalProperties\":false,\"properties\":{\"a\":{\"type\":\"integer\"}},\"required\":[\"a\"],\"type\":\"object\"}"},)"
        R"("messages":[{"role":"user","content":"q"},)"
        R"({"role":"assistant","content":"","reasoningContent":"think","toolCalls":[{"id":"c1","name":"lookup","argumentsJSON":"{\"n\":[1,true,null]}"}]},)"
        R"({"role":"tool","content":"found","toolCallID":"c1"}]})";
    // The canonical check compiles the tools' envelope under the host's memory admission, which a
    // machine under memory pressure refuses whatever the request.
    std::optional<KORVELFlashRequest> decoded;
    std::vector<std::uint64_t> asked;
    try {
        decoded = KORVELFlashRequest::decode(RuntimeBrightArcRequest::make(configuration), std::nullopt, {},
                                             [&](std::uint64_t bytes) { asked.push_back(bytes); });
    } catch (const KORVELFlashError& error) {
        if (error.code == "schema_memory_unavailable") GTEST_SKIP() << "the host refuses memory now";
        throw;
    }
    const KORVELFlashRequest& request = *decoded;
    ASSERT_FALSE(asked.empty());
    // The size is that of the text `make` returns, which need not equal the literal's. Later
    // requests to the guard are allowed and not compared.
    EXPECT_EQ(asked.front(), 64u * RuntimeBrightArcRequest::make(configuration).configurationJSON.size());

    KORVELFlashRequest expected;
    expected.temperature = 0.5f;
    expected.topK = 40;
    expected.seed = 7;
    expected.tools = std::vector<KORVELFlashFunction>{
        {"lookup", "Finds.", KORVELFlashJSON::parse(R"({"type":"object","properties":{},"additionalProperties":false})"), true}};
    auto& options = *expected.generation;
    options.enableThinking = true;
    options.toolChoice = "none";
    options.responseFormat = KORVELFlashStructuredOutput{
        "json_schema", "answer", KORVELFlashJSON::parse(R"({"type":"object","additionalProperties":false,"required":["a"],"properties":{"a":{"type":"integer"}}})"), true};
    // History is stored under the names the template reads: `toolCallID` becomes `tool_call_id`,
    // `reasoningContent` becomes `reasoning_content`, and `toolCalls` becomes `tool_calls` with an
    // added type of `function`. The arguments change from a JSON string to an object.
    expected.history = {
        TemplateJSON{{"role", "user"}, {"content", "q"}},
        TemplateJSON{{"role", "assistant"},
                     {"content", ""},
                     {"tool_calls", TemplateJSON::array({TemplateJSON{
                                        {"id", "c1"},
                                        {"type", "function"},
                                        {"function", {{"name", "lookup"}, {"arguments", {{"n", TemplateJSON::array({1.0, true, nullptr})}}}}}}})},
                     {"reasoning_content", "think"}},
        TemplateJSON{{"role", "tool"}, {"content", "found"}, {"tool_call_id", "c1"}},
    };
    EXPECT_EQ(request, expected);
    // The comparison above treats 1.0 and 1 as equal, so the integer type needs its own check. A
    // double could be rendered as `1.0`.
    EXPECT_TRUE(request.history[1]["tool_calls"][0]["function"]["arguments"]["n"][0].is_number_integer());
}

namespace {

// Arguments of one history call: an object holding arrays nested `depth` deep in all.
std::string nestedArguments(std::size_t depth) {
    // The object counts as one level, so depth 3 gives an object around `[[]]`, with its quotes
    // escaped for `call`. `depth` must be at least 1, because 0 - 1 wraps around to a huge size.
    return "{\\\"a\\\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

}  // namespace

// Embedded JSON is nested no deeper than the grammar nests a schema (96), checked on its text
// before anything is parsed, so that no tree made of it can be too deep to copy or render.
TEST(KORVELFlashRequestDecoding, DeeplyNestedEmbeddedJSONIsRefusedBeforeParsing) {
    // In the outer configuration the arguments are just a long string, so the outer nesting stays
    // shallow. At these depths a recursive parser or destructor could exhaust the stack, which
    // would end the test program instead of throwing.
    for (const std::size_t depth : {std::size_t{50000}, std::size_t{200000}}) {
        const std::string configuration = messages({assistantCalling(call("c", nestedArguments(depth))), answer("c")});
        const auto error = test::thrownError<KORVELFlashError>(
            [&] { KORVELFlashRequest::decode(RuntimeBrightArcRequest::make(configuration), std::nullopt, {}, nullptr); });
        ASSERT_TRUE(error) << depth;
        EXPECT_EQ(error->code, "invalid_tool_arguments") << depth;
    }
    // The limit is inclusive: the object and 95 arrays make 96 levels and pass, one more array is
    // refused.
    EXPECT_EQ(codeOf(messages({assistantCalling(call("c", nestedArguments(96))), answer("c")})), "");
    EXPECT_EQ(codeOf(messages({assistantCalling(call("c", nestedArguments(97))), answer("c")})), "invalid_tool_arguments");
    // Brackets inside strings are text, not nesting.
    EXPECT_EQ(codeOf(messages({assistantCalling(call("c", "{\\\"a\\\":\\\"" + std::string(200, '[') + "\\\"}")), answer("c")})), "");

    // Same counting for a tool's schema: the object is the first level and `default` holds the
    // other `depth` - 1. Going past the limit is reported as `invalid_tools` here.
    const auto toolNested = [](std::size_t depth) {
        return R"({"tools":[{"name":"deep","parametersJSON":"{\"type\":\"object\",\"default\":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + R"(}"}]})";
    };
    EXPECT_EQ(codeOf(toolNested(50000)), "invalid_tools");
    EXPECT_EQ(codeOf(toolNested(97)), "invalid_tools");
}

// The chat template sees tools and history calls in the caller's key order, not sorted.
TEST(KORVELFlashRequestDecoding, ToolsAndCallArgumentsKeepTheCallersKeyOrder) {
    const std::string parameters = R"({\"type\":\"object\",\"properties\":{\"unit\":{\"type\":\"string\"},\"city\":{\"type\":\"string\"}}})";
    // `substr(1)` drops the opening brace of what `messages` returns, so its member continues the
    // object begun with `tools` and its last brace closes the whole.
    const std::string configuration = R"({"tools":[{"name":"lookup","parametersJSON":")" + parameters + R"("}],)" +
                                      messages({assistantCalling(call("c", R"({\"unit\":\"C\",\"city\":\"Oslo\"})")), answer("c")}).substr(1);
    const KORVELFlashRequest request = KORVELFlashRequest::decodeConfiguration(configuration, {}, nullptr);
    // Dumped text is compared because it shows the order of keys, which equality of values need
    // not. The absent description is written as an empty string, and `strict` is left out of what
    // the template sees.
    EXPECT_EQ(request.toolTemplate(request.activeTools().at(0)).dump(),
              R"({"type":"function","function":{"name":"lookup","description":"","parameters":{"type":"object","properties":{"unit":{"type":"string"},"city":{"type":"string"}}}}})");
    EXPECT_EQ(request.history.at(0)["tool_calls"][0].dump(),
              R"({"id":"c","type":"function","function":{"name":"lookup","arguments":{"unit":"C","city":"Oslo"}}})");
}

// Numbers reach the template as the caller wrote them: an integral one prints as an integer, any
// other as its double, in the tools' schemas and in history calls alike.
TEST(KORVELFlashRequestDecoding, TheTemplateRendersNumbersAsTheCallerWroteThem) {
    if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
    const std::string parameters =
        R"({\"type\":\"object\",\"properties\":{\"days\":{\"type\":\"integer\",\"maximum\":14,\"multipleOf\":0.5}}})";
    const std::string configuration =
        R"({"tools":[{"name":"weather","parametersJSON":")" + parameters + R"("}],)" +
        messages({user, assistantCalling(call("c", R"({\"unit\":\"C\",\"city\":\"Oslo\",\"days\":2})")), answer("c"),
                  assistantCalling(call("d", R"({\"days\":1.5,\"big\":9007199254740991,\"e\":1e2})")), answer("d")})
            .substr(1);
    const KORVELFlashRequest request = KORVELFlashRequest::decodeConfiguration(configuration, {}, nullptr);
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const auto& function : request.activeTools()) tools.push_back(request.toolTemplate(function));
    const std::string prompt = fx::qwen3Tokenizer(models::fixtures::qwen3TokenizerFolder())
                                   .renderChatTemplate(nlohmann::ordered_json(request.history), tools,
                                                       nlohmann::ordered_json(request.templateContext()));
    EXPECT_NE(prompt.find(R"({"unit": "C", "city": "Oslo", "days": 2})"), std::string::npos) << prompt;
    // The value counts, not its spelling: `1e2` prints as 100 and 1.5 stays a fraction.
    // 9007199254740991 is 2^53 - 1, a range in which doubles hold every integer exactly, and must
    // keep all its digits.
    EXPECT_NE(prompt.find(R"({"days": 1.5, "big": 9007199254740991, "e": 100})"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find(R"("maximum": 14, "multipleOf": 0.5)"), std::string::npos) << prompt;
    // Searches the whole prompt, so an integral number printed as `14.0` or `2.0` is caught in
    // schemas and calls alike.
    EXPECT_EQ(prompt.find(".0"), std::string::npos) << prompt;
}
