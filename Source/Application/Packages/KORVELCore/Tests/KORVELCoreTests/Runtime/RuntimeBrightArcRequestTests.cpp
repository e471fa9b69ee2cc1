/*
 * Checks the request configuration, a JSON text that is brought into one canonical form, held to
 * rules per key and included in the payload fingerprint. make() canonicalises and applies the full
 * rules, including compiling schemas under a memory check; decoding a stored request canonicalises
 * and checks the shape without depending on memory; validate() applies the full rules to a request
 * that already exists. The tests compare outcomes by name, and those about memory replace the
 * host's reading for the length of a scope.
 */
#include <gtest/gtest.h>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/Sessions/KORVELRequestFingerprint.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Memory/ScopedHostMemory.h"

using namespace korvel;

namespace {

// "ok", "invalidCommand", "reader" or the KORVELFlashError code.
std::string outcome(std::string_view text) {
    // make() can fail in three ways: the text is not acceptable JSON, a rule of the request is
    // broken, or a schema or number is refused with a code of its own. Other exceptions are not
    // caught and fail the test.
    try {
        RuntimeBrightArcRequest::make(text);
        return "ok";
    } catch (const RuntimeContractError& error) {
        // No row expects "contract", so a contract error of another kind shows up as a mismatch
        // instead of passing for invalidCommand.
        return error.kind() == RuntimeContractError::Case::invalidCommand ? "invalidCommand" : "contract";
    } catch (const JSONReaderError&) {
        return "reader";
    } catch (const KORVELFlashError& error) {
        return error.code;
    }
}

// The parameters are JSON inside a JSON string, so their quotes have to arrive here already
// escaped. In a raw string the backslashes stay as written and are taken off when the outer JSON
// is read.
std::string tool(std::string name,
                 std::string parameters = R"({\"type\":\"object\",\"properties\":{},\"additionalProperties\":false})") {
    return R"({"name":")" + name + R"(","description":"d","parametersJSON":")" + parameters + R"("})";
}

// Each tool gets its own name, t0, t1 and so on, because a repeated name is refused and would hide
// the limit on the count.
std::string tools(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + tool("t" + std::to_string(i));
    return list + "]";
}

}  // namespace

// The canonical form sorts the keys, drops white space, writes "a\/b" as "a/b" and 2.0 as 2. The
// seed row holds the largest unsigned 64-bit number, which a double could not keep exactly.
TEST(RuntimeBrightArcRequest, CanonicalFormKeepsValuesAsRead) {
    struct Case { std::string_view input; std::string_view canonical; };
    constexpr Case cases[] = {
        {"{}", "{}"},
        {R"({ "topK" : 64, "stop" : ["a\/b"] })", R"({"stop":["a/b"],"topK":64})"},
        {R"({"seed":18446744073709551615})", R"({"seed":18446744073709551615})"},
        {R"({"temperature":2.0,"topP":1,"minP":0.05})", R"({"minP":0.05,"temperature":2,"topP":1})"},
        {R"({"messages":[{"role":"user","content":"x/y"}],"enableThinking":true,"reasoningEffort":"xhigh"})",
         R"({"enableThinking":true,"messages":[{"content":"x/y","role":"user"}],"reasoningEffort":"xhigh"})"},
    };
    for (const auto& c : cases) {
        const auto request = RuntimeBrightArcRequest::make(c.input);
        EXPECT_EQ(request.configurationJSON, c.canonical) << c.input;
        EXPECT_NO_THROW(request.validate());
        // Canonicalising twice changes nothing, so a stored configuration can be read again and
        // stays the same text.
        EXPECT_EQ(RuntimeBrightArcRequest::canonical(request.configurationJSON), request.configurationJSON);
    }
    // Decoding canonicalises as well, so the spaces are gone from the result.
    const auto decoded = decodeJSON<RuntimeBrightArcRequest>(JSON{{"configurationJSON", "{ \"topK\": 1 }"}});
    EXPECT_EQ(decoded.configurationJSON, "{\"topK\":1}");
    // Direct construction skips canonicalising and keeps the space. validate() refuses such a text
    // even though its JSON is fine.
    EXPECT_THROW((RuntimeBrightArcRequest{"{ }"}.validate()), RuntimeContractError);
}

