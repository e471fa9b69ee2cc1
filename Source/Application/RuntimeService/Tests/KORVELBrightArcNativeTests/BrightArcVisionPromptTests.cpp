/*
 * Checks how a prompt with picture markers is laid out and later filled with picture features.
 * Preparing replaces each marker by one token per merged patch, assigns three rows of positions,
 * and records spans that tie token ranges to feature rows. Injecting then uses those spans to
 * overwrite the embeddings of whichever part of the prompt a row covers. Refusals are compared by
 * error kind, so a test tells a marker mismatch from an exceeded context or a wrong shape.
 */
#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELBrightArcNative/BrightArcVisionPrompt44.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using Case = BrightArcVisionError44::Case;

// Ordinary tokens A, B; start S; image marker I; video marker V; end Z.
constexpr std::int64_t A = 10, B = 11, S = 1, I = 2, V = 3, Z = 4;

// The final 2 is the merge side: a 4 × 6 grid becomes 2 rows of 3 tokens. The default limit is far
// above any prompt here, so only tests that pass their own can run into it.
BrightArcVisionPrompt44 prepared(const std::vector<std::int64_t>& tokens, const std::vector<BrightArcVisionSegment44>& segments,
                                 std::int64_t limit = 1000) {
    return BrightArcVisionPrompt44::prepare(tokens, segments, limit, I, V, S, Z, 2);
}

// An operation that throws no such error yields nullopt, which equals no Case, so the expectation
// fails instead of passing silently.
std::optional<Case> failure(const std::function<void()>& operation) {
    const auto error = thrownError<BrightArcVisionError44>(operation);
    return error ? std::optional(error->kind()) : std::nullopt;
}

// Sizes are in patches before merging; the grid itself is ordered temporal, height, width, unlike
// the parameters.
BrightArcVisionSegment44 image(std::int64_t height, std::int64_t width, std::int64_t temporal = 1) {
    return {{temporal, height, width}, I};
}

// The picture starts at position 2 and its 2 × 3 merged grid advances the position by the larger
// side, so Z lands on 2 + 3 = 5. Ten tokens therefore end at next position 7: token index and
// position must not be used for one another.
TEST(BrightArcVisionPromptTests, ExpandsAMarkerWithRowByRowPositions) {
    const BrightArcVisionPrompt44 prompt = prepared({A, S, I, Z, B}, {image(4, 6)});
    EXPECT_EQ(prompt.tokenIDs, (std::vector<std::int64_t>{A, S, I, I, I, I, I, I, Z, B}));
    EXPECT_EQ(prompt.positionIDs.shape(), (mx::Shape{3, 1, 10}));
    EXPECT_EQ(prompt.positionIDs.dtype(), mx::int32);
    EXPECT_EQ(prompt.positionIDs.toVector<int>(), (std::vector<int>{0, 1, 2, 2, 2, 2, 2, 2, 5, 6,    // temporal
                                                                    0, 1, 2, 2, 2, 3, 3, 3, 5, 6,    // height
                                                                    0, 1, 2, 3, 4, 2, 3, 4, 5, 6}));  // width
    ASSERT_EQ(prompt.spans.size(), 1u);
    // Both ranges are half-open: tokens 2 to 7 take feature rows 0 to 5.
    EXPECT_EQ(prompt.spans[0], (BrightArcVisionSpan44{{2, 8}, {0, 6}}));
    EXPECT_EQ(prompt.nextPosition, 7);
    EXPECT_EQ(prompt.visualTokenCount, 6);

    // The limit applies to the expanded length, not the 5 tokens passed in: 10 tokens fail at 9
    // and fit at exactly 10.
    EXPECT_EQ(failure([] { prepared({A, S, I, Z, B}, {image(4, 6)}, 9); }), Case::contextExceeded);
    EXPECT_EQ(prepared({A, S, I, Z, B}, {image(4, 6)}, 10).tokenIDs.size(), 10u);
    EXPECT_EQ(failure([] { prepared({A, B}, {}, 1); }), Case::contextExceeded);
    EXPECT_EQ(failure([] { prepared({A}, {}, 0); }), Case::contextExceeded);
    EXPECT_EQ(failure([] { BrightArcVisionPrompt44::prepare({A}, {}, 10, I, V, S, Z, 0); }), Case::contextExceeded);
}

