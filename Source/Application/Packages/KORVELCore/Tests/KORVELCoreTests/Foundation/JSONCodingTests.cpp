/*
 * Exercises the JSON layer from typed values down to text. A sample struct goes through its own
 * toJSON and fromJSON, and broken variants of one valid document show which kind of error each
 * fault raises. The reader tests then cover what is refused while text is parsed: repeated keys,
 * bad UTF-8, trailing text and nesting past a bound. The canonical writer is held to one exact
 * output. The date form is scoped state, so encoding and decoding a date must happen under the
 * same form.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Foundation/JSONCoding.h"

using namespace korvel;

namespace {

enum class Shade { light, dark };

// Gathers the shapes the coder must handle: text, both 64-bit integer types, an enum, an optional,
// a list and a date.
struct Sample {
    std::string title;
    std::uint64_t bytes = 0;
    std::int64_t offset = 0;
    Shade shade = Shade::light;
    std::optional<std::string> note;
    std::vector<UUID> ids;
    Date createdAt;

    // Compares every member, so a field added here but forgotten in toJSON or fromJSON can make
    // the round trip fail once the sample gives it a value other than its default.
    friend bool operator==(const Sample&, const Sample&) = default;
};

JSON toJSON(const Sample& sample) {
    return JSONObjectWriter()
        .field("title", sample.title)
        .field("bytes", sample.bytes)
        .field("offset", sample.offset)
        .field("shade", sample.shade)
        .optional("note", sample.note)
        .field("ids", sample.ids)
        .field("createdAt", sample.createdAt)
        .take();
}

// Looks fields up by key, so their order is free and unknown keys are passed over. The keys must
// match those in toJSON. A throw partway leaves the earlier fields already set.
void fromJSON(const JSON& json, Sample& out) {
    const JSONObjectReader reader(json);
    reader.required("title", out.title);
    reader.required("bytes", out.bytes);
    reader.required("offset", out.offset);
    reader.required("shade", out.shade);
    reader.optional("note", out.note);
    reader.required("ids", out.ids);
    reader.required("createdAt", out.createdAt);
}

}  // namespace

// The unnamed namespace is closed around this because a template of korvel can only be specialized
// in a scope that encloses it.
template <>
struct korvel::EnumCoding<Shade> {
    // The size is written out, so a third shade needs both a new pair and a 3 here.
    static constexpr std::array<std::pair<Shade, std::string_view>, 2> cases{{{Shade::light, "light"}, {Shade::dark, "dark"}}};
};

namespace {

// The integers are the extremes of their types; 2^64 - 1 would become 2^64 if it passed through a
// double. There is no note, and extra matches no field.
JSON sampleJSON() {
    return JSON::parse(R"({"title":"t","bytes":18446744073709551615,"offset":-9223372036854775808,"shade":"dark",
        "ids":["e621e1f8-c36c-495a-93fc-0c247a3e6e5f"],"createdAt":0,"extra":{"ignored":true}})");
}

// Returns the kind of error the decoding raised. An exception of another type is not caught and
// fails the calling test.
DecodingError::Kind failureKind(JSON json) {
    try {
        decodeJSON<Sample>(json);
    } catch (const DecodingError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded " << json.dump();
    // Only satisfies the return type. The failure is already recorded, so the test fails even
    // where the caller expects dataCorrupted.
    return DecodingError::Kind::dataCorrupted;
}

}  // namespace

TEST(JSONCoding, RoundTripKeepsExactIntegersAndOmitsAbsentOptionals) {
    const Sample sample = decodeJSON<Sample>(sampleJSON());
    EXPECT_EQ(sample.bytes, UINT64_MAX);
    EXPECT_EQ(sample.offset, INT64_MIN);
    EXPECT_EQ(sample.shade, Shade::dark);
    EXPECT_FALSE(sample.note);
    const JSON encoded = toJSON(sample);
    EXPECT_FALSE(encoded.contains("note"));
    EXPECT_FALSE(encoded.contains("extra"));
    // The input spelled this id in lower case; writing goes through the UUID value and so yields
    // upper case.
    EXPECT_EQ(encoded["ids"][0], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_NE(canonicalJSONText(encoded).find("18446744073709551615"), std::string::npos);
    EXPECT_EQ(decodeJSON<Sample>(encoded), sample);
}

TEST(JSONCoding, NullReadsAsAbsentForOptionalsAndFailsForRequired) {
    JSON json = sampleJSON();
    json["note"] = nullptr;
    EXPECT_FALSE(decodeJSON<Sample>(json).note);
    json["title"] = nullptr;
    EXPECT_EQ(failureKind(json), DecodingError::Kind::valueNotFound);
}

TEST(JSONCoding, RefusesWrongTypesRangesAndUnknownEnumText) {
    struct Case { const char* key; JSON value; DecodingError::Kind kind; };
    // The kind separates the wrong JSON type from a bad value of a usable type. The string "1" for
    // bytes is a typeMismatch, while -1 is a number that does not fit and so dataCorrupted. Enum
    // text is matched by case.
    const Case cases[] = {
        {"bytes", -1, DecodingError::Kind::dataCorrupted},
        {"bytes", 1.5, DecodingError::Kind::dataCorrupted},
        {"bytes", "1", DecodingError::Kind::typeMismatch},
        {"offset", 18446744073709551615ull, DecodingError::Kind::dataCorrupted},
        {"offset", 64.5, DecodingError::Kind::dataCorrupted},
        {"shade", "Dark", DecodingError::Kind::dataCorrupted},
        {"ids", JSON::array({"not-a-uuid"}), DecodingError::Kind::dataCorrupted},
        {"title", 3, DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        JSON json = sampleJSON();
        json[c.key] = c.value;
        EXPECT_EQ(failureKind(json), c.kind) << c.key << " = " << c.value.dump();
    }
    JSON missing = sampleJSON();
    missing.erase("title");
    EXPECT_EQ(failureKind(missing), DecodingError::Kind::keyNotFound);

    // A floating value without a fraction is accepted for an integer field: 64.0 reads as 64,
    // while 64.5 is refused above.
    JSON integral = sampleJSON();
    integral["offset"] = 64.0;
    EXPECT_EQ(decodeJSON<Sample>(integral).offset, 64);
}

TEST(JSONCoding, ErrorPathNamesTheFailingField) {
    JSON json = sampleJSON();
    // The first id is valid, so the path must carry index 1 and not just the name of the list.
    json["ids"] = JSON::array({"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 7});
    try {
        decodeJSON<Sample>(json);
        FAIL();
    } catch (const DecodingError& error) {
        // Searching backward from position 0 can only match at the start, which makes this a
        // prefix test.
        EXPECT_EQ(error.debugDescription().rfind("ids[1]:", 0), 0u) << error.debugDescription();
        EXPECT_EQ(error.description(), "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
    }
}

TEST(JSONCoding, DatesFollowTheWritersForm) {
    Sample sample = decodeJSON<Sample>(sampleJSON());
    sample.createdAt = *Date::parseISO8601("2025-03-01T09:30:00Z");
    EXPECT_TRUE(toJSON(sample)["createdAt"].is_number());
    {
        // The form holds until the closing brace, so the decoding has to stay inside the block;
        // the check after it sees the default restored. The date is a whole second because this
        // form writes no fraction.
        ScopedDateCodingForm iso(DateCodingForm::iso8601);
        const JSON encoded = toJSON(sample);
        EXPECT_EQ(encoded["createdAt"], "2025-03-01T09:30:00Z");
        EXPECT_EQ(decodeJSON<Sample>(encoded), sample);
    }
    EXPECT_EQ(ScopedDateCodingForm::current(), DateCodingForm::secondsSinceReferenceDate);
}

TEST(JSONCoding, NonFiniteNumbersAreNotWritten) {
    EXPECT_THROW(toJSON(std::numeric_limits<double>::infinity()), EncodingError);
    // This value is built directly and never passes through toJSON, so the text writer needs its
    // own check.
    EXPECT_THROW(canonicalJSONText(JSON(std::nan(""))), EncodingError);
}

TEST(JSONReader, RefusesRepeatedKeysAtAnyDepthAndChecksTopLevel) {
    EXPECT_THROW(readJSON(R"({"a":1,"a":2})"), JSONReaderError);
    EXPECT_THROW(readJSON(R"([{"x":{"a":1,"b":{},"a":[]}}])"), JSONReaderError);
    // Keys must be unique within one object only; a parent, its child and a sibling may reuse a
    // name.
    EXPECT_NO_THROW(readJSON(R"({"a":{"a":1},"b":{"a":2}})"));
    EXPECT_THROW(readJSON("{\"a\":1} x"), JSONReaderError);
    EXPECT_THROW(readJSON("\"\xff\""), JSONReaderError);
    EXPECT_NO_THROW(readJSON("42"));
    try {
        readJSON("42", {.requireContainerAtTop = true});
        FAIL();
    } catch (const JSONReaderError& error) {
        EXPECT_EQ(error.kind(), JSONReaderError::Kind::topLevelNotContainer);
    }
}

TEST(JSONReader, ANestingBoundCountsObjectsAndArraysAndStopsAtTheFirstPastIt) {
    // Builds depth containers around a 1: depth 2 with objects gives {"a":{"a":1}}.
    const auto nested = [](std::size_t depth, bool objects) {
        std::string text;
        for (std::size_t level = 0; level < depth; ++level) text += objects ? "{\"a\":" : "[";
        text += "1";
        for (std::size_t level = 0; level < depth; ++level) text += objects ? "}" : "]";
        return text;
    };
    const auto kindOf = [](const std::string& text, std::size_t bound) -> std::optional<JSONReaderError::Kind> {
        try {
            (void)readJSON(text, {.maximumDepth = bound});
            return std::nullopt;
        } catch (const JSONReaderError& error) {
            return error.kind();
        }
    };
    for (const bool objects : {false, true}) {
        EXPECT_EQ(kindOf(nested(256, objects), 256), std::nullopt) << objects;
        EXPECT_EQ(kindOf(nested(257, objects), 256), JSONReaderError::Kind::tooDeep) << objects;
        // A bound of 0 means no limit, not that every container is refused.
        EXPECT_EQ(kindOf(nested(5000, objects), 0), std::nullopt) << objects;
    }
    // Siblings do not add up; only what is open at once counts.
    EXPECT_EQ(kindOf("[" + nested(2, true) + "," + nested(2, false) + "]", 3), std::nullopt);
    // Three containers are open at the repeated key, exactly the bound, so the duplicate is
    // reported and not the depth.
    EXPECT_EQ(kindOf(R"([[{"a":1,"a":2}]])", 3), JSONReaderError::Kind::duplicateKey);
    // The refusal comes before the rest of the text is read: a syntax error past it is not seen.
    EXPECT_EQ(kindOf(std::string(10000, '[') + "x", 256), JSONReaderError::Kind::tooDeep);
}

TEST(CanonicalJSON, SortedCompactAndIterative) {
    // Keys sort by their bytes: B (42), a (61), a/b, b, then é (C3). 2000.0 loses its fraction,
    // the control character stays escaped and the slash does not gain an escape.
    const JSON value = readJSON(R"({"b":[2000.0, 0.5, -3],"a/b":"x/y","B":"\u0007","é":null,"a":18446744073709551615})");
    EXPECT_EQ(canonicalJSONText(value),
              "{\"B\":\"\\u0007\",\"a\":18446744073709551615,\"a/b\":\"x/y\",\"b\":[2000,0.5,-3],\"\u00e9\":null}");

    // A call per level would exhaust an ordinary thread stack at a million levels, so reading and
    // writing must both work without recursion. The default options must not set a bound this low
    // either.
    constexpr std::size_t depth = 1000000;
    std::string deep(depth, '[');
    deep += std::string(depth, ']');
    EXPECT_EQ(canonicalJSONText(readJSON(deep)), deep);
}

TEST(CanonicalJSON, InvalidUTF8IsWrittenAsReplacementCharacter) {
    std::string out;
    appendJSONString(out, "a\xffz\xe2\x82");
    // The cut sequence E2 82 gives two replacement characters, one for each byte, not one for the
    // pair.
    EXPECT_EQ(out, "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\"");
}
