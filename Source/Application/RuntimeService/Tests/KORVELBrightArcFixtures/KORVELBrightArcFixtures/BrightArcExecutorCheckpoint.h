#pragma once

// The executor's checkpoint: the runtime's tiny network at the pinned vocabulary with the
// generated tokenizer (BrightArcTokenizer.h), written into a folder, and the pin that accepts
// exactly that folder (the fixture's revision and the digest of the config.json written).

#include <cstdint>
#include <filesystem>
#include <string>

#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"

namespace korvel::brightarc::fixtures {

inline constexpr const char* executorFixtureRevision = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";

struct BrightArcExecutorCheckpointOptions {
    // "max_position_embeddings", and the context the pin requires.
    std::int64_t contextTokens = 262144;
    // Every head weight, scale and bias zero: every logit is 0.
    bool zeroHead = false;
    std::uint32_t seed = 41;
};

// Writes the checkpoint into `folder` (the tensors are made once per process and options) and
// returns its pin.
BrightArcPinnedModel writeBrightArcExecutorCheckpoint(const std::filesystem::path& folder,
                                                      const BrightArcExecutorCheckpointOptions& options = {});

}  // namespace korvel::brightarc::fixtures