TEST(BrightArcVisionPromptTests, TwoPicturesOfEitherKindFollowEachOther) {
    // A tall image (rows advance the position by its larger side) then a video frame pair.
    const BrightArcVisionPrompt44 prompt =
        prepared({S, I, Z, S, V, Z, A}, {image(6, 2), {{1, 2, 4}, V}});
    EXPECT_EQ(prompt.tokenIDs, (std::vector<std::int64_t>{S, I, I, I, Z, S, V, V, Z, A}));
    // Feature rows run on across pictures: the image uses rows 0 to 2, so the video starts at row
    // 3, whatever text lies between them.
    EXPECT_EQ(prompt.spans, (std::vector<BrightArcVisionSpan44>{{{1, 4}, {0, 3}}, {{6, 8}, {3, 5}}}));
    // S 0; I at p 1 for rows 0..2; Z 4; S 5; V at p 6 for columns 0..1; Z 8; A 9.
    EXPECT_EQ(prompt.positionIDs.toVector<int>(), (std::vector<int>{0, 1, 1, 1, 4, 5, 6, 6, 8, 9,
                                                                    0, 1, 2, 3, 4, 5, 6, 6, 8, 9,
                                                                    0, 1, 1, 1, 4, 5, 6, 7, 8, 9}));
    // Here the next position equals the token count only because each picture is one merged patch
    // wide or high: 3 tokens advance by 3, and 2 by 2.
    EXPECT_EQ(prompt.nextPosition, 10);
    EXPECT_EQ(prompt.visualTokenCount, 5);
}

TEST(BrightArcVisionPromptTests, RefusesMarkersThatDoNotMatchTheSegments) {
    struct Example {
        const char* name;
        std::vector<std::int64_t> tokens;
        std::vector<BrightArcVisionSegment44> segments;
    };
    // A marker needs S directly before it, Z directly after it, and a segment of its own kind with
    // temporal size 1 and even sides. Markers and segments must also pair up one to one.
    const Example examples[] = {
        {"marker first", {I, Z, B}, {image(2, 2)}},
        {"marker last", {A, S, I}, {image(2, 2)}},
        {"no start before", {A, A, I, Z}, {image(2, 2)}},
        {"no end after", {S, I, A, Z}, {image(2, 2)}},
        {"temporal 2", {S, I, Z}, {image(2, 2, 2)}},
        {"height 5", {S, I, Z}, {image(5, 2)}},
        {"width 3", {S, I, Z}, {image(2, 3)}},
        {"video segment for an image marker", {S, I, Z}, {{{1, 2, 2}, V}}},
        {"more markers than segments", {S, I, Z, S, I, Z}, {image(2, 2)}},
        {"fewer markers than segments", {S, I, Z}, {image(2, 2), image(2, 2)}},
        {"empty", {}, {}},
    };
    for (const Example& example : examples) {
        // All rows expect the same error kind, so the name is what identifies a failing one.
        EXPECT_EQ(failure([&] { prepared(example.tokens, example.segments); }), Case::markerMismatch) << example.name;
    }
    // A grid without a merged patch takes no room: it cannot be laid out.
    EXPECT_EQ(failure([] { prepared({S, I, Z}, {image(0, 2)}); }), Case::contextExceeded);
}

