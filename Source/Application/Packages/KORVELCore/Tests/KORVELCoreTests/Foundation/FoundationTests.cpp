/*
 * Pins down the text forms of UUIDs and dates, and the Unicode helpers for graphemes, whitespace,
 * case, normalization, UTF-8 and ordering. Tables of inputs and expected results drive much of it,
 * so a new case there is one more row. Dates are held as seconds from 2001-01-01T00:00:00Z,
 * negative before it, and the general ISO 8601 parser is the yardstick for the strict one. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/DateMilliseconds.h"
#include "KORVELCore/Foundation/DateStrictISO8601.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Foundation/UnicodeText.h"

using namespace korvel;

TEST(UUID, ReadsEitherCaseWritesUpperCase) {
    const auto id = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
    // The entries with g and with an underscore keep the full 36 characters, so a length check
    // alone would let them through.
    for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5", "g621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                            "e621e1f8-c36c-495a-93fc_0c247a3e6e5f", "{621e1f8-c36c-495a-93fc-0c247a3e6e5f}"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
}

TEST(UUID, RandomIsVersion4AndDistinct) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const UUID id = UUID::random();
        const std::string text = id.uuidString();
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the variant fixes the top two bits to 10, which leaves 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_TRUE(std::string("89AB").find(text[19]) != std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Date, ISO8601WholeSecondsAndOffsets) {
    struct Case { std::string_view text; double reference; std::string_view written; };
    // From the reference to 2025-03-01 is 8825 days, and 09:30 adds 34200 seconds: 762514200. An
    // offset of +01:00 is taken off, so 10:30 there is the same instant. The 2000-02-29 row lies a
    // quarter second before 1 March, which is 306 days ahead of the reference; writing drops the
    // fraction.
    constexpr Case cases[] = {
        {"2001-01-01T00:00:00Z", 0, "2001-01-01T00:00:00Z"},
        {"2025-03-01T09:30:00Z", 762514200, "2025-03-01T09:30:00Z"},
        {"2025-03-01T10:30:00+01:00", 762514200, "2025-03-01T09:30:00Z"},
        {"2000-02-29T23:59:59.750Z", -86400 * 306 - 0.25, "2000-02-29T23:59:59Z"},
        {"1970-01-01T00:00:00Z", -978307200, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto date = Date::parseISO8601(c.text);
        ASSERT_TRUE(date) << c.text;
        EXPECT_DOUBLE_EQ(date->timeIntervalSinceReferenceDate, c.reference) << c.text;
        EXPECT_EQ(date->iso8601(), c.written);
    }
    for (const char* bad : {"2025-03-01", "2025-13-01T00:00:00Z", "2025-03-01T09:30:00", "2025-03-01 09:30:00Z", "2025-03-01T09:30:00Zx"}) {
        EXPECT_FALSE(Date::parseISO8601(bad)) << bad;
    }
}

TEST(Date, StrictISO8601ReadsOnlyWholeUTCSecondsOnRealDates) {
    for (const char* text : {"2001-01-01T00:00:00Z", "2000-02-29T23:59:59Z", "2024-12-31T12:00:00Z", "1970-01-01T00:00:00Z"}) {
        const auto date = parseStrictISO8601(text);
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(date->iso8601(), text);
        // Whatever the strict parser accepts must be the same instant the general one reads, not
        // merely text that writes back alike.
        EXPECT_EQ(date, Date::parseISO8601(text));
    }
    // Century years are leap years only when 400 divides them, so 1900-02-29 fails while
    // 2000-02-29 passes above. An offset of +00:00 names the same instant as Z and is still
    // refused.
    for (const char* bad : {"2025-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2025-04-31T00:00:00Z",
                            "2025-01-01T24:00:00Z", "2025-01-01T00:60:00Z", "2025-01-01T00:00:60Z", "2025-00-01T00:00:00Z",
                            "2025-01-01T00:00:00.5Z", "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00z", "2025-01-01T00:00:00",
                            "2025-01-01 00:00:00Z", " 2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z ", "+2025-01-01T00:00:00Z",
                            "2025-1-01T00:00:00Z", ""}) {
        EXPECT_FALSE(parseStrictISO8601(bad)) << bad;
    }
}

TEST(Date, ISO8601WithMillisecondsCutsTowardThePast) {
    const Date june = *Date::parseISO8601("2025-06-01T09:15:30.250Z");
    struct Case { Date date; std::string_view written; };
    // The cut goes down the time line, not toward zero. Half a millisecond before the reference is
    // -0.0005, written as .999 of the last second of 2000; dropping digits toward zero would give
    // 2001-01-01T00:00:00.000Z.
    const Case cases[] = {
        {june, "2025-06-01T09:15:30.250Z"},
        {*Date::parseISO8601("2025-06-01T09:16:01.9995Z"), "2025-06-01T09:16:01.999Z"},
        {*Date::parseISO8601("2025-06-01T09:16:59.001Z"), "2025-06-01T09:16:59.001Z"},
        {Date{-0.0005}, "2000-12-31T23:59:59.999Z"},
        {Date::fromUnixTime(0), "1970-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso8601WithMilliseconds(c.date), c.written);
}

TEST(UnicodeText, GraphemesBytesAndCanonicalEquality) {
    struct Case { std::string_view text; std::size_t graphemes; std::size_t bytes; };
    // The family is four emoji of 4 bytes and three joiners of 3 bytes: 25 bytes, one grapheme. CR
    // LF also counts as one, so the text around it has three.
    constexpr Case cases[] = {
        {"\u00e9", 1, 2},
        {"e\u0301", 1, 3},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1, 25},
        {"\U0001F44D\U0001F3FD", 1, 8},
        {"a\r\nb", 3, 4},
        {"", 0, 0},
        {"\u0915\u094D\u0937", 1, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::graphemeCount(c.text), c.graphemes) << c.text;
        EXPECT_EQ(unicode::utf8ByteCount(c.text), c.bytes) << c.text;
    }
    EXPECT_TRUE(unicode::canonicallyEqual("\u00e9", "e\u0301"));
    // Equal keys must hash alike, or the set below could look in the wrong bucket and miss the
    // decomposed spelling.
    EXPECT_EQ(unicode::canonicalHash("\u00e9"), unicode::canonicalHash("e\u0301"));
    EXPECT_FALSE(unicode::canonicallyEqual("\u00e9", "e"));
    EXPECT_FALSE(unicode::canonicallyEqual("abc", "abd"));
    std::unordered_set<std::string, unicode::CanonicalHash, unicode::CanonicalEqual> names{"Caf\u00e9"};
    EXPECT_TRUE(names.contains("Cafe\u0301"));
}

TEST(UnicodeText, GraphemeWalkStopsWhenTheVisitorSaysSo) {
    // A \U escape takes exactly eight hex digits, so the closing b is a letter of its own and not
    // part of the skin tone.
    const std::string_view text = "a\r\n\xff\U0001F44D\U0001F3FDb";
    std::vector<std::string_view> all;
    unicode::forEachGraphemeWhile(text, [&](std::string_view cluster) {
        all.push_back(cluster);
        return true;
    });
    // A malformed byte is a cluster of its own and keeps its bytes.
    EXPECT_EQ(all, (std::vector<std::string_view>{"a", "\r\n", "\xff", "\U0001F44D\U0001F3FD", "b"}));

    // ASCII text alike, whichever walk reads it.
    for (const std::string_view ascii : {"a\r\n\n\rb", "\r"}) {
        // The first text splits into five clusters: a, CR LF, LF, CR, b. The second ends in a CR
        // with no next byte to check for an LF.
        std::vector<std::string_view> whole, stoppable;
        unicode::forEachGrapheme(ascii, [&](std::string_view cluster) { whole.push_back(cluster); });
        unicode::forEachGraphemeWhile(ascii, [&](std::string_view cluster) {
            stoppable.push_back(cluster);
            return true;
        });
        EXPECT_EQ(whole, stoppable) << ascii;
        EXPECT_EQ(whole.size(), unicode::graphemeCount(ascii)) << ascii;
    }

    std::vector<std::string_view> seen;
    unicode::forEachGraphemeWhile(text, [&](std::string_view cluster) {
        // The cluster is stored before the visitor answers, so the one that stops the walk is
        // still in the list: two entries, not one.
        seen.push_back(cluster);
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "\r\n"}));
    unicode::forEachGraphemeWhile("", [&](std::string_view) {
        ADD_FAILURE() << "an empty text has no clusters";
        return true;
    });
}

TEST(UnicodeText, WhitespaceCaseAndScalars) {
    // U+00A0, U+2028 and, in the next check, U+3000 are trimmed like ASCII whitespace; the space
    // inside the text stays.
    EXPECT_EQ(unicode::trimmingWhitespace("\u00a0\t hi there\u2028\n"), "hi there");
    EXPECT_EQ(unicode::trimmingWhitespace(" \u3000 "), "");
    EXPECT_EQ(unicode::trimmingWhitespace("x"), "x");
    EXPECT_TRUE(unicode::isWhitespaceOnly("\u2003\r\n"));
    // Case mapping can change the length: U+0130 becomes i plus a combining dot, and one sharp s
    // becomes two letters. Offsets into the input therefore do not carry over to the result.
    EXPECT_EQ(unicode::lowercased("\u0130STANBUL \u00c9T\u00c9"), "i\u0307stanbul \u00e9t\u00e9");
    EXPECT_EQ(unicode::caseFolded("Stra\u00dfe"), "strasse");
    EXPECT_EQ(unicode::uppercased("stra\u00dfe"), "STRASSE");
    EXPECT_TRUE(unicode::isLetter(U'\u00e9'));
    EXPECT_TRUE(unicode::isControl(U'\u0007'));
    EXPECT_EQ(unicode::decodeUTF8("a\xff\xe2\x82\xac"), std::u32string(U"a\uFFFD\u20AC"));
    // ED A0 80 would decode to the surrogate U+D800, which UTF-8 bars. EF BF BD is U+FFFD itself
    // and valid, so meeting that character after decoding does not prove the input was bad.
    EXPECT_FALSE(unicode::isValidUTF8("\xed\xa0\x80"));
    EXPECT_TRUE(unicode::isValidUTF8("\xef\xbf\xbd\xf0\x9f\x98\x80"));
    EXPECT_EQ(unicode::encodeUTF8(U"\U0001F600x"), "\xf0\x9f\x98\x80x");
    // A bad byte, a cut sequence or a whole character at each place in and after runs of ASCII.
    for (std::size_t at = 0; at <= 19; ++at) {
        // Nineteen letters outrun a block of 8 or 16 bytes, so a check that skips ASCII by blocks
        // would be hit inside a block, at its edge and in the tail. The last position, 19, is the
        // end of the string, where substr still returns an empty rest.
        const std::string ascii(19, 'a');
        EXPECT_FALSE(unicode::isValidUTF8(ascii.substr(0, at) + "\xff" + ascii.substr(at))) << at;
        EXPECT_FALSE(unicode::isValidUTF8(ascii.substr(0, at) + "\xe2\x82")) << at;
        EXPECT_TRUE(unicode::isValidUTF8(ascii.substr(0, at) + "\xe2\x82\xac" + ascii.substr(at))) << at;
    }
    EXPECT_EQ(unicode::nfc("e\u0301"), "\u00e9");
    EXPECT_EQ(unicode::nfkc("\ufb01"), "fi");
}

TEST(UnicodeText, LocalizedStandardCompareIgnoresCaseAndReadsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Digits compare as numbers: 9 comes before 10, though the character 9 sorts after 1. Case
    // alone gives 0, while an accent still puts plain e first.
    const Case cases[] = {
        {"File 9", "File 10", -1}, {"file", "FILE", 0}, {"en-AU", "en-us", -1}, {"fr-FR", "en-US", 1},
        {"Zoe", "zoe", 0},         {"e", "\u00E9", -1}, {"", "a", -1},          {"a2b", "a10b", -1},
    };
    for (const char* locale : {"en_US", "root"}) {
        for (const Case& c : cases) {
            EXPECT_EQ(unicode::localizedStandardCompare(c.a, c.b, locale), c.expected) << c.a << " " << c.b << " " << locale;
            // Swapping the arguments must flip the sign and keep 0 at 0, which sorting depends on.
            EXPECT_EQ(unicode::localizedStandardCompare(c.b, c.a, locale), -c.expected) << c.a << " " << c.b << " " << locale;
        }
    }
    // The current locale when none is named.
    EXPECT_LT(unicode::localizedStandardCompare("Item 2", "item 12"), 0);
}
