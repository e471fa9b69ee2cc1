#include <gtest/gtest.h>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"

using namespace korvel;

namespace {

std::string flashCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const KORVELFlashError& error) {
        return error.code;
    } catch (const JSONReaderError&) {
        return "reader";
    }
    return "none";
}

KORVELFlashJSON deepArray(std::size_t depth, KORVELFlashJSON leaf) {
    KORVELFlashJSON value = std::move(leaf);
    for (std::size_t i = 0; i < depth; ++i) value = KORVELFlashJSON::makeArray({std::move(value)});
    return value;
}

}  // namespace

TEST(KORVELFlashJSON, ParseOutcomesByText) {
    struct Case { std::string_view text; std::string_view outcome; };
    constexpr Case cases[] = {
        {"9007199254740991", "none"},
        {"-9007199254740991", "none"},
        {"9007199254740992", "json_number_outside_supported_range"},
        {"1e400", "json_number_outside_supported_range"},
        {"[1e16]", "json_number_outside_supported_range"},
        {"[-]", "invalid_json_number"},
        {"[1.2.3]", "invalid_json_number"},
        {"[1e]", "invalid_json_number"},
        {"[2+3]", "invalid_json_number"},
        {"{\"a\":\"123456789012345678901\"}", "none"},
        {"{\"a\":\"x\\\" 123456789012345678901\"}", "none"},
        {"[1,]", "reader"},
        {"{\"a\":1,\"a\":2}", "reader"},
        {"[{\"b\":{\"a\":1,\"a\":1}}]", "reader"},
        {"true", "none"},
        {"\"bare\"", "none"},
        {"1e-400", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flashCode([&] { KORVELFlashJSON::parse(c.text); }), c.outcome) << c.text;
    }
}

TEST(KORVELFlashJSON, RepeatedKeyIsTheReadersDuplicateKeyError) {
    try {
        KORVELFlashJSON::parse("{\"a\":1,\"a\":2}");
        FAIL();
    } catch (const JSONReaderError& error) {
        EXPECT_EQ(error.kind(), JSONReaderError::Kind::duplicateKey);
    }
    EXPECT_THROW(decodeJSONText<KORVELFlashJSON>("{\"a\":1,\"a\":2}"), JSONReaderError);
}

TEST(KORVELFlashJSON, CanonicalText) {
    struct Case { std::string_view input; std::string_view canonical; };
    constexpr Case cases[] = {
        {"[1.5,2e3,7.0]", "[1.5,2000,7]"},
        {"{\"b\":1,\"a\":2,\"B\":3}", "{\"B\":3,\"a\":2,\"b\":1}"},
        {"\"a/b\"", "\"a/b\""},
        {"\"a\\/b\"", "\"a/b\""},
        {"[-0.0, -12, 0.1, 1e15, -2.5e-3]", "[0,-12,0.1,1000000000000000,-0.0025]"},
        {"\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\\u00e9\"", "\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\\u00e9\""},
        {"{ \"z\" : [ true , false , null ] , \"\u00e9\": {}, \"e\": []}", "{\"e\":[],\"z\":[true,false,null],\"\u00e9\":{}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(KORVELFlashJSON::parse(c.input).json(), c.canonical) << c.input;
}

TEST(KORVELFlashJSON, CanonicalNumbersReadBackToTheSameDouble) {
    for (double number : {0.1, 1.0 / 3.0, -123.456e-7, 5e-324, 9007199254740991.0, 4503599627370496.5}) {
        const auto text = KORVELFlashJSON::makeNumber(number).json();
        EXPECT_EQ(*KORVELFlashJSON::parse(text).number(), number) << text;
    }
}

TEST(KORVELFlashJSON, WritingAnOutOfRangeNumberFailsWholeCall) {
    const auto value = KORVELFlashJSON::makeArray({KORVELFlashJSON::makeNumber(1),
                                                   KORVELFlashJSON::makeNumber(9007199254740992.0)});
    EXPECT_EQ(flashCode([&] { value.json(); }), "json_number_outside_supported_range");
    EXPECT_EQ(flashCode([&] { toJSON(value); }), "json_number_outside_supported_range");
    EXPECT_EQ(flashCode([&] { KORVELFlashJSON::makeNumber(std::nan("")).json(); }), "json_number_outside_supported_range");
    EXPECT_FALSE(value.bounded(0));
}

TEST(KORVELFlashJSON, DecodingFieldChecksRangeWithoutRawScan) {
    EXPECT_EQ(flashCode([] { decodeJSON<KORVELFlashJSON>(JSON::parse("[18446744073709551615]")); }),
              "json_number_outside_supported_range");
    EXPECT_EQ(flashCode([] { decodeJSON<KORVELFlashJSON>(JSON::parse("{\"a\":-9007199254740992}")); }),
              "json_number_outside_supported_range");
    const auto value = decodeJSON<KORVELFlashJSON>(JSON::parse("{\"a\":[1,2.5,\"x\",null,true]}"));
    EXPECT_EQ(value.json(), "{\"a\":[1,2.5,\"x\",null,true]}");
    EXPECT_EQ(canonicalJSONText(toJSON(value)), value.json());
}

TEST(KORVELFlashJSON, StructuralEquality) {
    EXPECT_EQ(KORVELFlashJSON::parse("{\"a\":1,\"b\":[0]}"), KORVELFlashJSON::parse("{\"b\":[-0.0],\"a\":1.0}"));
    EXPECT_NE(KORVELFlashJSON::parse("[1,2]"), KORVELFlashJSON::parse("[2,1]"));
    EXPECT_NE(KORVELFlashJSON::parse("{\"a\":1}"), KORVELFlashJSON::parse("{\"b\":1}"));
    EXPECT_NE(KORVELFlashJSON::parse("1"), KORVELFlashJSON::parse("\"1\""));
    EXPECT_NE(KORVELFlashJSON::parse("null"), KORVELFlashJSON::parse("false"));
}

TEST(KORVELFlashJSON, AccessorsAndTemplateTree) {
    const auto value = KORVELFlashJSON::parse("{\"n\":2,\"s\":\"t\",\"l\":[null]}");
    ASSERT_NE(value.object(), nullptr);
    EXPECT_EQ(value.string(), nullptr);
    EXPECT_EQ(*value.object()->at("s").string(), "t");
    const JSON tree = value.value();
    EXPECT_TRUE(tree["n"].is_number_float());
    EXPECT_EQ(tree["n"].get<double>(), 2.0);
    EXPECT_TRUE(tree["l"][0].is_null());
}

TEST(KORVELFlashJSON, DeepNestingNeitherRecursesNorOverflows) {
    constexpr std::size_t depth = 1000000;
    const auto value = deepArray(depth, KORVELFlashJSON::makeNumber(7));
    const std::string text = value.json();
    EXPECT_EQ(text.size(), 2 * depth + 1);
    EXPECT_EQ(text.substr(depth - 1, 3), "[7]");
    EXPECT_TRUE(value.bounded(0));
    EXPECT_FALSE(deepArray(10000, KORVELFlashJSON::makeNumber(1e300)).bounded(0));
    const auto parsed = KORVELFlashJSON::parse(text);
    EXPECT_EQ(parsed, value);
    EXPECT_EQ(canonicalJSONText(toJSON(parsed)), text);
}
