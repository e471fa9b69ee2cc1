#pragma once

// Text comparison for value records: texts are equal when they are canonically equivalent
// Unicode, and hash so that equivalent texts hash alike. Byte-equal texts skip normalisation.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

inline bool sameText(std::string_view a, std::string_view b) { return a == b || unicode::canonicallyEqual(a, b); }

// Templates so that a plain string never converts to an optional one.
template <class Text>
bool sameText(const std::optional<Text>& a, const std::optional<Text>& b) {
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

inline bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (!sameText(a[index], b[index])) return false;
    }
    return true;
}

inline std::size_t textHash(std::string_view text) { return unicode::canonicalHash(text); }

template <class Text>
std::size_t textHash(const std::optional<Text>& text) {
    return text ? textHash(std::string_view(*text)) * 31 + 1 : 0;
}

inline std::size_t textHash(const std::vector<std::string>& texts) {
    std::size_t seed = texts.size();
    for (const auto& text : texts) seed = hashCombine(seed, textHash(text));
    return seed;
}

}  // namespace korvel
