#pragma once

// How one of the network's layers is quantised, in the array library's packed layout. The
// checkpoint stores its large matrices already quantised; the network builds its layers in that
// form and never quantises anything itself.

#include <cstdint>
#include <optional>

#include "KORVELArray/QuantizedLinear.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"

namespace korvel::brightarc {

struct Qwen4ExpQuantizationSpec {
    int groupSize = 64;
    int bits = 8;
    mx::QuantizationMode mode = mx::QuantizationMode::affine;

    // Needs a group size of at least 1 and bits of 2, 3, 4, 5, 6 or 8; otherwise throws
    // mx::ArrayError (a broken precondition).
    Qwen4ExpQuantizationSpec(std::int64_t groupSize, std::int64_t bits, mx::QuantizationMode mode);

    // The fixed quantisation of the projections the checkpoint keeps at 8 bits: group 64, affine.
    static Qwen4ExpQuantizationSpec eightBit() { return {64, 8, mx::QuantizationMode::affine}; }

    // The configuration's main quantisation: nothing when the record is absent or its mode is
    // absent or not one of the four names. A record with a known mode must meet the rules above.
    static std::optional<Qwen4ExpQuantizationSpec> from(const std::optional<Qwen4ExpQuantization>& record);
    // The routed experts' quantisation: with an "experts" override, the override alone decides
    // (no mode, or an unknown one: nothing, even when the main record has a mode); without one,
    // the same as `from`.
    static std::optional<Qwen4ExpQuantizationSpec> experts(const std::optional<Qwen4ExpQuantization>& record);

    mx::QuantizationSettings settings() const { return {groupSize, bits, mode}; }

    friend bool operator==(const Qwen4ExpQuantizationSpec&, const Qwen4ExpQuantizationSpec&) = default;
};

}  // namespace korvel::brightarc