// Without pictures the three position rows are identical and simply count the tokens.
TEST(BrightArcVisionPromptTests, TextAloneKeepsItsTokensAndCountsPositions) {
    const BrightArcVisionPrompt44 prompt = prepared({A, B, A}, {});
    EXPECT_EQ(prompt.tokenIDs, (std::vector<std::int64_t>{A, B, A}));
    EXPECT_EQ(prompt.positionIDs.toVector<int>(), (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
    EXPECT_TRUE(prompt.spans.empty());
    EXPECT_EQ(prompt.nextPosition, 3);
    EXPECT_EQ(prompt.visualTokenCount, 0);
}

TEST(BrightArcVisionPromptTests, InjectsOnlyTheFeaturesARowCovers) {
    // [A, S, I×6, Z, B]; features row r holds 100 + r in every column.
    const BrightArcVisionPrompt44 prompt = prepared({A, S, I, Z, B}, {image(4, 6)});
    // A distinct value per feature row makes the injected output show which row landed where.
    std::vector<float> featureValues;
    for (int row = 0; row < 6; ++row) featureValues.insert(featureValues.end(), {100.0f + row, 100.0f + row, 100.0f + row});
    const mx::Array features(featureValues, {6, 3});
    // A row of 4 tokens starting at prompt index 5 covers visual tokens 5, 6, 7 (features 3, 4, 5)
    // and the end marker.
    const mx::Array embeddings = mx::astype(mx::full({1, 4, 3}, -1.0f), mx::bfloat16);
    const mx::Array injected = prompt.injecting(features, embeddings, 5);
    EXPECT_EQ(injected.dtype(), mx::bfloat16);
    // Prompt index 5 lies 3 past the span's start at 2, hence feature row 3 comes first. Exact
    // comparison works in bfloat16 because it represents integers up to 256 without rounding.
    EXPECT_EQ(injected.toVector<float>(), (std::vector<float>{103, 103, 103, 104, 104, 104, 105, 105, 105, -1, -1, -1}));
    // The input is a value: untouched.
    EXPECT_EQ(embeddings.toVector<float>(), std::vector<float>(12, -1.0f));
    // A row from the start covers the first two visual tokens only.
    EXPECT_EQ(prompt.injecting(features, embeddings, 0).toVector<float>(),
              (std::vector<float>{-1, -1, -1, -1, -1, -1, 100, 100, 100, 101, 101, 101}));
    // A row after the span changes nothing.
    const mx::Array tail = mx::full({1, 2, 3}, -1.0f);
    // The span ends before index 8, so a row starting there has no overlap.
    EXPECT_TRUE(mx::array_equal(prompt.injecting(features, tail, 8), tail));

    // Takes the features, the embeddings and the row's offset in the expanded prompt, and returns
    // the kind of refusal.
    const auto shapeError = [&](const mx::Array& f, const mx::Array& e, std::int64_t offset) {
        return failure([&] { prompt.injecting(f, e, offset); });
    };
    EXPECT_EQ(shapeError(features, embeddings, 7), Case::invalidPixelShape);  // 7 + 4 > 10
    EXPECT_EQ(shapeError(features, embeddings, -1), Case::invalidPixelShape);
    // Five feature rows are refused although this embedding row needs only the first two: the
    // count must match the whole prompt's 6 visual tokens.
    EXPECT_EQ(shapeError(mx::slice(features, {0, 0}, {5, 3}), embeddings, 0), Case::invalidPixelShape);
    // The feature width must equal the embedding width, here 2 against 3.
    EXPECT_EQ(shapeError(mx::zeros({6, 2}), embeddings, 0), Case::invalidPixelShape);
    // Embeddings must be [1, L, D]: a missing batch axis is refused, and so is a batch of 2 below.
    EXPECT_EQ(shapeError(features, mx::zeros({4, 3}), 0), Case::invalidPixelShape);
    EXPECT_EQ(shapeError(features, mx::zeros({2, 4, 3}), 0), Case::invalidPixelShape);
    // An empty row at the very end is valid, since 10 + 0 does not pass the 10 tokens.
    EXPECT_EQ(prompt.injecting(features, mx::zeros({1, 0, 3}), 10).shape(), (mx::Shape{1, 0, 3}));

    // Without spans the embeddings come back as they are.
    const BrightArcVisionPrompt44 text = prepared({A, B}, {});
    const mx::Array plain = mx::full({1, 2, 3}, 7.0f);
    // Zero feature rows agree with a visual token count of 0, so the shape check passes.
    EXPECT_TRUE(mx::array_equal(text.injecting(mx::zeros({0, 3}), plain, 0), plain));
}

}  // namespace
}  // namespace korvel::brightarc
