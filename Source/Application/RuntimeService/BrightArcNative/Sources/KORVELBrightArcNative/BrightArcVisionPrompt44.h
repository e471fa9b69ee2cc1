#pragma once

// A prompt whose pictures are laid out for the network: each picture's single marker token
// (between a vision-start and a vision-end token) expanded into one token per merged patch, the
// three-axis rotary positions of every token (temporal, height, width), and where each picture's
// visual tokens sit in the sequence and in the joined feature matrix. A plain value, prepared
// once per request and read by the runtime from one task at a time.

#include <cstdint>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"

namespace korvel::brightarc {

// One picture in the order its marker appears: its patch grid before merging and the marker
// (image or video) that stands for it.
struct BrightArcVisionSegment44 {
    Qwen4ExpVisionGrid grid;
    std::int64_t markerTokenID = 0;

    friend bool operator==(const BrightArcVisionSegment44&, const BrightArcVisionSegment44&) = default;
};

// A half-open range of indices.
struct BrightArcIndexRange44 {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    std::int64_t count() const { return upperBound - lowerBound; }
    friend bool operator==(const BrightArcIndexRange44&, const BrightArcIndexRange44&) = default;
};

// Where one picture's visual tokens are: indices in the expanded token list, and the rows of its
// features in the joined feature matrix. Both ranges have one length.
struct BrightArcVisionSpan44 {
    BrightArcIndexRange44 tokenRange;
    BrightArcIndexRange44 featureRange;

    friend bool operator==(const BrightArcVisionSpan44&, const BrightArcVisionSpan44&) = default;
};

struct BrightArcVisionPrompt44 {
    std::vector<std::int64_t> tokenIDs;
    // int32 [3, 1, tokenIDs.size()]: rows temporal, height, width.
    mx::Array positionIDs;
    std::vector<BrightArcVisionSpan44> spans;
    // The position after the last token; text after the prompt continues from it.
    std::int64_t nextPosition = 0;
    // Rows the joined feature matrix must have.
    std::int64_t visualTokenCount = 0;

    // Expands the markers and computes positions. A picture at running position p takes
    // temporal p, height p + row, width p + column over its merged grid, and the position after it
    // is p + max(rows, columns). Throws BrightArcVisionError44 contextExceeded (a limit below 1, a
    // merge size below 1, or more than `contextLimit` tokens in or out) and markerMismatch (a
    // marker first or last, not framed by the start and end ids, without a segment of its kind,
    // with a temporal extent other than 1 or sides the merge size does not divide; segments left
    // over; an empty prompt).
    static BrightArcVisionPrompt44 prepare(const std::vector<std::int64_t>& tokenIDs,
                                           const std::vector<BrightArcVisionSegment44>& segments, std::int64_t contextLimit,
                                           std::int64_t imageTokenID, std::int64_t videoTokenID,
                                           std::int64_t visionStartTokenID, std::int64_t visionEndTokenID,
                                           std::int64_t spatialMergeSize);

    // Writes the features of the visual tokens that the row of `embeddings` ([1, L, D], its first
    // token at prompt index `offset`) covers, converted to the embeddings' type, and returns the
    // result; rows outside every span are unchanged. Throws BrightArcVisionError44
    // invalidPixelShape unless `features` is [visualTokenCount, D] and the row lies inside the
    // prompt.
    mx::Array injecting(const mx::Array& features, const mx::Array& embeddings, std::int64_t offset) const;
};

}  // namespace korvel::brightarc