// Number limits are tried on both sides: temperature 2 passes and 2.0001 does not, topK 248320
// passes and 248321 does not. The values 1e-50 and 3.5e38 fit a double but not a 32-bit float,
// where the first would become 0 and the second exceeds the maximum of about 3.4e38. A seed has to
// be written as an integer, so 5.0 is refused.
TEST(RuntimeBrightArcRequest, RulesPerKey) {
    // An assistant message with one call, c1, placed in several message lists. A call must be
    // answered by a tool message with the same id: a user message next, or the end of the list, is
    // refused. A result without a call is refused too, and an id cannot be used again in a later
    // round.
    const std::string call = R"({"role":"assistant","content":"","toolCalls":[{"id":"c1","name":"f","argumentsJSON":"{}"}]})";
    struct Case { std::string text; std::string_view outcome; };
    // Text the reader cannot take, a repeated key or a bare number gives "reader", while a
    // readable array breaks a rule of the request. A tool choice needs a tool list and has to name
    // a tool in it. A response format and tools exclude each other unless the choice is "none".
    // The 129-character id is used in both the call and its answer, so the two match and the
    // length is the fault.
    const Case cases[] = {
        {"[]", "invalidCommand"},
        {"7", "reader"},
        {"not json", "reader"},
        {R"({"topK":1,"topK":2})", "reader"},
        {R"({"unknown":1})", "invalidCommand"},
        {R"({"temperature":true})", "invalidCommand"},
        {R"({"temperature":2})", "ok"},
        {R"({"temperature":2.0001})", "invalidCommand"},
        {R"({"topP":0})", "invalidCommand"},
        {R"({"topP":1e-50})", "invalidCommand"},
        {R"({"repetitionPenalty":1e-50})", "invalidCommand"},
        {R"({"repetitionPenalty":3.5e38})", "invalidCommand"},
        {R"({"topK":64.5})", "invalidCommand"},
        {R"({"topK":248320})", "ok"},
        {R"({"topK":248321})", "invalidCommand"},
        {R"({"seed":-1})", "invalidCommand"},
        {R"({"seed":true})", "invalidCommand"},
        {R"({"seed":5.0})", "invalidCommand"},
        {R"({"stop":["a","b","c","d","e"]})", "invalidCommand"},
        {R"({"stop":[""]})", "invalidCommand"},
        {R"({"reasoningEffort":"xhigh","enableThinking":true})", "ok"},
        {R"({"reasoningEffort":"low"})", "invalidCommand"},
        {R"({"reasoningEffort":"high","enableThinking":true})", "invalidCommand"},
        {R"({"enableThinking":"yes"})", "invalidCommand"},
        {R"({"tools":)" + tools(128) + "}", "ok"},
        {R"({"tools":)" + tools(129) + "}", "invalidCommand"},
        {R"({"tools":[)" + tool("f") + "," + tool("f") + "]}", "invalidCommand"},
        {R"({"tools":[{"name":"f","parametersJSON":"{}"}]})", "invalidCommand"},
        {R"({"tools":[)" + tool("f", "[1]") + "]}", "invalidCommand"},
        {R"({"tools":[)" + tool("f", "{\\\"max\\\":1e400}") + "]}", "json_number_outside_supported_range"},
        {R"({"tools":[)" + tool("bad.name") + "]}", "invalidCommand"},
        {R"({"toolChoice":"required"})", "invalidCommand"},
        {R"({"toolChoice":"function:g","tools":[)" + tool("f") + "]}", "invalidCommand"},
        {R"({"toolChoice":"function:f","tools":[)" + tool("f") + "]}", "ok"},
        {R"({"responseFormat":{"kind":"json_object"},"tools":[)" + tool("f") + "]}", "invalidCommand"},
        {R"({"responseFormat":{"kind":"json_object"},"toolChoice":"none","tools":[)" + tool("f") + "]}", "ok"},
        {R"({"responseFormat":{"kind":"json_object","schemaJSON":"{}"}})", "invalidCommand"},
        {R"({"responseFormat":{"kind":"json_schema","schemaJSON":"{\"type\":\"integer\"}"}})", "ok"},
        {R"({"responseFormat":{"kind":"json_schema","schemaJSON":"{\"type\":\"banana\"}"}})", "unsupported_json_schema"},
        {R"({"responseFormat":{"kind":"json_schema"}})", "invalidCommand"},
        {R"({"messages":[{"role":"user","content":"a"},{"role":"system","content":"b"}]})", "invalidCommand"},
        {R"({"messages":[{"role":"user","content":"a","reasoningContent":"r"}]})", "invalidCommand"},
        {R"({"messages":[)" + call + R"(,{"role":"user","content":"u"}]})", "invalidCommand"},
        {R"({"messages":[)" + call + R"(,{"role":"tool","content":"r","toolCallID":"c1"}]})", "ok"},
        {R"({"messages":[)" + call + "]}", "invalidCommand"},
        {R"({"messages":[)" + call + R"(,{"role":"tool","content":"r","toolCallID":"c1","toolCalls":[]}]})", "invalidCommand"},
        {R"({"messages":[{"role":"tool","content":"r","toolCallID":"c9"}]})", "invalidCommand"},
        {R"({"messages":[{"role":"assistant","content":"","toolCalls":[]}]})", "invalidCommand"},
        {R"({"messages":[{"role":"assistant","content":"","toolCalls":[{"id":")" + std::string(129, 'i') +
             R"(","name":"f","argumentsJSON":"{}"}]},{"role":"tool","content":"","toolCallID":")" + std::string(129, 'i') + "\"}]}",
         "invalidCommand"},
        {R"({"messages":[{"role":"assistant","content":"","toolCalls":[{"id":"c1","name":"f","argumentsJSON":"{}"}]},{"role":"tool","content":"","toolCallID":"c1"},{"role":"assistant","content":"","toolCalls":[{"id":"c1","name":"f","argumentsJSON":"{}"}]},{"role":"tool","content":"","toolCallID":"c1"}]})",
         "invalidCommand"},
    };
    // The text is cut to 160 characters in the message, because the rows with 128 and 129 tools
    // are very long.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text.substr(0, 160);
    // The object itself is acceptable and the spaces would vanish in the canonical form, so the
    // size limit applies to the text as received. It is two bytes over here.
    EXPECT_EQ(outcome(test::repeated(" ", RuntimeBrightArcRequest::maximumConfigurationBytes) + "{}"), "invalidCommand");
}

