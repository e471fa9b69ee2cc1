/*
 * Formats figures through ICU: the number functions set up a formatter for the locale and pass it
 * to a format overload, which falls back to std::to_string when ICU reports an error. relativeDate
 * has its own ICU formatter and answers with empty text on failure. Unit names and fixed words
 * such as "Zero KB" stay English in every locale; only the figures follow the locale.
 */
#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <limits>

namespace korvel::LocalModelsFormatting {
namespace {

namespace number = icu::number;

// A string_view need not end in a null character, which ICU's constructor relies on, so the name
// is copied into a string first.
icu::Locale icuLocale(std::string_view name) { return icu::Locale(std::string(name).c_str()); }

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Both the formatting and the conversion to text can fail, so the status is tested after each. The
// fallback ignores the locale and the precision: 1.5 would read "1.500000".
std::string format(const number::LocalizedNumberFormatter& formatter, double value) {
    UErrorCode status = U_ZERO_ERROR;
    const number::FormattedNumber formatted = formatter.formatDouble(value, status);
    if (U_FAILURE(status)) return std::to_string(value);
    icu::UnicodeString text = formatted.toString(status);
    return U_FAILURE(status) ? std::to_string(value) : utf8(text);
}

std::string format(const number::LocalizedNumberFormatter& formatter, std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    const number::FormattedNumber formatted = formatter.formatInt(value, status);
    if (U_FAILURE(status)) return std::to_string(value);
    icu::UnicodeString text = formatted.toString(status);
    return U_FAILURE(status) ? std::to_string(value) : utf8(text);
}

// The minimum of 0 drops trailing zeros. The rounding has to stay the same as in roundedHalfEven,
// because binaryByteCount uses that function to predict what this formatter will print.
number::LocalizedNumberFormatter upToFractionDigits(std::string_view locale, int digits) {
    return number::NumberFormatter::withLocale(icuLocale(locale))
        .precision(number::Precision::minMaxFraction(0, digits))
        .roundingMode(UNUM_ROUND_HALFEVEN);
}

// `value` rounded to `digits` fraction digits, ties to even, as the formatter rounds it.
double roundedHalfEven(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    // std::nearbyint follows the thread's current rounding mode, so the mode is set to nearest,
    // ties to even, and the caller's mode is put back afterwards. With 0 digits 2.5 gives 2 and
    // 3.5 gives 4.
    const int previous = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value * scale) / scale;
    std::fesetround(previous);
    return rounded;
}

}  // namespace

std::string groupedInteger(std::int64_t value, std::string_view locale) {
    return format(number::NumberFormatter::withLocale(icuLocale(locale)), value);
}

std::string percent(double fraction, std::string_view locale) {
    // The percent unit only adds the sign, so the scale of 10^2 does the multiplication: 0.42
    // becomes 42, and 0.125 becomes 12.5, which rounds to 12.
    const auto formatter = number::NumberFormatter::withLocale(icuLocale(locale))
                               .unit(icu::NoUnit::percent())
                               .scale(number::Scale::powerOfTen(2))
                               .precision(number::Precision::integer())
                               .roundingMode(UNUM_ROUND_HALFEVEN);
    return format(formatter, fraction);
}

std::string oneFractionDigit(double value, std::string_view locale) {
    const auto formatter = number::NumberFormatter::withLocale(icuLocale(locale))
                               .precision(number::Precision::fixedFraction(1))
                               .roundingMode(UNUM_ROUND_HALFEVEN);
    return format(formatter, value);
}

std::string binaryGiB(std::int64_t bytes, std::string_view locale) {
    return oneFractionDigit(static_cast<double>(bytes) / 1073741824.0, locale) + " GiB";
}

std::string decimal(double value, int maximumFractionDigits, std::string_view locale) {
    return format(upToFractionDigits(locale, maximumFractionDigits), value);
}

// The unit is chosen from the exact count, before rounding: 131,072 is divided to 131.072 and
// printed as "131.1K". Counts below 1,000, negative ones included, are printed as grouped
// integers.
std::string compactTokens(std::int64_t tokens, std::string_view locale) {
    if (tokens >= 1000000) return format(upToFractionDigits(locale, 1), static_cast<double>(tokens) / 1000000.0) + "M";
    if (tokens >= 1000) return format(upToFractionDigits(locale, 1), static_cast<double>(tokens) / 1000.0) + "K";
    return format(number::NumberFormatter::withLocale(icuLocale(locale)), tokens);
}

std::string binaryByteCount(std::uint64_t bytes, std::string_view locale) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The largest count left after this becomes 2^63 as a double and reads "8 EB", so no unit
    // above EB is needed.
    const std::uint64_t count = bytes > largest ? largest : bytes;
    if (count == 0) return "Zero KB";
    if (count == 1) return "1 byte";
    if (count < 1024) return groupedInteger(static_cast<std::int64_t>(count), locale) + " bytes";

    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    // Indexed by the same `unit` as the names above, so the two arrays must keep the same length
    // and order.
    static constexpr std::array<int, 6> digits{0, 1, 2, 2, 2, 2};
    std::size_t unit = 0;
    double divisor = 1024.0;
    // Moves up while the next unit would still show at least 1. For 1,572,864 bytes the first test
    // gives 1.5, so the unit becomes MB; the next gives about 0.0015 and the loop ends with "1.5
    // MB". The size test keeps `unit` inside the arrays.
    while (unit + 1 < units.size() && static_cast<double>(count) / (divisor * 1024.0) >= 1.0) {
        divisor *= 1024.0;
        ++unit;
    }
    double value = static_cast<double>(count) / divisor;
    // Rounding can lift a value to 1,024 of its own unit. 1,048,575 bytes are 1,023.999 KB, which
    // would print as "1,024 KB"; moved up a unit they print as "1 MB". One step is enough, since
    // the value is then about 1.
    if (unit + 1 < units.size() && roundedHalfEven(value, digits[unit]) >= 1024.0) {
        ++unit;
        value /= 1024.0;
    }
    return format(upToFractionDigits(locale, digits[unit]), value) + " " + units[unit];
}

std::string relativeDate(Date target, Date now, std::string_view locale) {
    // Positive when the target lies in the future, and the sign carries through to the count, so
    // ICU picks the "in …" or the "… ago" form from it.
    const double distance = target.timeIntervalSinceReferenceDate - now.timeIntervalSinceReferenceDate;
    const double magnitude = std::fabs(distance);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_DAY;
    // Days are the default, replaced below when the distance is shorter. They are spans of 86,400
    // seconds and not calendar days: 90,000 seconds ahead is 1.04, cut to 1, which reads
    // "tomorrow" even if the date is two days on.
    double count = std::trunc(distance / 86400.0);
    if (magnitude < 60.0) {
        unit = UDAT_REL_UNIT_SECOND;
        count = std::trunc(distance);
    } else if (magnitude < 3600.0) {
        unit = UDAT_REL_UNIT_MINUTE;
        count = std::trunc(distance / 60.0);
    } else if (magnitude < 86400.0) {
        unit = UDAT_REL_UNIT_HOUR;
        count = std::trunc(distance / 3600.0);
    }
    // A distance such as -0.5 seconds is cut to -0.0, which compares equal to 0 but keeps its
    // sign. The assignment replaces it with a positive zero, so ICU does not choose the past form.
    if (count == 0) count = 0;  // no "-0"
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icuLocale(locale), nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    formatter.format(count, unit, text, status);
    return U_FAILURE(status) ? std::string() : utf8(text);
}

}  // namespace korvel::LocalModelsFormatting
