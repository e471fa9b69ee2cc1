#pragma once

// Hashing of value records over all their fields, so records can be keys of unordered maps and
// members of unordered sets. Equal values hash equally (0.0 and -0.0 included).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

template <class T>
std::size_t hashOf(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_same_v<T, Date>) {
        return std::hash<double>{}(value.timeIntervalSinceReferenceDate);
    } else {
        return std::hash<T>{}(value);
    }
}

template <class T>
std::size_t hashOf(const std::optional<T>& value) {
    return value ? hashOf(*value) * 31 + 1 : 0;
}

template <class... T>
std::size_t hashValues(const T&... values) {
    std::size_t seed = 0;
    ((seed = hashCombine(seed, hashOf(values))), ...);
    return seed;
}

}  // namespace korvel
