/*
 * Checks how model output is split into reasoning, content and tool calls, which reason a
 * malformed output is rejected with, and how value types are found in a parameter schema. The
 * parsing tests share one pair of functions and go through the local parse, while reasonOf turns a
 * rejection into its reason. A call may be written as a JSON object or as nested function and
 * parameter tags, and both forms end as JSON argument text. The last test uses
 * KORVELFlashXMLSchemaContext directly, with its limits on references, nesting and size.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KORVELBrightArcNative/KORVELFlashToolResponse.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::brightarc;
using Reason = KORVELFlashFunctionOutputRejectionReason;

namespace {

// "call_" and 32 upper-case hexadecimal digits.
bool isCallID(std::string_view id) {
    // 5 characters of prefix and 32 digits make 37. The size is checked first, so skipping five
    // characters below stays inside the text.
    if (id.size() != 37 || !id.starts_with("call_")) return false;
    return std::all_of(id.begin() + 5, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// "lookup" takes a required string "query", an integer "n", a text-or-null "note" and a
// number-or-text "code"; "other" takes nothing.
std::vector<KORVELFlashFunction> functions() {
    // "note" and "code" each accept text beside another type, so the same characters can be read
    // in two ways; the typing cases below depend on this.
    return {
        {"lookup", "",
         KORVELFlashJSON::parse(R"({"type":"object","additionalProperties":false,"required":["query"],"properties":{
            "query":{"type":"string"},"n":{"type":"integer"},"note":{"type":["string","null"]},
            "code":{"type":["integer","string"]}}})"),
         true},
        {"other", "", KORVELFlashJSON::parse(R"({"type":"object","additionalProperties":false,"properties":{}})"), true},
    };
}

// The choices used here are "auto", "none", "required" and "function:" followed by a name. The
// finish "length" means that the output was cut by the token limit.
KORVELFlashToolResponse parse(std::string_view output, std::string_view choice = "auto", bool parallel = true,
                              std::string_view finish = "stop") {
    return KORVELFlashToolResponse::parse(output, functions(), choice, parallel, finish, nullptr);
}

std::optional<Reason> reasonOf(std::string_view output, std::string_view choice = "auto", bool parallel = true,
                               std::string_view finish = "stop") {
    const auto error = test::thrownError<KORVELFlashFunctionCallingError>([&] { parse(output, choice, parallel, finish); });
    // A function-calling error of another kind also gives nullopt, so it cannot pass for an
    // expected reason.
    if (!error || error->kind() != KORVELFlashFunctionCallingError::Case::invalidOutput) return std::nullopt;
    return error->reason();
}

// The parameters are inserted as they stand, so each must bring its own closing line feed, as
// parameter() does. An empty string makes a call without parameters.
std::string xmlCall(const std::string& parameters, const std::string& name = "lookup") {
    return "<tool_call>\n<function=" + name + ">\n" + parameters + "</function>\n</tool_call>";
}
// Nothing is put around the value: a case that wants line breaks there writes them into the value
// itself.
std::string parameter(const std::string& key, const std::string& value) {
    return "<parameter=" + key + ">" + value + "</parameter>\n";
}

}  // namespace

TEST(KORVELFlashToolResponse, ReasoningAndContent) {
    const auto response = parse("<think>R</think>A");
    EXPECT_EQ(response.reasoning, "R");
    EXPECT_EQ(response.content, "A");
    EXPECT_TRUE(response.calls.empty());
    // Reasoning left open is an error when the model stopped by itself. Cut by the token limit, as
    // below, the same opening is kept as partial reasoning.
    EXPECT_EQ(reasonOf("<think>R"), Reason::incompleteThoughtChannel);
    const auto cut = parse("a<think>R <b>", "auto", true, "length");
    EXPECT_EQ(cut.reasoning, "R <b>");
    EXPECT_EQ(cut.content, "a");
    // Ordinary text, markup and all, is content.
    EXPECT_EQ(parse("x < y <b>bold</b>").content, "x < y <b>bold</b>");
}

TEST(KORVELFlashToolResponse, XMLCallsTypeTheirValuesByTheKeysSchema) {
    const auto response =
        parse("Sure.\n<tool_call>\n<function=lookup>\n<parameter=query>\nweather in Paris\n</parameter>\n</function>\n</tool_call>");
    // Text before the call stays content, including its line feed, while the line feeds around the
    // parameter value are dropped.
    EXPECT_EQ(response.content, "Sure.\n");
    ASSERT_EQ(response.calls.size(), 1u);
    EXPECT_EQ(response.calls[0].function.name, "lookup");
    EXPECT_EQ(response.calls[0].function.arguments, R"({"query":"weather in Paris"})");
    // The output carries no id, so the parser makes one and only its shape can be checked.
    EXPECT_TRUE(isCallID(response.calls[0].id));
    EXPECT_EQ(response.calls[0].type, "function");

    struct Case {
        std::string key, value, expected;
    };
    // The key's schema decides, not the look of the value: 42 is a number for "n" but text for
    // "query". For "code", 4.5 is no integer and falls back to text, and a quoted "42" keeps its
    // quotes as part of the text. "null" becomes a JSON null where the schema allows it. The line
    // break at each end is dropped, a CRLF as a whole, while inner ones stay. A closing tag
    // followed by more text on its line does not end the value.
    const std::vector<Case> cases = {
        {"n", "42", "42"},
        {"n", " 42\n", "42"},
        {"query", "42", R"("42")"},
        {"code", "\"42\"", R"("\"42\"")"},
        {"code", "4.5", R"("4.5")"},
        {"note", "null", "null"},
        {"note", "hello", R"("hello")"},
        {"query", "\nline one </parameter> still\nline two\n", R"("line one </parameter> still\nline two")"},
        {"query", "\r\nwindows\r\n", R"("windows")"},
    };
    for (const auto& c : cases) {
        // "query" is required, so the other keys need it added. A "query" case must not get a
        // second one, because a repeated key is rejected.
        const std::string extra = c.key == "query" ? "" : parameter("query", "q");
        const auto calls = parse(xmlCall(extra + parameter(c.key, c.value))).calls;
        ASSERT_EQ(calls.size(), 1u) << c.value;
        const auto arguments = KORVELFlashJSON::parse(calls[0].function.arguments);
        EXPECT_EQ(arguments.object()->at(c.key).json(), c.expected) << c.key << " " << c.value;
    }
    // "n" has no text alternative to fall back to, so the 4.5 that "code" accepts as text is
    // refused here.
    EXPECT_EQ(reasonOf(xmlCall(parameter("query", "q") + parameter("n", "4.5"))), Reason::invalidScalar);
}

TEST(KORVELFlashToolResponse, JSONCalls) {
    // The arguments may be an object or a string that holds JSON. The order of the two keys is
    // free, and blanks around the object are allowed.
    const auto response = parse(R"(<tool_call>{"name":"lookup","arguments":"{\"query\":\"x\"}"}</tool_call>)"
                                R"(<tool_call> {"arguments":{"query":"y"},"name":"lookup"} </tool_call>)");
    ASSERT_EQ(response.calls.size(), 2u);
    EXPECT_EQ(response.calls[0].function.arguments, R"({"query":"x"})");
    EXPECT_EQ(response.calls[1].function.arguments, R"({"query":"y"})");
    // Two calls to one function still need separate ids.
    EXPECT_NE(response.calls[0].id, response.calls[1].id);
    for (const auto& call : response.calls) EXPECT_TRUE(isCallID(call.id));
}

TEST(KORVELFlashToolResponse, Rejections) {
    const std::string good = R"(<tool_call>{"name":"lookup","arguments":{"query":"x"}}</tool_call>)";
    // The defaults repeat those of parse, so a row names only the settings it changes.
    struct Case {
        std::string output;
        Reason reason;
        std::string choice = "auto";
        bool parallel = true;
        std::string finish = "stop";
    };
    // Some neighbouring rows differ in little. Output that ends inside a string is an unterminated
    // string, but output that only lacks the last brace lacks its terminator. A complete call is
    // still refused when the finish is "length". A missing required argument gives the same reason
    // as a missing required call. Markers such as "</think>" are refused even in ordinary text,
    // unlike the "<b>" accepted earlier. An extra key beside the name and arguments counts as an
    // unknown function.
    const std::vector<Case> cases = {
        {R"(<tool_call>{"name":"lookup","arguments":{"query":"x"},"extra":1}</tool_call>)", Reason::unknownFunction},
        {R"(<tool_call>{"name":"missing","arguments":{}}</tool_call>)", Reason::unknownFunction},
        {R"(<tool_call>{"name":"lookup","arguments":{"query":"x})", Reason::unterminatedString},
        {R"(<tool_call>{"name":"lookup","arguments":{"query":"x"})", Reason::missingCallTerminator},
        {R"(<tool_call>{"name":"lookup","arguments":[1]}</tool_call>)", Reason::argumentsNotObject},
        {R"(<tool_call>{"name":"lookup","arguments":"[1"}</tool_call>)", Reason::argumentsNotObject},
        {R"(<tool_call>[1]</tool_call>)", Reason::argumentsNotObject},
        {R"(<tool_call>{"name":"lookup",,}</tool_call>)", Reason::invalidScalar},
        {R"(<tool_call>{"name":"lookup","arguments":{"query":"x"}} x</tool_call>)", Reason::missingCallTerminator},
        {good + good, Reason::callCountLimit, "auto", false},
        {good, Reason::outputTokenLimit, "auto", true, "length"},
        {"no call", Reason::requiredCallMissing, "required"},
        {"no call", Reason::requiredCallMissing, "function:lookup"},
        {good, Reason::toolChoiceViolation, "none"},
        {good, Reason::toolChoiceViolation, "function:other"},
        {"text </think> more", Reason::unexpectedToolMarker},
        {"text <parameter=query> more", Reason::unexpectedToolMarker},
        {"text <tool_call more", Reason::unexpectedToolMarker},
        {"<function=lookup>", Reason::unexpectedToolMarker},
        {xmlCall(parameter("n", "1")), Reason::requiredCallMissing},
        {xmlCall(parameter("query", "a") + parameter("query", "b")), Reason::duplicateArgumentKey},
        {xmlCall(parameter("unknown", "a")), Reason::invalidArgumentKey},
        {xmlCall(parameter("qu\"ery", "a")), Reason::invalidArgumentKey},
        {xmlCall(parameter("query", "a") + "stray"), Reason::unexpectedToolMarker},
        {xmlCall("<parameter=query>a"), Reason::missingCallTerminator},
        {xmlCall(""), Reason::requiredCallMissing},
        {xmlCall("", "unknown"), Reason::unknownFunction},
        {"<tool_call><function=lookup", Reason::missingCallPrefix},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reasonOf(c.output, c.choice, c.parallel, c.finish), c.reason) << c.output << " / " << c.choice;
    }
    // "auto" without calls: all of it is content.
    EXPECT_EQ(parse("just text").content, "just text");
    // Arguments the parameter schema refuses fail its validation.
    const auto mismatch = test::thrownError<KORVELFlashError>(
        [&] { parse(R"(<tool_call>{"name":"lookup","arguments":{"query":1}}</tool_call>)"); });
    // The call is well formed and only the value has the wrong type, so the error is a
    // KORVELFlashError with a code, not a rejection with a reason.
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->code, "schema_output_mismatch");
}

namespace {

// Gives an empty string when no KORVELFlashError was thrown, which the chain test below uses to
// mean success.
std::string codeOf(const std::function<void()>& operation) {
    const auto error = test::thrownError<KORVELFlashError>(operation);
    return error ? error->code : "";
}

// A schema whose "x" refers through `hops` references of a chain to an integer.
KORVELFlashJSON chained(int hops) {
    // The caller's own reference to d0 is the first hop. With 3 hops, d0 refers to d1, d1 to d2,
    // and d2 is the integer, so the definitions add two more. `hops` must be at least 1.
    KORVELFlashJSON::Object definitions;
    for (int i = 0; i + 1 < hops; ++i) {
        definitions.emplace("d" + std::to_string(i),
                            KORVELFlashJSON::parse(R"({"$ref":"#/$defs/d)" + std::to_string(i + 1) + R"("})"));
    }
    definitions.emplace("d" + std::to_string(hops - 1), KORVELFlashJSON::parse(R"({"type":"integer"})"));
    return KORVELFlashJSON::makeObject({{"$defs", KORVELFlashJSON::makeObject(std::move(definitions))}});
}

}  // namespace

TEST(KORVELFlashXMLSchemaContext, ReferencesAndTheirLimits) {
    // Two names hold characters that a JSON Pointer has to escape, and the last two definitions
    // refer only to each other, so following them never ends.
    const auto root = KORVELFlashJSON::parse(R"({"$defs":{"a/b":{"type":"integer"},"c~d":{"enum":["x",1]},
        "loop":{"$ref":"#/$defs/back"},"back":{"$ref":"#/$defs/loop"}}})");
    std::vector<std::uint64_t> asked;
    KORVELFlashXMLSchemaContext context(root, [&](std::uint64_t bytes) { asked.push_back(bytes); });
    const auto ref = [](const std::string& text) { return KORVELFlashJSON::makeObject({{"$ref", KORVELFlashJSON::makeString(text)}}); };
    // In a JSON Pointer "~1" stands for a slash and "~0" for a tilde.
    EXPECT_EQ(context.types(ref("#/$defs/a~1b")), std::set<std::string>{"integer"});
    // An enum without a type takes its types from its values: "x" gives string and 1 gives number.
    EXPECT_EQ(context.types(ref("#/$defs/c~0d")), (std::set<std::string>{"string", "number"}));
    // One request of 4096 bytes for each of the two references followed so far. This must be
    // checked before later calls add to the list.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{4096, 4096}));
    // The branches of anyOf and oneOf are united, also when nested, and a const counts by the type
    // of its value.
    EXPECT_EQ(context.types(KORVELFlashJSON::parse(R"({"anyOf":[{"type":"string"},{"oneOf":[{"const":true}]}]})")),
              (std::set<std::string>{"string", "boolean"}));
    // allOf adds no types, even when its only branch names one.
    EXPECT_TRUE(context.types(KORVELFlashJSON::parse(R"({"allOf":[{"type":"string"}]})")).empty());
    // In turn: no slash after the "#", a cycle, a name that does not exist, an unknown escape, and
    // a tilde with nothing after it.
    for (const std::string text : {"#a", "#/$defs/loop", "#/$defs/missing", "#/$defs/a~2b", "#/$defs/a~"}) {
        EXPECT_EQ(codeOf([&] { context.resolve(ref(text)); }), "unsupported_tool_schema_reference") << text;
    }
    EXPECT_EQ(codeOf([&] { context.resolve(KORVELFlashJSON::parse("[]")); }), "unsupported_tool_schema_reference");
    EXPECT_EQ(codeOf([&] { context.resolve(ref("#/" + std::string(8191, 'a'))); }), "unsupported_tool_schema_reference");
    // The pointer has 66 empty parts. Their number is reported as complexity, not as a target that
    // cannot be found.
    EXPECT_EQ(codeOf([&] { context.resolve(ref("#/" + std::string(65, '/'))); }), "tool_schema_reference_complexity");

    // 31 references in a row are followed and the 32nd is refused.
    for (const int hops : {31, 32}) {
        KORVELFlashXMLSchemaContext chain(chained(hops), nullptr);
        const auto resolve = [&] { chain.types(ref("#/$defs/d0")); };
        EXPECT_EQ(codeOf(resolve), hops == 31 ? "" : "tool_schema_reference_complexity") << hops;
    }

    std::string nested = R"({"type":"string"})";
    // Wraps the string type in 32 levels of anyOf. No reference is involved, so nesting alone
    // reaches the limit.
    for (int depth = 0; depth < 32; ++depth) nested = R"({"anyOf":[)" + nested + "]}";
    KORVELFlashXMLSchemaContext deep(KORVELFlashJSON::parse("{}"), nullptr);
    EXPECT_EQ(codeOf([&] { deep.types(KORVELFlashJSON::parse(nested)); }), "tool_schema_reference_complexity");

    // A flat list of 70000 values is refused too: breadth is limited as well as depth.
    KORVELFlashJSON::Array many(70000, KORVELFlashJSON::makeNumber(1));
    KORVELFlashXMLSchemaContext busy(KORVELFlashJSON::parse("{}"), nullptr);
    EXPECT_EQ(codeOf([&] { busy.types(KORVELFlashJSON::makeObject({{"enum", KORVELFlashJSON::makeArray(many)}})); }),
              "tool_schema_reference_complexity");

    std::stop_source stop;
    stop.request_stop();
    KORVELFlashXMLSchemaContext cancelled(root, nullptr, stop.get_token());
    // The stop was requested before the context was made. Construction still succeeds, and even a
    // schema without references is then cancelled when its types are asked for.
    EXPECT_THROW(cancelled.types(KORVELFlashJSON::parse(R"({"type":"string"})")), CancellationError);

    const auto typeError = test::thrownError<KORVELFlashFunctionCallingError>(
        [&] { context.types(KORVELFlashJSON::parse(R"({"type":[1]})")); });
    ASSERT_TRUE(typeError);
    // A type list holding something other than a name is reported as a function-calling rejection,
    // not with one of the schema reference codes.
    EXPECT_EQ(typeError->reason(), Reason::invalidScalar);
}
