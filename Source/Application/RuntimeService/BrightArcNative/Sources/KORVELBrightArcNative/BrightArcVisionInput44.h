#pragma once

// Pixels ready for the vision encoder with their patch grid. A plain value; copies share the
// pixels.

#include <cstdint>

#include "KORVELArray/Array.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"

namespace korvel::brightarc {

struct BrightArcVisionInput44 {
    // bfloat16 [1, 2, H, W, 3] in [-1, 1]: two temporal frames, channels red, green, blue.
    mx::Array pixels;
    // (1, H / 16, W / 16), in patches before merging.
    Qwen4ExpVisionGrid grid;

    // temporal × (height / 2) × (width / 2): the visual tokens after merging. Throws
    // BrightArcVisionError44 invalidDimensions when the product does not fit.
    std::int64_t visualTokenCount() const;
};

}  // namespace korvel::brightarc
