/*
 * Pins down how response headers are looked up and how HTTP date texts are read. The header test
 * asks one fixed head for several names. The date tests hand the parser a fixed current time next
 * to the text, because a two-digit year can only be placed in a century relative to some moment;
 * this also keeps the results independent of the day the tests run. Parsed dates are compared as
 * ISO-8601 text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELNetworking/HTTPDate.h"
#include "KORVELNetworking/HTTPResponseHead.h"

namespace korvel {
namespace {

TEST(HTTPResponseHeadTests, HeadersMatchWithoutLetterCaseAndRepeatsJoin) {
    // Cache-Control comes three times in three spellings, with another header after the first two,
    // so the lookup has to go through the whole list instead of stopping at the first match.
    const HTTPResponseHead head{200,
                                {{"Content-Length", "12"},
                                 {"Cache-Control", "no-cache"},
                                 {"cache-control", "no-store"},
                                 {"X-Empty", ""},
                                 {"CACHE-CONTROL", "private"}}};
    struct Case {
        std::string_view name;
        std::optional<std::string> value;
    };
    // Repeated values join with a comma and a space in the order they arrived. A header that is
    // present but empty gives an empty string, which differs from the nullopt of a missing one.
    // The shortened name makes sure that a mere prefix does not match.
    const Case cases[] = {
        {"content-length", "12"},
        {"CONTENT-LENGTH", "12"},
        {"Cache-Control", "no-cache, no-store, private"},
        {"x-empty", ""},
        {"Content-Type", std::nullopt},
        {"Content-Lengt", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(head.headerValue(c.name), c.value) << c.name;
}

TEST(HTTPDateTests, ReadsTheThreeFormsInUTC) {
    const Date now = *Date::parseISO8601("2026-12-18T10:00:00Z");
    struct Case {
        std::string_view text;
        std::optional<std::string> instant;  // ISO-8601
    };
    // The asctime form is accepted with its day padded by a space or not padded at all. With now
    // in 2026 the two-digit limit is 2076: 76 is exactly 50 years ahead and stays 2076, while 77
    // would be 51 ahead and becomes 1977. The refused rows mostly change one detail of a good
    // date, such as outer spaces, the zone, letter case, a day the month lacks, or a year length
    // that belongs to another form.
    const Case cases[] = {
        {"Fri, 18 Dec 2026 10:01:30 GMT", "2026-12-18T10:01:30Z"},
        {"Friday, 18-Dec-26 10:01:30 GMT", "2026-12-18T10:01:30Z"},
        {"Fri Dec 18 10:01:30 2026", "2026-12-18T10:01:30Z"},
        {"Fri Dec  8 10:01:30 2026", "2026-12-08T10:01:30Z"},
        {"Fri Dec 8 10:01:30 2026", "2026-12-08T10:01:30Z"},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"Mon, 29 Feb 2028 23:59:59 UTC", "2028-02-29T23:59:59Z"},
        // Day names are read, not checked against the date.
        {"Mon, 18 Dec 2026 10:01:30 GMT", "2026-12-18T10:01:30Z"},
        // Two-digit years: the nearest one at most 50 years ahead of 2026.
        {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"Tuesday, 01-Jan-76 00:00:00 GMT", "2076-01-01T00:00:00Z"},
        {"Friday, 01-Jan-77 00:00:00 GMT", "1977-01-01T00:00:00Z"},
        {"Saturday, 01-Jan-00 00:00:00 GMT", "2000-01-01T00:00:00Z"},
        // Not HTTP dates.
        {"soon", std::nullopt},
        {"", std::nullopt},
        {" Fri, 18 Dec 2026 10:01:30 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 10:01:30 GMT ", std::nullopt},
        {"Fri, 18 Dec 2026 10:01:30 CET", std::nullopt},
        {"Fri, 18 Dec 2026 10:01:30 +0000", std::nullopt},
        {"fri, 18 Dec 2026 10:01:30 GMT", std::nullopt},
        {"Fry, 18 Dec 2026 10:01:30 GMT", std::nullopt},
        {"Fri, 18 Dez 2026 10:01:30 GMT", std::nullopt},
        {"Fri, 8 Dec 2026 10:01:30 GMT", std::nullopt},
        {"Fri, 31 Nov 2026 10:01:30 GMT", std::nullopt},
        {"Fri, 29 Feb 2027 10:01:30 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 24:00:00 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 10:60:00 GMT", std::nullopt},
        {"Fri, 18 Dec 26 10:01:30 GMT", std::nullopt},
        {"Fri, 18-Dec-26 10:01:30 GMT", std::nullopt},
        {"Fri Dec 18 10:01:30 2026 GMT", std::nullopt},
        {"2026-12-18T10:01:30Z", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto date = parseHTTPDate(c.text, now);
        // A failed parse becomes nullopt on this side, so good and refused rows go through one
        // comparison and a null date is not dereferenced.
        EXPECT_EQ(date ? std::optional(date->iso8601()) : std::nullopt, c.instant) << c.text;
    }
}

TEST(HTTPDateTests, TwoDigitYearsFollowTheCurrentCentury) {
    // From 2090 the limit is 2140. So 40 is exactly 50 years ahead and reads as 2140, 41 would be
    // 51 ahead and falls back to 2041, and 90 is the current year itself.
    const Date late = *Date::parseISO8601("2090-06-01T00:00:00Z");
    EXPECT_EQ(parseHTTPDate("Monday, 01-Jan-10 00:00:00 GMT", late)->iso8601(), "2110-01-01T00:00:00Z");
    EXPECT_EQ(parseHTTPDate("Monday, 01-Jan-40 00:00:00 GMT", late)->iso8601(), "2140-01-01T00:00:00Z");
    EXPECT_EQ(parseHTTPDate("Monday, 01-Jan-41 00:00:00 GMT", late)->iso8601(), "2041-01-01T00:00:00Z");
    EXPECT_EQ(parseHTTPDate("Monday, 01-Jan-42 00:00:00 GMT", late)->iso8601(), "2042-01-01T00:00:00Z");
    EXPECT_EQ(parseHTTPDate("Monday, 01-Jan-90 00:00:00 GMT", late)->iso8601(), "2090-01-01T00:00:00Z");
}

}  // namespace
}  // namespace korvel
