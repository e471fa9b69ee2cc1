#include <gtest/gtest.h>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashTools.h"

using namespace korvel;

TEST(KORVELFlashFunction, ValidNames) {
    struct Case { std::string name; bool valid; };
    const Case cases[] = {
        {"", false},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"get-weather_2", true},
        {"get.weather", false},
        {"get weather", false},
        {"caf\u00e9", false},
        {"A-Z_0-9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(KORVELFlashFunction::validName(c.name), c.valid) << c.name;
}

TEST(KORVELFlashFunction, StrictIsOmittedWhenAbsentAndKeptWhenFalse) {
    KORVELFlashFunction function{"lookup", "Finds a thing.", KORVELFlashJSON::parse("{\"type\":\"object\"}"), std::nullopt};
    const JSON encoded = toJSON(function);
    EXPECT_FALSE(encoded.contains("strict"));
    EXPECT_EQ(decodeJSON<KORVELFlashFunction>(encoded), function);

    const auto withFalse = decodeJSONText<KORVELFlashFunction>(
        R"({"name":"n","description":"d","parameters":{"type":"object"},"strict":false})");
    ASSERT_TRUE(withFalse.strict.has_value());
    EXPECT_FALSE(*withFalse.strict);
    EXPECT_NE(withFalse, decodeJSONText<KORVELFlashFunction>(R"({"name":"n","description":"d","parameters":{"type":"object"}})"));
}

TEST(KORVELFlashFunction, DecodingFailures) {
    EXPECT_THROW(decodeJSONText<KORVELFlashFunction>(R"({"name":"n","parameters":{}})"), DecodingError);
    EXPECT_THROW(decodeJSONText<KORVELFlashFunction>(R"({"name":1,"description":"d","parameters":{}})"), DecodingError);
    try {
        decodeJSONText<KORVELFlashFunction>(R"({"name":"n","description":"d","parameters":{"max":1e300}})");
        FAIL();
    } catch (const KORVELFlashError& error) {
        EXPECT_EQ(error.code, "json_number_outside_supported_range");
    }
}

TEST(KORVELFlashFunction, TemplateValueLeavesStrictOut) {
    KORVELFlashFunction function{"f", "does f", KORVELFlashJSON::parse("{\"type\":\"object\",\"properties\":{}}"), true};
    const nlohmann::ordered_json tree = function.templateValue();
    EXPECT_EQ(tree["type"], "function");
    EXPECT_EQ(tree["function"].size(), 3u);
    EXPECT_EQ(tree["function"]["name"], "f");
    EXPECT_EQ(tree["function"]["parameters"]["type"], "object");
}

// The template shows a tool as the caller wrote it: "type" before "function", the function's
// "name", "description", "parameters", and the schema's members in the order of its text.
TEST(KORVELFlashFunction, TemplateValueKeepsTheCallersOrder) {
    const std::string text = R"({"type":"object","properties":{"unit":{"type":"string"},"city":{"type":"string"}},"required":["city"]})";
    KORVELFlashFunction function{"weather", "looks it up", KORVELFlashJSON::parse(text), true};
    const std::string sorted =
        R"({"properties":{"city":{"type":"string"},"unit":{"type":"string"}},"required":["city"],"type":"object"})";
    EXPECT_EQ(function.templateValue().dump(),
              R"({"type":"function","function":{"name":"weather","description":"looks it up","parameters":)" + sorted + "}}");
    EXPECT_EQ(function.templateValue(text).dump(),
              R"({"type":"function","function":{"name":"weather","description":"looks it up","parameters":)" + text + "}}");

    const KORVELFlashToolCall call("call_1", "weather", R"({"unit":"C","city":"Oslo","n":2,"x":1.5,"e":2.0E1,"m":-9007199254740991})");
    EXPECT_EQ(call.templateValue()["function"]["arguments"].dump(), R"({"unit":"C","city":"Oslo","n":2,"x":1.5,"e":20,"m":-9007199254740991})");
}

TEST(KORVELFlashToolCall, WireAndTemplateForms) {
    const KORVELFlashToolCall call("call_1", "lookup", "{\"a\":1}");
    EXPECT_EQ(call.type, "function");
    EXPECT_EQ(call.wire()["function"]["arguments"], "{\"a\":1}");
    EXPECT_TRUE(call.templateValue()["function"]["arguments"]["a"].is_number_integer());
    EXPECT_EQ(encodeToolCallText(call),
              R"({"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"a\":1}"}})");
    EXPECT_EQ(decodeJSONText<KORVELFlashToolCall>(encodeToolCallText(call)), call);

    const KORVELFlashToolCall broken("call_2", "lookup", "[1");
    EXPECT_THROW(broken.templateValue(), JSONReaderError);
    EXPECT_EQ(broken.wire()["function"]["arguments"], "[1");
    EXPECT_THROW(decodeJSONText<KORVELFlashToolCall>(R"({"id":"x","function":{"name":"n","arguments":"{}"}})"), DecodingError);
}

TEST(KORVELFlashError, DescriptionWrapsTheCode) {
    EXPECT_EQ(KORVELFlashError("invalid_tools").description(),
              "The Qwen Bright-Arc request could not continue (invalid_tools).");
}

TEST(KORVELFlashFunctionOutputRejectionReason, RawValuesRoundTrip) {
    using Reason = KORVELFlashFunctionOutputRejectionReason;
    for (const auto& [reason, raw] : EnumCoding<Reason>::cases) {
        EXPECT_EQ(enumFromRaw<Reason>(raw), reason) << raw;
        EXPECT_EQ(rawValue(reason), raw);
    }
    EXPECT_FALSE(enumFromRaw<Reason>("OUTPUT_TOKEN_LIMIT"));
    EXPECT_FALSE(enumFromRaw<Reason>("outputTokenLimit"));
    EXPECT_FALSE(enumFromRaw<Reason>("not_a_reason"));
    EXPECT_EQ(KORVELFlashFunctionCallingError::invalidOutput(Reason::emptyScalar).reason(), Reason::emptyScalar);
    EXPECT_EQ(KORVELFlashFunctionCallingError::invalidHistory().description(),
              "The operation couldn\u2019t be completed. (KORVELCore.KORVELFlashFunctionCallingError error 1.)");
}
