#pragma once

// How far a decoder layer turns on its faster execution paths after its weights are loaded. A
// level includes everything below it, and each leaves the layer's function unchanged up to
// rounding. The runtime uses `none`, the reference path.

#include <cstdint>
#include <optional>

namespace korvel::brightarc {

enum class Qwen4ExpFusionLevel : std::int64_t {
    none = 0,
    f1InputProjections = 1,          // gated delta-net and sparse attention fuse their input projections
    f2PrecomputedNorms = 2,          // every RMS norm of the layer precomputes its effective weight
    f3HyperConnections = 3,          // nothing beyond level 2
    f4MoE = 4,                       // the mixture of experts uses the faster router softmax
    f5Casts = 5,                     // nothing beyond level 4
    f6Compile = 6,                   // nothing beyond level 4
    f7GatedBranchDtype = 7,          // nothing beyond level 4
    f8HyperConnectionsCompiled = 8,  // both hyper-connections prepare their compiled path
    f9SharedExpertCompiled = 9,      // the shared expert uses its compiled activation
};

// The level of a raw value 0…9; anything else gives nothing (not `none`).
constexpr std::optional<Qwen4ExpFusionLevel> qwen4ExpFusionLevelFromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 9) return std::nullopt;
    return static_cast<Qwen4ExpFusionLevel>(raw);
}

constexpr std::int64_t rawValue(Qwen4ExpFusionLevel level) { return static_cast<std::int64_t>(level); }

// Levels are ordered: a layer prepared at `level` has every step of the levels up to it.
constexpr bool includes(Qwen4ExpFusionLevel level, Qwen4ExpFusionLevel step) { return rawValue(level) >= rawValue(step); }

}  // namespace korvel::brightarc
