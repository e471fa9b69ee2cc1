/*
 * Checks how a model download reacts to HTTP responses and network errors. transferDisposition
 * decides from status, headers, bytes on disk and expected size whether to append, restart or
 * reject. modelResponseDisposition first turns transient statuses into recoverable errors, with a
 * delay read from Retry-After, and hands other statuses to those transfer rules. Most tests are
 * tables whose rows are labelled in failure messages, and the time-dependent ones share one fixed
 * clock value so that delays are exact.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "LocalModels/ModelTransferRules.h"

namespace korvel {
namespace {

using Disposition = ModelResponseDisposition;

HTTPResponseHead response(int status, std::vector<HTTPHeaderField> fields = {}) { return {status, std::move(fields)}; }

// The single expected value for refusals by the transfer rules; whatever is wrong with the
// response, the error is the same invalidResponse.
const Disposition refused = Disposition::reject(ManagedModelInstallError::invalidResponse());

TEST(TransferDispositionTests, AcceptsOnlyTheRestOfAnIncompleteFile) {
    struct Case {
        std::string_view what;
        HTTPResponseHead response;
        std::int64_t existing;
        std::int64_t expected;
        Disposition disposition;
    };
    // With 10 of 100 bytes on disk, the rest is bytes 10 to 99, which is 90 bytes, so a 206 must
    // carry the range 10-99/100 and any Content-Length must be 90. A 200 sends the whole file
    // again, hence restart when bytes exist and append when none do. A file that is already
    // complete, or an expected size of zero or less, is refused whatever the server answers. A
    // leading plus in the length is accepted, but spaces and a minus are not.
    const Case cases[] = {
        {"fresh file", response(200, {{"Content-Length", "100"}}), 0, 100, Disposition::append()},
        {"range ignored", response(200, {{"Content-Length", "100"}}), 10, 100, Disposition::restart()},
        {"range honoured", response(206, {{"Content-Length", "90"}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, Disposition::append()},
        {"no length", response(200), 0, 100, Disposition::append()},
        {"header case", response(206, {{"content-length", "90"}, {"CONTENT-RANGE", "bytes 10-99/100"}}), 10, 100, Disposition::append()},

        {"other start", response(206, {{"Content-Range", "bytes 11-99/100"}}), 10, 100, refused},
        {"other end", response(206, {{"Content-Range", "bytes 10-98/100"}}), 10, 100, refused},
        {"other total", response(206, {{"Content-Range", "bytes 10-99/101"}}), 10, 100, refused},
        {"no range", response(206, {{"Content-Length", "90"}}), 10, 100, refused},
        {"range spaced", response(206, {{"Content-Range", "bytes 10 - 99/100"}}), 10, 100, refused},
        {"range twice", response(206, {{"Content-Range", "bytes 10-99/100"}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, refused},
        {"206 unasked", response(206, {{"Content-Length", "100"}, {"Content-Range", "bytes 0-99/100"}}), 0, 100, refused},

        {"complete", response(206, {{"Content-Length", "0"}, {"Content-Range", "bytes 100-99/100"}}), 100, 100, refused},
        {"complete 200", response(200, {{"Content-Length", "100"}}), 100, 100, refused},
        {"negative existing", response(200, {{"Content-Length", "100"}}), -1, 100, refused},
        {"nothing expected", response(200, {{"Content-Length", "0"}}), 0, 0, refused},
        {"negative expected", response(200), 0, -5, refused},

        {"plus length", response(206, {{"Content-Length", "+90"}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, Disposition::append()},
        {"minus length", response(206, {{"Content-Length", "-90"}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, refused},
        {"empty length", response(206, {{"Content-Length", ""}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, refused},
        {"spaced length", response(206, {{"Content-Length", " 90"}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, refused},
        {"longer length", response(206, {{"Content-Length", "91"}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, refused},
        {"whole length on a range", response(206, {{"Content-Length", "100"}, {"Content-Range", "bytes 10-99/100"}}), 10, 100, refused},
        {"sign only", response(200, {{"Content-Length", "+"}}), 0, 100, refused},
        {"huge length", response(200, {{"Content-Length", "99999999999999999999999"}}), 0, 100, refused},

        {"not found", response(404), 0, 100, refused},
        {"range not satisfiable", response(416), 10, 100, refused},
        {"redirect", response(302), 0, 100, refused},
    };
    for (const Case& c : cases) {
        const Disposition disposition = transferDisposition(c.response, c.existing, c.expected);
        EXPECT_EQ(disposition, c.disposition) << c.what;
        // The error must be present exactly when the kind is reject, so both branches check it.
        if (disposition.kind() == Disposition::Case::reject) {
            EXPECT_EQ(disposition.error(), ManagedModelInstallError::invalidResponse()) << c.what;
        } else {
            EXPECT_EQ(disposition.error(), std::nullopt) << c.what;
        }
    }
}

// One byte is missing from a file of the largest 64-bit size, so the first and last positions of
// the range are both largest - 1 and the length is 1. The second check fetches the same size in
// one piece.
TEST(TransferDispositionTests, TheLargestFileSizesAreJudgedWithoutOverflow) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::string range = "bytes " + std::to_string(largest - 1) + "-" + std::to_string(largest - 1) + "/" + std::to_string(largest);
    EXPECT_EQ(transferDisposition(response(206, {{"Content-Length", "1"}, {"Content-Range", range}}), largest - 1, largest),
              Disposition::append());
    EXPECT_EQ(transferDisposition(response(200, {{"Content-Length", std::to_string(largest)}}), 0, largest), Disposition::append());
}

// Every date in the Retry-After table is measured from this moment, so 10:01:30 on the same day is
// 90 seconds away.
const Date now = *Date::parseISO8601("2026-12-18T10:00:00Z");

TEST(ModelResponseClassifierTests, TransientStatusesBecomeResumableInterruptions) {
    struct Case {
        HTTPResponseHead response;
        std::optional<Disposition> disposition;  // none: handed to the transfer rules
    };
    // Builds the expected rejection, with the status number in the sentence and the delay left
    // empty when the server named none.
    const auto interrupted = [](int status, std::optional<double> delay) {
        return Disposition::reject(
            ManagedModelInstallError::recoverableNetwork("The model server returned HTTP " + std::to_string(status) + ".", delay));
    };
    // The rows sit on the edges of the transient group: 408, 429 and 500 to 599 are in, while 499
    // and 600 are out. The 404 row carries a Retry-After header to show that the header alone does
    // not make a response recoverable.
    const Case cases[] = {
        {response(503, {{"Retry-After", "120"}}), interrupted(503, 120)},
        {response(429), interrupted(429, std::nullopt)},
        {response(408), interrupted(408, std::nullopt)},
        {response(500, {{"retry-after", "0.5"}}), interrupted(500, 0.5)},
        {response(599), interrupted(599, std::nullopt)},
        {response(200, {{"Content-Length", "100"}}), std::nullopt},
        {response(404, {{"Retry-After", "120"}}), std::nullopt},
        {response(499), std::nullopt},
        {response(600), std::nullopt},
        {response(206, {{"Content-Range", "bytes 10-99/100"}}), std::nullopt},
    };
    for (const Case& c : cases) {
        // Rows without a disposition expect whatever the transfer rules say for 10 of 100 bytes,
        // so the 200 row must come out as restart. value_or evaluates its argument for every row,
        // and the result is simply dropped where the row has its own value.
        const Disposition expected = c.disposition.value_or(transferDisposition(c.response, 10, 100));
        EXPECT_EQ(modelResponseDisposition(c.response, 10, 100, now), expected) << c.response.statusCode;
    }
    EXPECT_EQ(modelResponseDisposition(response(200), 0, 100, now), Disposition::append());
    EXPECT_EQ(modelResponseDisposition(response(404), 0, 100, now), refused);
}

TEST(RetryAfterTests, NumbersAndDatesGiveADelayWithinAnHour) {
    struct Case {
        std::optional<std::string> header;
        std::optional<double> seconds;
    };
    // Delays are capped at 3600 seconds, so 7200 and even 1e999, which is too large for a double,
    // both give 3600. Negative numbers, signs, spaces, hexadecimal, inf and nan give no delay at
    // all. Dates are accepted in three layouts: 09:00:00 has already passed and gives 0, while
    // 12:00:00 is 7200 seconds ahead and is cut to 3600. GMT and UTC are understood, PST is not.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"120", 120},
        {"7200", 3600},
        {"3600", 3600},
        {"0", 0},
        {"0.5", 0.5},
        {"1.5e2", 150},
        {"5.", 5},
        {"1e999", 3600},
        {"-5", std::nullopt},
        {"-0.5", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {" 120", std::nullopt},
        {"120 ", std::nullopt},
        {"+120", std::nullopt},
        {"", std::nullopt},
        {"1e", std::nullopt},
        {"soon", std::nullopt},
        {"Fri, 18 Dec 2026 10:01:30 GMT", 90},
        {"Friday, 18-Dec-26 10:01:30 GMT", 90},
        {"Fri Dec 18 10:01:30 2026", 90},
        {"Fri, 18 Dec 2026 10:01:30 UTC", 90},
        {"Fri, 18 Dec 2026 09:00:00 GMT", 0},
        {"Fri, 18 Dec 2026 12:00:00 GMT", 3600},
        {"Fri, 18 Dec 2026 10:01:30 PST", std::nullopt},
    };
    for (const Case& c : cases) {
        HTTPResponseHead head = response(503);
        // The header is added only when the row has one, which keeps a missing header apart from
        // an empty one.
        if (c.header) head.headerFields.push_back({"Retry-After", *c.header});
        EXPECT_EQ(retryAfterSeconds(head, now), c.seconds) << c.header.value_or("(none)");
    }
}

TEST(RetryAfterTests, DecimalsIgnoreTheProcessLocale) {
    // A locale with a decimal comma must not change how "0.5" reads; skipped where none is installed.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    bool switched = false;
    // Systems spell locale names differently, so the first name that setlocale accepts is used; a
    // null return leaves the current locale as it was.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            switched = true;
            break;
        }
    }
    // EXPECT rather than ASSERT, because a failure must not leave the test before the locale is
    // restored.
    EXPECT_EQ(retryAfterSeconds(response(503, {{"Retry-After", "0.5"}}), now), 0.5);
    // The locale belongs to the whole process and would otherwise carry over into later tests. The
    // old name was copied into a string because later setlocale calls may overwrite the returned
    // buffer.
    std::setlocale(LC_NUMERIC, previous.c_str());
    // Skipping comes last, so the value is checked even where no comma locale could be set.
    if (!switched) GTEST_SKIP() << "no other locale installed";
}

TEST(URLLoadingErrorTests, OnlyTransientFailuresAreRecoverable) {
    using Code = ModelDownloadURLError::Code;
    // The whole set is compared, so a code that newly becomes recoverable fails the test just as
    // one that stops being so.
    const std::set<int> recoverable{-1001, -1003, -1004, -1005, -1006, -1008, -1009, -1018, -1019, -1020};
    std::set<int> found;
    for (const Code code : ModelDownloadURLError::allCodes) {
        if (isRecoverableNetworkError(code)) found.insert(static_cast<int>(code));
    }
    EXPECT_EQ(found, recoverable);
    // Named separately so that these codes are checked even if allCodes should lack one of them.
    for (const Code code : {Code::cancelled, Code::secureConnectionFailed, Code::serverCertificateUntrusted, Code::unsupportedURL,
                            Code::unknown, Code::badServerResponse, Code::httpTooManyRedirects}) {
        EXPECT_FALSE(isRecoverableNetworkError(code)) << static_cast<int>(code);
    }
}

TEST(URLLoadingErrorTests, CodesKeepTheirNumbersAndEachHasItsOwnSentence) {
    using Code = ModelDownloadURLError::Code;
    struct Case {
        Code code;
        int value;
    };
    // The numbers are pinned because the set of recoverable codes above is written in raw values.
    const Case cases[] = {
        {Code::timedOut, -1001},         {Code::cannotFindHost, -1003},         {Code::cannotConnectToHost, -1004},
        {Code::dnsLookupFailed, -1006},  {Code::networkConnectionLost, -1005},  {Code::notConnectedToInternet, -1009},
        {Code::internationalRoamingOff, -1018}, {Code::callIsActive, -1019},    {Code::dataNotAllowed, -1020},
        {Code::resourceUnavailable, -1008},     {Code::cancelled, -999},
    };
    for (const Case& c : cases) EXPECT_EQ(static_cast<int>(c.code), c.value);

    // A set drops duplicates, so its size equals the number of codes only if no two share a
    // sentence.
    std::set<std::string> sentences;
    for (const Code code : ModelDownloadURLError::allCodes) {
        const std::string text = ModelDownloadURLError(code).description();
        // ASSERT is needed here, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '.') << text;
        sentences.insert(text);
    }
    EXPECT_EQ(sentences.size(), ModelDownloadURLError::allCodes.size());
    EXPECT_EQ(ModelDownloadURLError(Code::timedOut), ModelDownloadURLError(Code::timedOut));
    EXPECT_NE(ModelDownloadURLError(Code::timedOut), ModelDownloadURLError(Code::cancelled));
}

}  // namespace
}  // namespace korvel