TEST(RuntimeBrightArcRequest, ThinkingSwitchAndFingerprint) {
    // Asking for the switch does not throw: a text that cannot be read counts as off, just like a
    // missing key.
    EXPECT_TRUE((RuntimeBrightArcRequest{R"({"enableThinking":true})"}.thinkingEnabled()));
    EXPECT_FALSE((RuntimeBrightArcRequest{"not json"}.thinkingEnabled()));
    EXPECT_FALSE((RuntimeBrightArcRequest{"{}"}.thinkingEnabled()));

    const std::string payload = KORVELRequestFingerprint::transmittedPayloadSHA256("hello", {});
    // Without a configuration and instructions the fingerprint is the plain payload digest, with
    // nothing wrapped around it.
    EXPECT_EQ(RuntimeBrightArcRequest::payloadFingerprint("hello", {}, std::nullopt, std::nullopt), payload);
    const auto configuration = RuntimeBrightArcRequest::make("{}");
    // Built with a count, because a "\0" literal would be read as an empty string and the
    // separator would be lost.
    const std::string nul(1, '\0');
    // A configuration wraps the payload digest: a label, the digest and the canonical text, with a
    // zero byte between them. Even the empty object changes the fingerprint.
    const std::string withConfiguration = SHA256::hex("KORVEL-BrightArc-v1" + nul + payload + nul + "{}");
    EXPECT_EQ(RuntimeBrightArcRequest::payloadFingerprint("hello", {}, configuration, std::nullopt), withConfiguration);
    // Instructions wrap the result of the step before, so the order of the two layers is part of
    // the fingerprint. The "8" is the length of "Be kind.", written before the text.
    EXPECT_EQ(RuntimeBrightArcRequest::payloadFingerprint("hello", {}, configuration, std::string("Be kind.")),
              SHA256::hex("KORVEL-Companion-instructions-v1" + nul + withConfiguration + nul + "8" + nul + "Be kind."));
    EXPECT_EQ(RuntimeBrightArcRequest::payloadFingerprint("", {}, std::nullopt, std::nullopt),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RuntimeBrightArcRequest, ReadingNeverDependsOnMemoryWhileRunChecksDo) {
    constexpr std::uint64_t gib = 1ull << 30;
    const std::string withTools = R"({ "tools": [)" + tool("lookup") + R"(], "temperature": 0.5 })";
    const std::string withSchema =
        R"({"responseFormat":{"kind":"json_schema","schemaJSON":"{\"type\":\"array\",\"items\":{\"type\":\"number\"}}"}})";
    // Made with ample memory, as the text that the readings below have to reproduce. The inner
    // scope ends that memory setting before the next one begins.
    std::string canonicalTools;
    {
        const test::ScopedHostMemory plenty(32 * gib, LocalMemoryPressure::normal);
        canonicalTools = RuntimeBrightArcRequest::make(withTools).configurationJSON;
    }
    struct Reading { const char* name; std::uint64_t available; LocalMemoryPressure pressure; };
    // Pressure and available memory are each enough alone: the first row has 32 GiB but elevated
    // pressure, the second normal pressure but 3 GiB.
    const Reading readings[] = {
        {"elevated pressure", 32 * gib, LocalMemoryPressure::elevated},
        {"3 GiB available", 3 * gib, LocalMemoryPressure::normal},
        {"critical", 0, LocalMemoryPressure::critical},
    };
    for (const auto& reading : readings) {
        const test::ScopedHostMemory memory(reading.available, reading.pressure);
        // Decoding goes through while a check would be refused, so a stored request can still be
        // opened when memory is short.
        const auto decoded = decodeJSON<RuntimeBrightArcRequest>(JSON{{"configurationJSON", withTools}});
        EXPECT_EQ(decoded.configurationJSON, canonicalTools) << reading.name;
        EXPECT_NO_THROW(decodeJSON<RuntimeBrightArcRequest>(JSON{{"configurationJSON", withSchema}})) << reading.name;
        // Shape faults are still refused on reading.
        EXPECT_THROW(decodeJSON<RuntimeBrightArcRequest>(JSON{{"configurationJSON", R"({"tools":[)" + tool("f", "[1]") + "]}"}}),
                     RuntimeContractError)
            << reading.name;
        // Running or editing it compiles the grammars under the memory check.
        EXPECT_EQ(test::thrownError<KORVELFlashError>([&] { decoded.validate(); }).value_or(KORVELFlashError("none")).code,
                  "schema_memory_unavailable")
            << reading.name;
        // make() compiles the schema too, so a new request is refused under the same conditions in
        // which a stored one can be read.
        EXPECT_EQ(outcome(withSchema), "schema_memory_unavailable") << reading.name;
    }
}

