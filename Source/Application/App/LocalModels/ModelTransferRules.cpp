/*
 * Judges a response from its status and headers, before the body is used. modelResponseDisposition
 * is the entry for the installer: it takes out the statuses worth retrying, with the delay from
 * retryAfterSeconds, and passes the rest to transferDisposition, which compares the declared
 * lengths and range with the bytes still needed. The number helpers are strict about the whole
 * text, so a header with stray characters is not half read.
 */
#include "LocalModels/ModelTransferRules.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>

#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELNetworking/HTTPDate.h"

namespace korvel {

namespace {

constexpr double maximumRetryAfterSeconds = 3600;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" or "-" and then one or more decimal digits, nothing else; none when it does
// not fit in 64 bits.
std::optional<std::int64_t> wholeDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        const auto shifted = checkedMultiply(value, std::int64_t{10});
        // Digits of a negative number are subtracted as they arrive, so "-12" goes 0, -1, -12.
        // This way the lowest 64-bit value fits too, although its positive counterpart would
        // overflow.
        const auto next = shifted ? checkedAdd(*shifted, std::int64_t{negative ? -(c - '0') : c - '0'}) : std::nullopt;
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

// Digits with an optional fraction and an optional exponent, after an optional "-". Names such
// as "inf" and "nan", hexadecimal and spaces are not numbers here.
bool isDecimalNumber(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') ++at;
    std::size_t mantissaDigits = 0;
    while (at < text.size() && isDigit(text[at])) ++at, ++mantissaDigits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && isDigit(text[at])) ++at, ++mantissaDigits;
    }
    // Digits on either side of the point are enough, so "5." and ".5" pass while "." and "-" do
    // not.
    if (mantissaDigits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponentStart = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        if (at == exponentStart) return false;
    }
    return at == text.size();
}

// strtod reads the decimal point of the process locale, which the desktop toolkit sets from the
// environment; the number is read in the C locale instead. Overflow gives infinity, underflow 0.
double decimalValue(const std::string& text) {
    // Created once, on first use, and kept for the life of the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, cLocale);
}

}  // namespace

ModelResponseDisposition transferDisposition(const HTTPResponseHead& response, std::int64_t existingBytes, std::int64_t expectedBytes) {
    const auto refused = [] { return ModelResponseDisposition::reject(ManagedModelInstallError::invalidResponse()); };
    // A file that is already complete is refused as well, because there is nothing left to ask
    // for.
    if (!(expectedBytes > 0 && existingBytes >= 0 && existingBytes < expectedBytes)) return refused();

    const bool partial = existingBytes > 0 && response.statusCode == 206;
    // With 400 of 1000 bytes present, a 206 must announce 600 bytes, while a 200 sends the whole
    // file and must announce 1000.
    const std::int64_t remaining = partial ? expectedBytes - existingBytes : expectedBytes;

    if (const auto length = response.headerValue("Content-Length")) {
        // An unreadable length gives an empty optional, which never equals the count, so it is
        // refused like a wrong one.
        if (wholeDecimal(*length) != remaining) return refused();
    }
    if (partial) {
        const std::string expectedRange =
            "bytes " + std::to_string(existingBytes) + "-" + std::to_string(expectedBytes - 1) + "/" + std::to_string(expectedBytes);
        // For 400 of 1000 bytes the header must read "bytes 400-999/1000", since the last position
        // is inclusive. A missing header compares unequal and is refused.
        if (response.headerValue("Content-Range") != expectedRange) return refused();
        return ModelResponseDisposition::append();
    }
    // A 206 for an empty file also ends here, because partial needs existing bytes.
    if (response.statusCode != 200) return refused();
    return existingBytes > 0 ? ModelResponseDisposition::restart() : ModelResponseDisposition::append();
}

std::optional<double> retryAfterSeconds(const HTTPResponseHead& response, Date now) {
    const auto value = response.headerValue("Retry-After");
    if (!value) return std::nullopt;
    if (isDecimalNumber(*value)) {
        // The text is known to be non-empty here, as isDecimalNumber refuses an empty one. The
        // sign alone decides, so "-0" gives no delay either.
        if (value->front() == '-') return std::nullopt;
        // A huge value such as "1e999" reads as infinity and is cut to 3600.
        return std::min(decimalValue(*value), maximumRetryAfterSeconds);
    }
    const auto date = parseHTTPDate(*value, now);
    if (!date) return std::nullopt;
    const double seconds = date->timeIntervalSinceReferenceDate - now.timeIntervalSinceReferenceDate;
    return std::clamp(seconds, 0.0, maximumRetryAfterSeconds);
}

bool isRecoverableNetworkError(ModelDownloadURLError::Code code) {
    using Code = ModelDownloadURLError::Code;
    // Every code is listed and there is no default, so a compiler that checks enum switches can
    // point out a new code that has not been sorted.
    switch (code) {
    case Code::timedOut:
    case Code::cannotFindHost:
    case Code::cannotConnectToHost:
    case Code::networkConnectionLost:
    case Code::dnsLookupFailed:
    case Code::resourceUnavailable:
    case Code::notConnectedToInternet:
    case Code::internationalRoamingOff:
    case Code::callIsActive:
    case Code::dataNotAllowed: return true;
    case Code::unknown:
    case Code::cancelled:
    case Code::unsupportedURL:
    case Code::httpTooManyRedirects:
    case Code::badServerResponse:
    case Code::secureConnectionFailed:
    case Code::serverCertificateUntrusted: return false;
    }
    return false;
}

ModelResponseDisposition modelResponseDisposition(const HTTPResponseHead& response, std::int64_t existingBytes, std::int64_t expectedBytes,
                                                  Date now) {
    const int status = response.statusCode;
    // This must come before transferDisposition, which would refuse these statuses as
    // invalidResponse and lose the server's delay.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        return ModelResponseDisposition::reject(ManagedModelInstallError::recoverableNetwork(
            "The model server returned HTTP " + std::to_string(status) + ".", retryAfterSeconds(response, now)));
    }
    return transferDisposition(response, existingBytes, expectedBytes);
}

}  // namespace korvel
