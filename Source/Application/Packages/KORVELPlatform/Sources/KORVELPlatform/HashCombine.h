#pragma once

#include <cstddef>

namespace korvel {

// Mixes `value` into `seed`; for hashes over several fields in a fixed order.
constexpr std::size_t hashCombine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace korvel