// The canonical check compiles the schema, and so refuses one whose alternatives at one byte the
// grammar could not hold, with the grammar's own code.
TEST(RuntimeBrightArcRequest, TheCanonicalCheckRefusesSchemasTooWideForTheGrammar) {
    // Ample memory keeps the memory refusal out of the way, so the outcome depends on the schema's
    // size.
    const test::ScopedHostMemory plenty(32ull << 30, LocalMemoryPressure::normal);
    // Writes a schema with one property that allows the values v0, v1 and so on. They share their
    // first byte and then branch by digits, so a larger count means more alternatives open at
    // once.
    auto enumeration = [](int count) {
        std::string values;
        // The escaped quotes keep their backslash in the text, since the schema sits inside a JSON
        // string. The first value goes without a comma.
        for (int i = 0; i < count; ++i) values += (i ? ",\\\"v" : "\\\"v") + std::to_string(i) + "\\\"";
        return R"({"responseFormat":{"kind":"json_schema","schemaJSON":"{\"type\":\"object\",\"properties\":{\"country\":{\"enum\":[)" +
               values + R"(]}},\"additionalProperties\":false}"}})";
    };
    // Both schemas are well formed and differ in size alone; the limit lies between 4000 and 8000
    // values.
    EXPECT_EQ(outcome(enumeration(4000)), "ok");
    EXPECT_EQ(outcome(enumeration(8000)), "schema_state_complexity_exceeded");
}
