#pragma once

// What the loaders require of config.json beyond its validation: every size the layers divide by,
// multiply up or hand to a packed product must be usable, so that a bad checkpoint fails its load
// with an error instead of breaking a layer (or the process) later.

#include <filesystem>

#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"

namespace korvel::brightarc {

// Throws Qwen4ExpCheckpointSliceLoaderError `invalidIndex` naming `directory`/config.json for the
// first rule broken: a quantisation record or override of a known mode with a group below 1 or
// bits other than 2–6 and 8; heads per n-gram, the n-gram rounding or the hidden size below 1;
// linear key heads or key/value heads below 1 or not dividing their value or query heads; a head
// or indexer head size below 64; indexer key heads other than 1; a budget below the compress
// ratio; a routed count outside 1 … experts; a packed input width its group (or 32-bit words)
// does not divide, the 8-bit g64 router and shared gate included; an n-gram width the n-gram
// heads do not divide; a per-layer embedding on a full-attention layer; n-gram shards of 2³¹
// rows or more; a size that overflows.
void qwen4ExpCheckLoadableConfiguration(const Qwen4ExpConfiguration& configuration, const std::filesystem::path& directory);

}  // namespace korvel::brightarc
