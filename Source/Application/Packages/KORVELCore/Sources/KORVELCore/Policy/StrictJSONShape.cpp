/*
 * Answers yes or no about the shape of parsed JSON and leaves the choice of error to the caller.
 */
#include "KORVELCore/Policy/StrictJSONShape.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel::strictJSON {

bool hasExactKeys(const JSON& object, std::initializer_list<std::string_view> keys) {
    // With equal sizes and distinct expected keys, finding each key rules out extras.
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

bool isInt64(const JSON& value) {
    // Unsigned comes first because is_number_integer is also true for unsigned values, which may
    // exceed the signed maximum.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (value.is_number_integer()) return true;
    // So 3.0 passes, while 3.5 fails the truncation test.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 itself is out of range; every double below it in magnitude converts.
        return std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
               number < 9223372036854775808.0;
    }
    return false;
}

bool isStringArray(const JSON& value) {
    if (!value.is_array()) return false;
    // An empty array passes; callers that need an element check that themselves.
    for (const auto& item : value) {
        if (!item.is_string()) return false;
    }
    return true;
}

}  // namespace korvel::strictJSON
