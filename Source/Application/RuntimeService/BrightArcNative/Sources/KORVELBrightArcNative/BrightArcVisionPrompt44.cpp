/*
 * Expands the picture markers of a prompt into visual tokens and later writes the encoded features
 * over their embeddings. `prepare` walks the tokens once, using up one segment per marker in
 * order, and records three positions per output token. For each picture it also stores a span that
 * ties a token range to a range of feature rows. `injecting` needs only these spans to fill a row
 * that starts anywhere in the prompt.
 */
#include "KORVELBrightArcNative/BrightArcVisionPrompt44.h"

#include <algorithm>

#include "KORVELArray/Movement.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

using Case = BrightArcVisionError44::Case;

[[noreturn]] void fail(Case kind) { throw BrightArcVisionError44(kind); }

}  // namespace

BrightArcVisionPrompt44 BrightArcVisionPrompt44::prepare(const std::vector<std::int64_t>& tokenIDs,
                                                         const std::vector<BrightArcVisionSegment44>& segments,
                                                         std::int64_t contextLimit, std::int64_t imageTokenID,
                                                         std::int64_t videoTokenID, std::int64_t visionStartTokenID,
                                                         std::int64_t visionEndTokenID, std::int64_t spatialMergeSize) {
    const auto n = static_cast<std::int64_t>(tokenIDs.size());
    const std::int64_t merge = spatialMergeSize;
    // The input length can be tested up front because expansion never shortens the prompt: each
    // marker yields at least one token.
    if (contextLimit < 1 || merge < 1 || n > contextLimit) fail(Case::contextExceeded);

    BrightArcVisionPrompt44 prompt;
    // A position never exceeds the output count, which the context limit (far below 2^31 in any
    // real use) bounds.
    std::vector<std::int32_t> temporal, height, width;
    std::int64_t position = 0;
    std::size_t segment = 0;
    std::int64_t feature = 0;
    const auto outputCount = [&] { return static_cast<std::int64_t>(prompt.tokenIDs.size()); };
    const auto append = [&](std::int64_t token, std::int64_t t, std::int64_t h, std::int64_t w) {
        prompt.tokenIDs.push_back(token);
        temporal.push_back(static_cast<std::int32_t>(t));
        height.push_back(static_cast<std::int32_t>(h));
        width.push_back(static_cast<std::int32_t>(w));
    };

    for (std::int64_t j = 0; j < n; ++j) {
        const std::int64_t token = tokenIDs[static_cast<std::size_t>(j)];
        if (token != imageTokenID && token != videoTokenID) {
            if (outputCount() >= contextLimit) fail(Case::contextExceeded);
            // A text token has the same position on all three axes.
            append(token, position, position, position);
            ++position;
            continue;
        }
        // The two end tests come first, so that `j - 1` and `j + 1` stay in range. A marker must
        // sit directly between the start and end tokens.
        if (j == 0 || j == n - 1 || tokenIDs[static_cast<std::size_t>(j - 1)] != visionStartTokenID ||
            tokenIDs[static_cast<std::size_t>(j + 1)] != visionEndTokenID || segment >= segments.size()) {
            fail(Case::markerMismatch);
        }
        const BrightArcVisionSegment44& picture = segments[segment];
        if (picture.markerTokenID != token || picture.grid.temporal != 1 || picture.grid.height % merge != 0 ||
            picture.grid.width % merge != 0) {
            fail(Case::markerMismatch);
        }
        const std::int64_t rows = picture.grid.height / merge;
        const std::int64_t columns = picture.grid.width / merge;
        const std::optional<std::int64_t> visual = checkedMultiply(rows, columns);
        // Subtracting avoids an overflowing sum, and the output never exceeds the limit here. With
        // a limit of 100 and 95 tokens written, a picture of 6 fails.
        if (!visual || *visual < 1 || contextLimit - outputCount() < *visual) fail(Case::contextExceeded);
        const std::int64_t first = outputCount();
        // With merge 2, a 4 × 6 grid at position 5 gives 2 rows of 3 tokens: temporal stays 5,
        // height runs 5, 5, 5, 6, 6, 6 and width 5, 6, 7, 5, 6, 7.
        for (std::int64_t y = 0; y < rows; ++y) {
            for (std::int64_t x = 0; x < columns; ++x) append(token, position, position + y, position + x);
        }
        prompt.spans.push_back({{first, first + *visual}, {feature, feature + *visual}});
        feature += *visual;
        // The next token starts beyond the longer side, so the 6 tokens above move the position
        // only from 5 to 8.
        position += std::max(rows, columns);
        ++segment;
    }
    // A segment left without a marker is an error, just as a marker without a segment is.
    if (segment != segments.size() || prompt.tokenIDs.empty()) fail(Case::markerMismatch);

    const std::int64_t count = outputCount();
    std::vector<std::int32_t> rows;
    rows.reserve(static_cast<std::size_t>(count) * 3);
    // The axes go one after another, matching the [3, 1, count] shape given below.
    for (const auto* axis : {&temporal, &height, &width}) rows.insert(rows.end(), axis->begin(), axis->end());
    prompt.positionIDs = mx::Array(rows, {3, 1, count});
    prompt.nextPosition = position;
    prompt.visualTokenCount = feature;
    return prompt;
}

mx::Array BrightArcVisionPrompt44::injecting(const mx::Array& features, const mx::Array& embeddings, std::int64_t offset) const {
    const auto tokenCount = static_cast<std::int64_t>(tokenIDs.size());
    // `features` must hold the rows of the whole prompt, not just of this window, since spans
    // index them from the prompt's start.
    if (embeddings.ndim() != 3 || embeddings.shape(0) != 1 || features.ndim() != 2 ||
        features.shape(0) != visualTokenCount || features.shape(1) != embeddings.shape(2) || offset < 0 ||
        offset > tokenCount || tokenCount - offset < embeddings.shape(1)) {
        fail(Case::invalidPixelShape);
    }
    const std::int64_t length = embeddings.shape(1);
    const std::int64_t columns = embeddings.shape(2);
    mx::Array result = embeddings;
    for (const BrightArcVisionSpan44& span : spans) {
        // The overlap of the window and the span, in prompt token indices. For offset 8, length 3
        // and a span over tokens 6 to 12 with features from 0, `lo` is 8, `hi` is 11 and
        // `firstRow` is 2, so feature rows 2 to 4 land in window columns 0 to 2.
        const std::int64_t lo = std::max(offset, span.tokenRange.lowerBound);
        const std::int64_t hi = std::min(offset + length, span.tokenRange.upperBound);
        if (lo >= hi) continue;
        const std::int64_t firstRow = span.featureRange.lowerBound + lo - span.tokenRange.lowerBound;
        // Cast to the embeddings' type, so that the result keeps it whatever type the features
        // have.
        const mx::Array rows = mx::astype(mx::slice(features, {firstRow, 0}, {firstRow + hi - lo, columns}), result.dtype());
        result = mx::slice_update(result, mx::expand_dims(rows, 0), {0, lo - offset, 0}, {1, hi - offset, columns});
    }
    return result;
}

}  // namespace korvel::brightarc
