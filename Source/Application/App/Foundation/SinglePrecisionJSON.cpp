/*
 * Converts floats to and from JSON numbers, going through the float's shortest decimal text so
 * that widening to double adds no stray digits.
 */
#include "Foundation/SinglePrecisionJSON.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel {

JSON singlePrecisionJSON(float value) {
    if (!std::isfinite(value)) return toJSON(static_cast<double>(value));  // refused there
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double widened = 0;
    std::from_chars(text, written.ptr, widened);
    // A whole number is written without a fraction ("1", not "1.0"), as the shortest text has it.
    constexpr double exactIntegers = 9007199254740992.0;  // 2^53
    // Below 2^53 a whole double converts exactly to std::int64_t, so 1.0f goes out as the integer
    // 1, while 1e20f stays a double.
    if (std::trunc(widened) == widened && std::fabs(widened) < exactIntegers) return toJSON(static_cast<std::int64_t>(widened));
    return toJSON(widened);
}

float singlePrecisionFromJSON(const JSON& json) {
    double value = 0;
    fromJSON(json, value);
    constexpr double largest = std::numeric_limits<float>::max();
    // Tested before the cast, because narrowing a double beyond the float range is undefined; 1e39
    // becomes infinity.
    if (value > largest) return std::numeric_limits<float>::infinity();
    if (value < -largest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace korvel
