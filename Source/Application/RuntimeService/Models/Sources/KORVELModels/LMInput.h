#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KORVELArray/Array.h"

namespace korvel::models {

// What a model computes from: the prompt's tokens and the processed media, as an input
// processor made them.
struct LMInput {
    struct Text {
        // Token ids [N] (one sequence) or [B, N].
        mx::Array tokens;
        // int8 of the tokens' shape: 1 where a token counts, 0 for padding.
        std::optional<mx::Array> mask;
        // The length of each sequence of a batch, where the processor knows them.
        std::optional<std::vector<std::int64_t>> sequenceLengths;
    };
    // The patch grid of one image or video item: frames, rows, columns.
    struct Grid {
        std::int64_t t = 1;
        std::int64_t h = 0;
        std::int64_t w = 0;
        bool operator==(const Grid&) const = default;
    };
    struct ProcessedImage {
        mx::Array pixels;
        std::optional<mx::Array> patchPositions;
        // One grid per item (image, or video), in input order.
        std::vector<Grid> grids;
    };
    struct ProcessedAudio {
        mx::Array features;
        std::optional<mx::Array> mask;
    };

    Text text;
    std::optional<ProcessedImage> image;
    std::optional<ProcessedImage> video;
    std::optional<ProcessedAudio> audio;

    bool hasMedia() const { return image.has_value() || video.has_value() || audio.has_value(); }
};

}  // namespace korvel::models
