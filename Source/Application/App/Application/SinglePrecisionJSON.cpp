/*
 * Carries floats through JSON's doubles by way of their shortest decimal text, so 0.1f is written
 * as 0.1 and not as 0.10000000149011612.
 */
#include "Application/SinglePrecisionJSON.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvel {

JSON singlePrecisionJSON(float value) {
    if (!std::isfinite(value)) return toJSON(static_cast<double>(value));  // refused there
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double widened = 0;
    std::from_chars(text, written.ptr, widened);
    return toJSON(widened);
}

float singlePrecisionFromJSON(const JSON& json) {
    double value = 0;
    fromJSON(json, value);
    constexpr double largest = std::numeric_limits<float>::max();
    // Range is checked before the cast, because converting a double beyond float's range is
    // undefined behaviour.
    if (value > largest) return std::numeric_limits<float>::infinity();
    if (value < -largest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace korvel
