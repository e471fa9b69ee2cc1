/*
 * Compiles JSON schemas into grammars and checks which texts they admit, which error code a
 * refused schema gets, and what the work announces through its callback. The helpers turn text
 * into schemas and exceptions into codes, so most tests are tables of schema and expected result.
 * Schema::validate() compiles a schema and then reads a value's canonical text through the
 * grammar, while toolEnvelope() builds one schema out of several functions for the grammar to
 * compile. The last tests cover the memory check, which judges a host sample and its age and is
 * used when no callback is given.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Memory/HostMemorySampleSource.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"

using namespace korvel;
using Grammar = KORVELFlashJSONGrammar;
using Schema = KORVELFlashJSONSchema;

namespace {

// Parses with the code under test, so a malformed literal in a table fails in the parser and not
// in the compiler.
KORVELFlashJSON json(std::string_view text) { return KORVELFlashJSON::parse(text); }

// Runs the action and gives the code of the KORVELFlashError it throws, or "none" if it returns.
// Other exceptions pass through to the test.
std::string errorCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const KORVELFlashError& error) {
        return error.code;
    }
    return "none";
}

// Agrees to every announced size. Passing it also keeps the real memory check out of a test, so
// results do not depend on how much memory the machine has free.
void ignore(std::uint64_t) {}

// "accepted", "incomplete" or "refused at N", as the schema's grammar reads `text`.
std::string outcome(const Grammar& grammar, std::string_view text) {
    Grammar::State state = grammar.initial();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto next = grammar.advance(state, static_cast<std::uint8_t>(text[i]));
        if (!next) return "refused at " + std::to_string(i);
        state = *next;
    }
    return grammar.accepting(state) ? "accepted" : "incomplete";
}

// Fills in the name and the parameters, the two parts these tests vary; the second field stays
// empty and the last one unset.
KORVELFlashFunction function(std::string name, std::string_view parameters) {
    return {std::move(name), "", json(parameters), std::nullopt};
}

constexpr std::string_view weatherParameters =
    R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"],"additionalProperties":false})";

}  // namespace

TEST(KORVELFlashJSONSchema, CompiledSchemasAdmitExactlyTheirTexts) {
    struct Case { std::string_view schema; std::vector<std::pair<std::string_view, std::string_view>> texts; };
    // Properties are read in a fixed order, a before b, whatever order a text would like: in
    // {"b":1,"a":2} nothing may follow b, so the comma at 6 is refused, and in {"a":1} the brace
    // at 6 is refused because b is still required. Array bounds act the same way: with maxItems 3
    // the comma at 6 in [1,2,3,4] already fails. Constants are matched in canonical form, with
    // keys sorted and escapes resolved, and in a reference ~1 stands for a slash and ~0 for a
    // tilde.
    const Case cases[] = {
        {R"({"type":"integer"})",
         {{"-12", "accepted"}, {"0", "accepted"}, {" \n-12\t ", "accepted"}, {"01", "refused at 1"},
          {"1.0", "refused at 1"}, {"+1", "refused at 0"}, {"1e3", "refused at 1"}}},
        {R"({"type":"number"})",
         {{"1.5e-3", "accepted"}, {"-0.25", "accepted"}, {"2E+10", "accepted"}, {".5", "refused at 0"},
          {"1.", "incomplete"}, {"1e", "incomplete"}, {"-", "incomplete"}}},
        {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"required":["b"],"additionalProperties":false})",
         {{R"({"b":1})", "accepted"}, {R"({"a":1,"b":2})", "accepted"}, {R"( { "a" : 1 , "b" : 2 } )", "accepted"},
          {R"({"b":1,"a":2})", "refused at 6"}, {"{}", "refused at 1"}, {R"({"c":1})", "refused at 2"},
          {R"({"a":1})", "refused at 6"}}},
        {R"({"type":"object","properties":{},"additionalProperties":false})", {{"{ }", "accepted"}, {R"({"a":1})", "refused at 1"}}},
        {R"({"type":"array","items":{"type":"integer"},"minItems":2,"maxItems":3})",
         {{"[1,2]", "accepted"}, {"[ 1 , 2 , 3 ]", "accepted"}, {"[1]", "refused at 2"}, {"[1,2,3,4]", "refused at 6"},
          {"[]", "refused at 1"}}},
        {R"({"type":"array","items":{"type":"integer"},"maxItems":0})",
         {{"[]", "accepted"}, {"[ ]", "accepted"}, {"[1]", "refused at 1"}}},
        {R"({"type":"array","items":{"type":"integer"},"minItems":2})",
         {{"[1,2]", "accepted"}, {"[1,2,3,4,5]", "accepted"}, {"[1]", "refused at 2"}}},
        {R"({"type":"array","items":{"type":"boolean"}})", {{"[]", "accepted"}, {"[true,false]", "accepted"}, {"[1]", "refused at 1"}}},
        {R"({"const":"x"})", {{R"("x")", "accepted"}, {R"("y")", "refused at 1"}, {R"("x" )", "accepted"}}},
        {R"({"enum":[1,"a"]})", {{"1", "accepted"}, {R"("a")", "accepted"}, {"2", "refused at 0"}, {"1.0", "refused at 1"}}},
        {R"({"const":{"b":[1.5,null],"a":"\u00e9/"}})", {{"{\"a\":\"\xC3\xA9/\",\"b\":[1.5,null]}", "accepted"},
                                                         {R"({"b":[1.5,null],"a":"é/"})", "refused at 2"}}},
        {R"({"type":["string","null"],"items":{"type":"integer"}})", {{"null", "accepted"}, {R"("s")", "accepted"}, {"[]", "refused at 0"}}},
        {R"({"anyOf":[{"type":"boolean"},{"type":"null"}]})", {{"true", "accepted"}, {"null", "accepted"}, {"0", "refused at 0"}}},
        {R"({"$defs":{"p":{"type":"integer"},"a/b~":{"type":"null"}},"type":"object","properties":{"q":{"$ref":"#/$defs/p"},"r":{"$ref":"#/$defs/a~1b~0"}},"required":["q"],"additionalProperties":false})",
         {{R"({"q":3,"r":null})", "accepted"}, {R"({"q":"3"})", "refused at 5"}}},
    };
    for (const auto& c : cases) {
        const Grammar grammar(json(c.schema), ignore);
        // The depth counts nested compilations in progress, so it has to be back at 0 once the
        // constructor returns, also for schemas with nested parts.
        EXPECT_EQ(grammar.compiledDepth(), 0) << c.schema;
        for (const auto& [text, expected] : c.texts) EXPECT_EQ(outcome(grammar, text), expected) << c.schema << " ⟵ " << text;
    }
}

TEST(KORVELFlashJSONSchema, ClassificationCodes) {
    struct Case { std::string_view schema; std::string_view code; };
    // Unknown or misplaced keywords are refused rather than ignored, since a grammar that skipped
    // "minimum" would admit texts the schema forbids. Objects and arrays have codes of their own
    // for a wrong shape, and a bound that is well formed but too large counts as complexity. A
    // const or enum value must match the given type. The unused "loop" definition passes because
    // definitions are compiled when a reference reaches them, while title, description and default
    // have no effect.
    const Case cases[] = {
        {"true", "unsupported_json_schema"},
        {"{}", "unsupported_json_schema"},
        {R"({"description":"x"})", "unsupported_json_schema"},
        {R"({"type":"string","minLength":1})", "unsupported_json_schema"},
        {R"({"type":"integer","minimum":1})", "unsupported_json_schema"},
        {R"({"type":"date"})", "unsupported_json_schema"},
        {R"({"type":3})", "unsupported_json_schema"},
        {R"({"type":[]})", "unsupported_json_schema"},
        {R"({"type":["string",1]})", "unsupported_json_schema"},
        {R"({"type":"string","items":{"type":"string"}})", "unsupported_json_schema"},
        {R"({"oneOf":[{"type":"string"}]})", "unsupported_json_schema"},
        {R"({"enum":[]})", "unsupported_json_schema"},
        {R"({"enum":[1],"$defs":{}})", "unsupported_json_schema"},
        {R"({"enum":1,"type":"string"})", "unsupported_json_schema"},
        {R"({"anyOf":[]})", "unsupported_json_schema"},
        {R"({"anyOf":[{"type":"string"}],"type":"string"})", "unsupported_json_schema"},
        {R"({"const":1,"items":{}})", "unsupported_json_schema"},
        {R"({"$ref":1,"type":"string"})", "unsupported_json_schema"},
        {R"({"type":"object","properties":{}})", "unsupported_json_schema_object"},
        {R"({"type":"object","properties":{},"additionalProperties":true})", "unsupported_json_schema_object"},
        {R"({"type":"object","properties":[],"additionalProperties":false})", "unsupported_json_schema_object"},
        {R"({"type":"object","properties":{},"additionalProperties":false,"items":{}})", "unsupported_json_schema_object"},
        {R"({"type":"object","properties":{"a":{"type":"null"}},"required":["b"],"additionalProperties":false})", "unsupported_json_schema"},
        {R"({"type":"object","properties":{"a":{"type":"null"}},"required":["a","a"],"additionalProperties":false})", "unsupported_json_schema"},
        {R"({"type":"object","properties":{"a":{"type":"null"}},"required":"a","additionalProperties":false})", "unsupported_json_schema"},
        {R"({"type":"array"})", "unsupported_json_schema_array"},
        {R"({"type":"array","items":{"type":"null"},"minItems":1.5})", "unsupported_json_schema_array"},
        {R"({"type":"array","items":{"type":"null"},"minItems":-1})", "unsupported_json_schema_array"},
        {R"({"type":"array","items":{"type":"null"},"maxItems":"2"})", "unsupported_json_schema_array"},
        {R"({"type":"array","items":{"type":"null"},"minItems":3,"maxItems":2})", "unsupported_json_schema_array"},
        {R"({"type":"array","items":{"type":"null"},"properties":{}})", "unsupported_json_schema_array"},
        {R"({"type":"array","items":{"type":"null"},"maxItems":65535})", "schema_complexity_exceeded"},
        {R"({"type":"array","items":{"type":"null"},"minItems":262145})", "schema_complexity_exceeded"},
        {R"({"const":1,"type":"string"})", "invalid_json_schema_const"},
        {R"({"const":1.5,"type":"integer"})", "invalid_json_schema_const"},
        {R"({"const":2,"type":["string","integer"]})", "none"},
        {R"({"enum":[1,"a"],"type":"integer"})", "invalid_json_schema_enum"},
        {R"({"enum":[1,"a"],"type":["integer","string"]})", "none"},
        {R"({"$ref":"#/$defs/missing","$defs":{}})", "unsupported_json_schema_reference"},
        {R"({"$ref":"#/$defs/a~2","$defs":{"a~2":{"type":"null"}}})", "unsupported_json_schema_reference"},
        {R"({"$ref":"#/$defs/0","$defs":[{"type":"null"}]})", "unsupported_json_schema_reference"},
        {R"({"$ref":"#","type":"null"})", "unsupported_json_schema_reference"},
        {R"({"$ref":"other.json#/a"})", "unsupported_json_schema_reference"},
        {R"({"$ref":"#/$defs/a","$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}}})", "unsupported_json_schema_reference"},
        {R"({"$ref":"#/$defs/a","$defs":{"a":{"type":"null"},"loop":{"$ref":"#/$defs/loop"}}})", "none"},
        {R"({"type":"integer","title":"t","description":"d","default":3,"$defs":{},"definitions":{}})", "none"},
    };
    for (const auto& c : cases) {
        // Parsing happens inside the action as well, but each schema here is valid JSON, so the
        // code comes from the compilation.
        EXPECT_EQ(errorCode([&] { Grammar(json(c.schema), ignore); }), c.code) << c.schema;
    }
}

TEST(KORVELFlashJSONSchema, CompilationDepthAndNodeLimits) {
    // A chain of references nests compilation without nesting the schema text.
    auto chain = [](int links) {
        KORVELFlashJSON::Object defs;
        // Links a0 to a1, a1 to a2 and so on; the last definition is written after the loop
        // because it is a plain null type instead of a reference.
        for (int i = 0; i + 1 < links; ++i) {
            defs["a" + std::to_string(i)] =
                KORVELFlashJSON::makeObject({{"$ref", KORVELFlashJSON::makeString("#/$defs/a" + std::to_string(i + 1))}});
        }
        // Ends the chain. Without it the last reference would have no target and the test would
        // see a reference error instead of the depth limit.
        defs["a" + std::to_string(links - 1)] = json(R"({"type":"null"})");
        return KORVELFlashJSON::makeObject({{"$ref", KORVELFlashJSON::makeString("#/$defs/a0")},
                                            {"$defs", KORVELFlashJSON::makeObject(std::move(defs))}});
    };
    // The branches are equal, yet each one counts as a schema node of its own.
    auto unionOf = [](int count) {
        return KORVELFlashJSON::makeObject(
            {{"anyOf", KORVELFlashJSON::makeArray(KORVELFlashJSON::Array(count, json(R"({"type":"null"})")))}});
    };
    struct Case { const char* name; KORVELFlashJSON schema; std::string_view code; };
    // The root is compiled too, so a chain of 95 definitions nests 96 deep, and a union of 16,383
    // branches has 16,384 nodes. The wider union fails at the node limit, before its width for one
    // closure matters, which is why its code differs.
    const Case cases[] = {
        {"96 nested compilations", chain(95), "none"},
        {"97 nested compilations", chain(96), "schema_complexity_exceeded"},
        // Within the node limit, but a union too wide for one closure.
        {"16,384 schema nodes", unionOf(16383), "schema_state_complexity_exceeded"},
        {"16,385 schema nodes", unionOf(16384), "schema_complexity_exceeded"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorCode([&] { Grammar(c.schema, ignore); }), c.code) << c.name;
}

namespace {

// {"type":"object","properties":{"p0":…,…},"additionalProperties":false}, none required.
KORVELFlashJSON optionalProperties(int count, const KORVELFlashJSON& property) {
    // With no "required" list every property may be skipped, so many names can follow at one
    // position. That makes this the widest kind of object for its size.
    KORVELFlashJSON::Object properties;
    for (int i = 0; i < count; ++i) properties["p" + std::to_string(i)] = property;
    return KORVELFlashJSON::makeObject({{"type", KORVELFlashJSON::makeString("object")},
                                        {"properties", KORVELFlashJSON::makeObject(std::move(properties))},
                                        {"additionalProperties", KORVELFlashJSON::makeBool(false)}});
}

// {"enum":["v0",…]} of `count` strings.
KORVELFlashJSON stringEnumeration(int count, int from = 0) {
    KORVELFlashJSON::Array values;
    // Starting at `from` keeps two enumerations apart: 3,000 values from 3,000 run from v3000 to
    // v5999 and share none with v0 to v2999.
    for (int i = from; i < from + count; ++i) values.push_back(KORVELFlashJSON::makeString("v" + std::to_string(i)));
    return KORVELFlashJSON::makeObject({{"enum", KORVELFlashJSON::makeArray(std::move(values))}});
}

// Wraps the branches in anyOf, whose alternatives all begin at the same byte and so fall into one
// closure.
KORVELFlashJSON unionOf(std::vector<KORVELFlashJSON> branches) {
    return KORVELFlashJSON::makeObject({{"anyOf", KORVELFlashJSON::makeArray(std::move(branches))}});
}

}  // namespace

// A schema whose alternatives at one byte could pass the closure's limits is refused when it is
// compiled, not at the first mask or a byte deep into an answer: every state a compiled schema
// leads to can be computed.
TEST(KORVELFlashJSONSchema, SchemasTooWideForOneClosureAreRefusedWhenCompiled) {
    const KORVELFlashJSON string = json(R"({"type":"string"})");
    KORVELFlashJSON::Array constants;
    // Each constant becomes a branch of its own, to show that 5,000 small schemas are as wide as
    // one enumeration of 5,000 values.
    for (int i = 0; i < 5000; ++i) constants.push_back(KORVELFlashJSON::makeObject({{"const", KORVELFlashJSON::makeNumber(i)}}));
    struct Case { const char* name; KORVELFlashJSON schema; std::string_view code; };
    // What counts is the number of stacks open at one byte, not the size of the schema. 4,000
    // strings fit, while 2,000 optional properties do not, because each of them takes up more than
    // one stack. Unions are expanded into their members, so two of 3,000 strings count as 6,000
    // and fail, and two of 2,000 count as 4,000 and pass.
    const Case cases[] = {
        {"1,000 optional properties", optionalProperties(1000, string), "none"},
        // After a comma any of the later ones may come next, each behind its white space.
        {"2,000 optional properties", optionalProperties(2000, string), "schema_state_complexity_exceeded"},
        {"4,000 optional properties", optionalProperties(4000, string), "schema_state_complexity_exceeded"},
        {"4,000 strings", stringEnumeration(4000), "none"},
        {"8,000 strings", stringEnumeration(8000), "schema_state_complexity_exceeded"},
        {"8,000 strings as a property", optionalProperties(1, stringEnumeration(8000)), "schema_state_complexity_exceeded"},
        {"5,000 constants in a union", KORVELFlashJSON::makeObject({{"anyOf", KORVELFlashJSON::makeArray(std::move(constants))}}),
         "schema_state_complexity_exceeded"},
        {"two unions of 3,000 strings, expanded", unionOf({stringEnumeration(3000), stringEnumeration(3000, 3000)}),
         "schema_state_complexity_exceeded"},
        {"two unions of 2,000 strings, expanded", unionOf({stringEnumeration(2000), stringEnumeration(2000, 2000)}), "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorCode([&] { Grammar(c.schema, ignore); }), c.code) << c.name;

    // What compiles, recognises: the widest valid documents pass to the end.
    EXPECT_EQ(errorCode([&] { Schema::validate(json(R"({"p999":"x","p0":"y"})"), optionalProperties(1000, string), ignore); }),
              "none");
    // v3999 is the last of the 4,000 values, numbered from 0.
    EXPECT_EQ(errorCode([&] { Schema::validate(KORVELFlashJSON::makeString("v3999"), stringEnumeration(4000), ignore); }), "none");
    // The value is among the 8,000, so the code must come from compiling the schema; a mismatch
    // would mean that recognition had started.
    EXPECT_EQ(errorCode([&] { Schema::validate(KORVELFlashJSON::makeString("v3999"), stringEnumeration(8000), ignore); }),
              "schema_state_complexity_exceeded");
}

TEST(KORVELFlashJSONSchema, ValidateReadsTheCanonicalBytes) {
    const KORVELFlashJSON integer = json(R"({"type":"integer"})");
    // The canonical text of 3 has to be without a fraction for this to pass, as the integer rule
    // refuses 1.0 at its point.
    EXPECT_EQ(errorCode([&] { Schema::validate(KORVELFlashJSON::makeNumber(3), integer, ignore); }), "none");
    EXPECT_EQ(errorCode([&] { Schema::validate(KORVELFlashJSON::makeNumber(3.5), integer, ignore); }), "schema_output_mismatch");
    const KORVELFlashJSON pair = json(
        R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"required":["a","b"],"additionalProperties":false})");
    // The keys arrive as b, a while the grammar reads a first. This passes because the value is
    // read through its canonical text, whose keys are sorted, and not through the text it was
    // parsed from.
    EXPECT_EQ(errorCode([&] { Schema::validate(json(R"({"b":1, "a":2})"), pair, ignore); }), "none");
    EXPECT_EQ(errorCode([&] { Schema::validate(json(R"({"a":1})"), pair, ignore); }), "schema_output_mismatch");
    // A faulty schema is reported with its own code, not as a mismatch of the value.
    EXPECT_EQ(errorCode([&] { Schema::validate(KORVELFlashJSON::makeNull(), json(R"({"type":"bogus"})"), ignore); }),
              "unsupported_json_schema");
    // DEL stays raw in canonical text, and the string rule takes it.
    const KORVELFlashJSON withDelete = KORVELFlashJSON::makeString("a\x7F\u00e9");
    // Fixes the canonical text first, so that the check below is known to cover a raw DEL byte and
    // a two-byte character.
    EXPECT_EQ(withDelete.json(), "\"a\x7F\u00e9\"");
    EXPECT_EQ(errorCode([&] { Schema::validate(withDelete, json(R"({"type":"string"})"), ignore); }), "none");
}

// Number literals are bounded byte by byte: nothing the rules let through reads outside
// ±(2^53 − 1) or overflows a double, while every integer in range and the canonical text of every
// value in range still pass.
TEST(KORVELFlashJSONSchema, NumberRulesStayInsideTheExactRange) {
    const Grammar integer(json(R"({"type":"integer"})"), ignore);
    // The bound is 9007199254740991, which has 16 digits. A last digit of 2 passes it, so ...992
    // fails at index 15. 9007199254741000 fails at the same index although it is larger from index
    // 12 on, because its first 15 digits are still an integer in range. A sign shifts the index by
    // one.
    const std::pair<std::string_view, std::string_view> integers[] = {
        {"9007199254740991", "accepted"},  {"-9007199254740991", "accepted"}, {"9007199254740990", "accepted"},
        {"8999999999999999", "accepted"},  {"999999999999999", "accepted"},   {"9007199254740992", "refused at 15"},
        {"9007199254741000", "refused at 15"}, {"10000000000000000", "refused at 16"}, {"-9007199254740992", "refused at 16"},
    };
    for (const auto& [text, expected] : integers) EXPECT_EQ(outcome(integer, text), expected) << text;

    const Grammar number(json(R"({"type":"number"})"), ignore);
    // In these cases the digits before the point and a positive exponent may add up to 15 at most,
    // with a leading 0 counting as no digit: 1E+14, 123456789012345e0 and 0.5e15 pass, while 1e15,
    // 123456789012345e1 and 0.5e16 fail. 1e15 would still be in range, so the rule is narrower
    // than the range itself. A negative exponent may have three digits, and at the largest integer
    // part not even a point may follow.
    const std::pair<std::string_view, std::string_view> numbers[] = {
        {"1e400", "refused at 3"},      {"1e40", "refused at 3"},          {"1E+14", "accepted"},
        {"1e15", "refused at 3"},       {"1.7976931348623157e308", "refused at 20"},
        {"123456789012345e0", "accepted"}, {"123456789012345e1", "refused at 16"}, {"0.5e15", "accepted"},
        {"0.5e16", "refused at 5"},     {"1e-400", "accepted"},            {"1e-4000", "refused at 6"},
        {"9007199254740991", "accepted"}, {"9007199254740991e-3", "accepted"}, {"9007199254740991.5", "refused at 16"},
        {"9007199254740990.5", "accepted"}, {"9007199254740992", "refused at 15"}, {"-0.000001e-7", "accepted"},
    };
    for (const auto& [text, expected] : numbers) EXPECT_EQ(outcome(number, text), expected) << text;

    // The canonical text of random values across the whole range, and of the edges.
    std::mt19937_64 random(53);
    std::vector<double> values = {9007199254740991.0, -9007199254740991.0, 0.0, -0.0, 5e-324, 4503599627370495.5,
                                  1e15 + 0.5, 0.1, 1e-7, 123456.789};
    while (values.size() < 4000) {
        // Random bits read as a double spread over all exponents, tiny values included, but also
        // give infinities, NaN and values too large, so this source is filtered before it is kept.
        const double value = std::bit_cast<double>(random());
        if (KORVELFlashJSON::inRange(value)) values.push_back(value);
        // The modulus is 2 × 9007199254740991 + 1, so the remainder less 9007199254740991 covers
        // each integer from -(2^53 - 1) to 2^53 - 1. The cast to a signed type comes before the
        // subtraction; unsigned arithmetic would wrap for the lower half. In this range the
        // conversion to double is exact.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 18014398509481983) - 9007199254740991));
        // Adds fractions of moderate size: up to 999,999.25, scaled by powers of two from 2^-20 to
        // 2^19. The largest is near 5.2 × 10^11, well inside the range.
        values.push_back(std::ldexp(static_cast<double>(random() % 1000000) + 0.25, static_cast<int>(random() % 40) - 20));
    }
    for (const double value : values) {
        if (!KORVELFlashJSON::inRange(value)) continue;
        const KORVELFlashJSON item = KORVELFlashJSON::makeNumber(value);
        EXPECT_EQ(outcome(number, item.json()), "accepted") << item.json();
        // Integral values, -0.0 among them, must also pass the integer rule, so their canonical
        // text may hold neither a point nor an exponent, however large they are.
        if (std::trunc(value) == value) {
            EXPECT_EQ(outcome(integer, item.json()), "accepted") << item.json();
        }
    }
    EXPECT_EQ(errorCode([&] { Schema::validate(KORVELFlashJSON::makeNumber(9007199254740991.0), json(R"({"type":"integer"})"), ignore); }),
              "none");
    EXPECT_EQ(errorCode([&] { Schema::validate(KORVELFlashJSON::makeNumber(-9007199254740991.0), json(R"({"type":"integer"})"), ignore); }),
              "none");
}

TEST(KORVELFlashJSONSchema, ValidateAcceptsSixtyThousandNumbersWithTheirMemoryAnnounced) {
    // The bound equals the number of values below, so the array is read to its full length.
    const KORVELFlashJSON schema = json(R"({"type":"array","items":{"type":"number"},"maxItems":60000})");
    const KORVELFlashJSON value =
        KORVELFlashJSON::makeArray(KORVELFlashJSON::Array(60000, KORVELFlashJSON::makeNumber(-0.5)));
    std::vector<std::uint64_t> compiling;
    // Records what compiling alone announces. validate() compiles the same schema first and so
    // repeats this list as its beginning, which lets the test cut it off by length.
    Schema::validateSchema(schema, [&](std::uint64_t bytes) { compiling.push_back(bytes); });
    std::vector<std::uint64_t> announced;
    EXPECT_EQ(errorCode([&] { Schema::validate(value, schema, [&](std::uint64_t bytes) { announced.push_back(bytes); }); }),
              "none");
    // Has to stop the test when it fails: without further announcements the sum below would be 0
    // and the bound would hold for no reason.
    ASSERT_GT(announced.size(), compiling.size());
    std::uint64_t recognition = 0;
    for (std::size_t i = compiling.size(); i < announced.size(); ++i) recognition += announced[i];
    // Every byte of this text reaches a new state; what the store takes for it stays within 1 KiB
    // a byte, all of it announced.
    EXPECT_LT(recognition, std::uint64_t{1024} * value.json().size());
}

TEST(KORVELFlashJSONSchema, CompilationAnnouncesTheSchemaTextAndArrayBounds) {
    const KORVELFlashJSON schema = json(R"({"type":"array","items":{"type":"string"},"minItems":2,"maxItems":3})");
    // The size of the canonical text, which is what the second announcement is based on, rather
    // than the length of the literal above.
    const std::uint64_t n = schema.json().size();
    std::vector<std::uint64_t> announced;
    Schema::validateSchema(schema, [&](std::uint64_t bytes) { announced.push_back(bytes); });
    // In order: the fixed 16 MiB of every construction, 64 bytes for each byte of schema text, and
    // then 1,024 bytes for each element of minItems and of maxItems. Each bound is announced on
    // its own, so 2 and 3 give 2,048 and 3,072.
    EXPECT_EQ(announced, (std::vector<std::uint64_t>{16777216, n * 64, 2 * 1024, 3 * 1024}));

    struct Refused { std::uint64_t bytes; };
    try {
        Schema::validateSchema(schema, [&](std::uint64_t bytes) {
            // Refuses the second announcement and lets the first one pass, to show that
            // compilation stops at whichever call throws.
            if (bytes == n * 64) throw Refused{bytes};
        });
        // Reached if compilation ignored the exception. A try block is used because the thrown
        // value itself is checked below.
        FAIL() << "not refused";
    } catch (const Refused& refused) {
        EXPECT_EQ(refused.bytes, n * 64);
    }
}

TEST(KORVELFlashJSONSchema, CompilationChecksCancellationWithItsWorkReservations) {
    // 70 properties with long names cost well over 4,096 units of work.
    KORVELFlashJSON::Object properties;
    for (int i = 0; i < 70; ++i) {
        // The letter repeats after 26 names, so the number at the end keeps them distinct: i = 0
        // and i = 26 both start with 100 times "a".
        properties[std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i)] = json(R"({"type":"string"})");
    }
    const KORVELFlashJSON schema = KORVELFlashJSON::makeObject({
        {"type", KORVELFlashJSON::makeString("object")},
        {"properties", KORVELFlashJSON::makeObject(std::move(properties))},
        {"additionalProperties", KORVELFlashJSON::makeBool(false)},
    });
    std::vector<std::uint64_t> announced;
    const Grammar grammar(schema, [&](std::uint64_t bytes) { announced.push_back(bytes); });
    // Each full 4,096 units of compiler work reserve 1 MiB, and a started remainder reserves
    // nothing: 10,000 units would give two reservations.
    const auto reservations = std::count(announced.begin(), announced.end(), std::uint64_t{1048576});
    EXPECT_EQ(reservations, grammar.compilerWork() / 4096);

    std::stop_source source;
    EXPECT_THROW(Grammar(schema, [&](std::uint64_t bytes) {
        // The stop is requested from inside a reservation, when construction is well under way, so
        // a check at the start alone could not notice it.
        if (bytes == 1048576) source.request_stop();
    }, source.get_token()), CancellationError);
}

TEST(KORVELFlashJSONSchema, ToolEnvelopeForAuto) {
    // The parameters bring definitions of their own and refer to them from two places, once
    // directly and once inside an array, so both references have to be rewritten when the schema
    // moves into the envelope.
    const KORVELFlashJSON parameters = json(
        R"({"type":"object","properties":{"at":{"$ref":"#/$defs/point"},"path":{"type":"array","items":{"$ref":"#/$defs/point"}}},)"
        R"("required":["at"],"additionalProperties":false,"$defs":{"point":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"],"additionalProperties":false}}})");
    const KORVELFlashJSON envelope =
        Schema::toolEnvelope({function("move", parameters.json())}, "auto", false, ignore);
    // "auto" leaves a choice between a text response and tool calls, and the false argument limits
    // the calls to one. The parameters move under $defs as korvel_tool_0, so a reference to
    // #/$defs/point becomes #/$defs/korvel_tool_0/$defs/point; unchanged, it would look for
    // "point" at the top of the envelope.
    const KORVELFlashJSON expected = json(R"({
      "anyOf": [
        {"type":"object","properties":{"response":{"type":"string"}},"required":["response"],"additionalProperties":false},
        {"type":"object","properties":{"tool_calls":{"type":"array","minItems":1,"maxItems":1,"items":{"anyOf":[
          {"type":"object","properties":{"arguments":{"$ref":"#/$defs/korvel_tool_0"},"name":{"const":"move"}},
           "required":["arguments","name"],"additionalProperties":false}]}}},
         "required":["tool_calls"],"additionalProperties":false}
      ],
      "$defs": {"korvel_tool_0": {"type":"object",
        "properties":{"at":{"$ref":"#/$defs/korvel_tool_0/$defs/point"},"path":{"type":"array","items":{"$ref":"#/$defs/korvel_tool_0/$defs/point"}}},
        "required":["at"],"additionalProperties":false,
        "$defs":{"point":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"],"additionalProperties":false}}}}
    })");
    // Both sides are compared in canonical text, so the layout and key order of the literal above
    // do not matter.
    EXPECT_EQ(envelope.json(), expected.json());

    const Grammar grammar(envelope, ignore);
    EXPECT_EQ(outcome(grammar, R"({"response":"hi"})"), "accepted");
    EXPECT_EQ(outcome(grammar, R"({"tool_calls":[{"arguments":{"at":{"x":1},"path":[]},"name":"move"}]})"), "accepted");
    // The first call ends with the brace at index 56. With maxItems 1 no second one may follow, so
    // the comma at 57 is refused.
    EXPECT_EQ(outcome(grammar, R"({"tool_calls":[{"arguments":{"at":{"x":1}},"name":"move"},)"), "refused at 57");
    // The name is a constant, so the first letter that differs is refused: the quote stands at 50
    // and the j at 51. The arguments come before the name because keys are read in sorted order.
    EXPECT_EQ(outcome(grammar, R"({"tool_calls":[{"arguments":{"at":{"x":1}},"name":"jump"}]})"), "refused at 51");
}

TEST(KORVELFlashJSONSchema, ToolEnvelopeSelection) {
    std::vector<KORVELFlashFunction> tools{function("get_time", R"({"type":"object","properties":{},"additionalProperties":false})"),
                                           function("get_weather", weatherParameters)};
    const KORVELFlashJSON required = Schema::toolEnvelope(tools, "required", true, ignore);
    ASSERT_TRUE(required.object());
    // "required" removes the choice of a plain response, so the envelope is the tool-call object
    // itself and has no anyOf around it.
    EXPECT_EQ(required.object()->count("anyOf"), 0u);
    const auto& defs = *required.object()->at("$defs").object();
    EXPECT_EQ(defs.at("korvel_tool_0").json(), tools[0].parameters.json());
    EXPECT_EQ(defs.at("korvel_tool_1").json(), tools[1].parameters.json());
    const auto& calls = *required.object()->at("properties").object()->at("tool_calls").object();
    // The true argument allows several calls, which shows as a missing maxItems rather than as a
    // large one.
    EXPECT_EQ(calls.count("maxItems"), 0u);
    const Grammar grammar(required, ignore);
    EXPECT_EQ(outcome(grammar, R"({"tool_calls":[{"arguments":{},"name":"get_time"},{"arguments":{"city":"Oslo"},"name":"get_weather"}]})"),
              "accepted");

    const KORVELFlashJSON one = Schema::toolEnvelope(tools, "function:get_weather", false, ignore);
    const auto& oneDefs = *one.object()->at("$defs").object();
    // Naming a function leaves out the definitions of the others, and the numbering starts again:
    // get_weather was tool 1 above and is tool 0 here.
    ASSERT_EQ(oneDefs.size(), 1u);
    EXPECT_EQ(oneDefs.at("korvel_tool_0").json(), tools[1].parameters.json());

    struct Case { std::size_t count; std::string_view choice; std::string_view code; };
    // Between 1 and 128 functions are taken. A single one is chosen with the prefix "function:"
    // and a name that is in the list, so a bare name, an empty name and an unknown name all give
    // invalid_tools, and so does "none", for which there is no envelope to build.
    const Case cases[] = {
        {128, "auto", "none"},           {129, "auto", "invalid_tools"},         {0, "auto", "invalid_tools"},
        {2, "none", "invalid_tools"},    {2, "function:get_rain", "invalid_tools"}, {2, "function:", "invalid_tools"},
        {2, "function:tool_1", "none"},  {2, "get_weather", "invalid_tools"},
    };
    for (const auto& c : cases) {
        std::vector<KORVELFlashFunction> many;
        for (std::size_t i = 0; i < c.count; ++i) many.push_back(function("tool_" + std::to_string(i), weatherParameters));
        EXPECT_EQ(errorCode([&] { Schema::toolEnvelope(many, c.choice, true, ignore); }), c.code) << c.count << " " << c.choice;
    }
}

TEST(KORVELFlashJSONSchema, ToolEnvelopeReferenceFaults) {
    // Builds parameters with one required property, p, and optional definitions, so that each case
    // differs just in the part it is about.
    auto withProperty = [](std::string_view property, std::string_view defs = "{}") {
        return std::string(R"({"type":"object","properties":{"p":)") + std::string(property) +
               R"(},"required":["p"],"additionalProperties":false,"$defs":)" + std::string(defs) + "}";
    };
    // A definition that refers to itself, and below it two that refer to each other, the second
    // through the items of an array.
    const std::string node =
        R"({"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}},"additionalProperties":false}})";
    const std::string pair =
        R"({"a":{"type":"object","properties":{"b":{"$ref":"#/$defs/b"}},"additionalProperties":false},)"
        R"("b":{"type":"array","items":{"$ref":"#/$defs/a"}}})";
    struct Case { std::string parameters; std::string_view envelopeCode; std::string_view compileCode; };
    // The envelope rewrites references without following them. It can refuse a target outside the
    // parameters' own definitions, but a cycle passes and is found when the grammar compiles the
    // result. The same recursive definition does no harm while nothing refers to it, and two uses
    // of one definition are not a cycle.
    const Case cases[] = {
        {withProperty(R"({"$ref":"#"})"), "unsupported_json_schema_reference", ""},
        {withProperty(R"({"$ref":"other.json#/a"})"), "unsupported_json_schema_reference", ""},
        {withProperty(R"({"$ref":3})"), "unsupported_json_schema_reference", ""},
        {withProperty(R"({"type":"array","items":true})"), "schema_complexity_exceeded", ""},
        {withProperty(R"({"$ref":"#/$defs/node"})", node), "none", "unsupported_json_schema_reference"},
        {withProperty(R"({"$ref":"#/$defs/a"})", pair), "none", "unsupported_json_schema_reference"},
        {withProperty(R"({"type":"null"})", node), "none", "none"},
        {R"({"type":"object","properties":{"p":{"$ref":"#/$defs/s"},"q":{"$ref":"#/$defs/s"}},"additionalProperties":false,"$defs":{"s":{"type":"string"}}})",
         "none", "none"},
    };
    for (const auto& c : cases) {
        // Stays empty when toolEnvelope() throws, as the assignment is then not reached; the
        // compile code of such a case is left blank and not looked at.
        std::optional<KORVELFlashJSON> envelope;
        EXPECT_EQ(errorCode([&] { envelope = Schema::toolEnvelope({function("f", c.parameters)}, "auto", true, ignore); }),
                  c.envelopeCode)
            << c.parameters;
        if (envelope) {
            EXPECT_EQ(errorCode([&] { Grammar(*envelope, ignore); }), c.compileCode) << c.parameters;
        }
    }
}

TEST(KORVELFlashJSONSchema, ToolEnvelopeAnnouncesAndBoundsItsWork) {
    std::vector<std::uint64_t> announced;
    // 200 properties: 201 schema nodes, so three rebase reservations (at 64, 128 and 192).
    KORVELFlashJSON::Object properties;
    for (int i = 0; i < 200; ++i) properties["p" + std::to_string(i)] = json(R"({"type":"null"})");
    const KORVELFlashJSON parameters = KORVELFlashJSON::makeObject({{"type", KORVELFlashJSON::makeString("object")},
                                                                    {"properties", KORVELFlashJSON::makeObject(properties)},
                                                                    {"additionalProperties", KORVELFlashJSON::makeBool(false)}});
    Schema::toolEnvelope({{"f", "", parameters, std::nullopt}}, "auto", true, [&](std::uint64_t bytes) { announced.push_back(bytes); });
    // The 16 MiB come first, then 1 MiB for every 64 nodes rewritten. The nodes after 192 do not
    // fill another 64 and reserve nothing.
    EXPECT_EQ(announced, (std::vector<std::uint64_t>{16777216, 1048576, 1048576, 1048576}));

    KORVELFlashJSON deep = json(R"({"type":"null"})");
    // Wraps the null type in 97 arrays, deeper than the envelope follows, so the fault is reported
    // while it is built and no grammar is needed.
    for (int i = 0; i < 97; ++i) deep = KORVELFlashJSON::makeObject({{"type", KORVELFlashJSON::makeString("array")}, {"items", deep}});
    EXPECT_EQ(errorCode([&] { Schema::toolEnvelope({{"f", "", deep, std::nullopt}}, "auto", true, ignore); }),
              "schema_complexity_exceeded");
}

namespace {

// A memory source with a reading and a clock set by hand, so that a sample's age is exact. An
// empty reading stands for a host that gives no sample.
struct FixedSource final : HostMemorySampleSource {
    std::optional<LocalHostMemorySnapshot> reading;
    double now = 100;
    std::optional<LocalHostMemorySnapshot> sample() const override { return reading; }
    double currentUptime() const override { return now; }
};

}  // namespace

TEST(KORVELFlashJSONSchema, RequireAvailableMemory) {
    constexpr std::uint64_t gib = 1073741824;
    constexpr std::uint64_t request = 123456789;
    // Captured at 99 while the clock below mostly stands at 100, so it is one second old. The
    // available memory is the least that passes: 4 GiB that must stay free plus the request
    // itself.
    const LocalHostMemorySnapshot fresh{99, 16 * gib, 4 * gib + request, LocalMemoryPressure::normal};
    struct Case { const char* name; std::optional<LocalHostMemorySnapshot> reading; double now; std::string_view code; };
    // Copies the good reading and changes one field, so that each failing case has a single cause.
    auto changed = [&](auto change) {
        LocalHostMemorySnapshot r = fresh;
        change(r);
        return r;
    };
    // The age may be 2 s at most and not below zero: 101 - 99 passes, 101.0001 does not, and a
    // clock at 98.9 lies before the capture. In the negative uptime case the age is -0.5 - (-1) =
    // 0.5 s, which would be fresh enough, so the sign of the capture time alone must cause the
    // refusal. A NaN capture needs care too, because every ordered comparison with it is false.
    const Case cases[] = {
        {"exactly 4 GiB + request", fresh, 100, "none"},
        {"one byte less", changed([](auto& r) { r.availableMemoryBytes -= 1; }), 100, "schema_memory_unavailable"},
        {"2 s old", fresh, 101, "none"},
        {"2.0001 s old", fresh, 101.0001, "schema_memory_unavailable"},
        {"from the future", fresh, 98.9, "schema_memory_unavailable"},
        {"elevated", changed([](auto& r) { r.pressure = LocalMemoryPressure::elevated; }), 100, "schema_memory_unavailable"},
        {"no sample", std::nullopt, 100, "schema_memory_unavailable"},
        {"no physical memory", changed([](auto& r) { r.physicalMemoryBytes = 0; }), 100, "schema_memory_unavailable"},
        {"available above physical", changed([](auto& r) { r.physicalMemoryBytes = 4 * gib; }), 100, "schema_memory_unavailable"},
        {"NaN capture", changed([](auto& r) { r.capturedAtUptime = std::nan(""); }), 100, "schema_memory_unavailable"},
        {"negative uptime", changed([](auto& r) { r.capturedAtUptime = -1; }), -0.5, "schema_memory_unavailable"},
    };
    for (const auto& c : cases) {
        FixedSource source;
        source.reading = c.reading;
        source.now = c.now;
        EXPECT_EQ(errorCode([&] { Schema::requireAvailableMemoryFrom(source, request); }), c.code) << c.name;
    }
    FixedSource huge;
    // Adding 4 GiB to UINT64_MAX in 64 bits would wrap to 4 GiB - 1, which is less than the
    // available memory. The request must be refused in spite of that, so the sum may not be formed
    // without regard to overflow.
    huge.reading = LocalHostMemorySnapshot{99, UINT64_MAX, UINT64_MAX, LocalMemoryPressure::normal};
    EXPECT_EQ(errorCode([&] { Schema::requireAvailableMemoryFrom(huge, UINT64_MAX); }), "schema_memory_unavailable");
}

TEST(KORVELFlashJSONSchema, DefaultMemoryCheckUsesTheInstalledSource) {
    // Read before a replacement is installed, so these checks use the host's real figures and hold
    // the reading to the same 2 s that the memory check allows.
    const auto reading = defaultHostMemorySampleSource()->sample();
    ASSERT_TRUE(reading);
    EXPECT_GT(reading->physicalMemoryBytes, 0u);
    EXPECT_LE(reading->availableMemoryBytes, reading->physicalMemoryBytes);
    EXPECT_LE(defaultHostMemorySampleSource()->currentUptime() - reading->capturedAtUptime, 2.0);

    auto source = std::make_shared<FixedSource>();
    // 5 GiB available cover the 4 GiB that must stay free and a request of exactly 1 GiB.
    source->reading = LocalHostMemorySnapshot{99.5, 8ull << 30, 5ull << 30, LocalMemoryPressure::normal};
    setDefaultHostMemorySampleSource(source);
    EXPECT_EQ(errorCode([] { Schema::requireAvailableMemory(1ull << 30); }), "none");
    // No callback is passed here, so each size the compiler announces goes to the installed
    // source, which still has 1 GiB to give.
    EXPECT_EQ(errorCode([] { Schema::validateSchema(json(R"({"type":"string"})")); }), "none");
    // The test keeps its own pointer to the installed source, so a change made here is seen by the
    // next check without installing it again.
    source->reading->pressure = LocalMemoryPressure::high;
    EXPECT_EQ(errorCode([] { Schema::validateSchema(json(R"({"type":"string"})")); }), "schema_memory_unavailable");
    // The setting is shared by the whole process. Left in place, the source with high pressure
    // would make later checks that use the default fail.
    setDefaultHostMemorySampleSource(nullptr);
}
