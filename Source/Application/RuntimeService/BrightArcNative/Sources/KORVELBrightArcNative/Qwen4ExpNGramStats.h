#pragma once

// What an n-gram table is asked for (a row of a shard), and what the lazy n-gram storage reports
// about its reads: the row cache (hits, misses, rows held, time spent reading missed rows) and the
// lookups (calls, arrays built, dequantisations, time in host reads). Plain values, copied out
// under the storage's locks.

#include <cstdint>
#include <optional>

namespace korvel::brightarc {

struct Qwen4ExpNGramRowRequest {
    std::int64_t shard = 0;
    std::int32_t row = 0;
};

struct Qwen4ExpNGramCacheStats {
    std::int64_t hits = 0;
    std::int64_t misses = 0;
    std::int64_t entries = 0;
    double missDuration = 0;  // seconds

    std::int64_t lookups() const { return hits + misses; }
    // Empty before any lookup.
    std::optional<double> hitRate() const {
        if (lookups() <= 0) return std::nullopt;
        return static_cast<double>(hits) / static_cast<double>(lookups());
    }
    // Seconds per missed row; empty before any miss.
    std::optional<double> meanMissDuration() const {
        if (misses <= 0) return std::nullopt;
        return missDuration / static_cast<double>(misses);
    }

    friend bool operator==(const Qwen4ExpNGramCacheStats&, const Qwen4ExpNGramCacheStats&) = default;
};

struct Qwen4ExpPLELookupStats {
    std::int64_t lookupCalls = 0;
    std::int64_t arraysConstructed = 0;
    std::int64_t dequantizeCalls = 0;
    double hostReadSeconds = 0;

    friend bool operator==(const Qwen4ExpPLELookupStats&, const Qwen4ExpPLELookupStats&) = default;
};

}  // namespace korvel::brightarc
