#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "KORVELCore/UnicodeText.h"

namespace korvel {

// Mixes one more hash into a running seed (the boost formula, widened to 64 bits).
inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Optional texts compare and hash by canonical equivalence; an absent text differs from every
// present one, the empty text included.
inline bool optionalTextsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || unicode::canonicallyEqual(*a, *b);
}

inline std::size_t optionalTextHash(const std::optional<std::string>& text) {
    return text ? unicode::canonicalHash(*text) ^ 0x5bd1e995ULL : 0;
}

}  // namespace korvel
