/*
 * Checks, on small integer batches, how rows of unequal length are padded on the left into one
 * rectangle, and how positions and masks follow from that padding. A layout is computed from the
 * lengths first and then handed to the token, position and mask helpers, whose array forms must
 * carry the same values as the nested vectors. The last test compares generated tokens with a
 * fixed reference.
 */
#include <gtest/gtest.h>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpBatchPadding.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Shape;

TEST(Qwen4ExpBatchPaddingTests, PadsRowsOnTheLeftAndPlacesTheirPositions) {
    // The width is the longest length, 5, and a row's padding is what it lacks: 5 − 3 = 2, 0 and 5
    // − 1 = 4.
    const Qwen4ExpBatchPaddingLayout layout = qwen4ExpComputeBatchPaddingLayout({3, 5, 1});
    EXPECT_EQ(layout, (Qwen4ExpBatchPaddingLayout{5, {2, 0, 4}}));
    EXPECT_EQ(layout.batchSize(), 3);
    EXPECT_EQ(qwen4ExpLeftPadTokenIDs({{7, 8, 9}, {1, 2, 3, 4, 5}, {6}}, layout, 0),
              (Qwen4ExpTokenRows{{0, 0, 7, 8, 9}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 6}}));
    EXPECT_EQ(qwen4ExpLeftPaddedPositionIDs(layout, 10), (Qwen4ExpTokenRows{{0, 0, 10, 11, 12}, {10, 11, 12, 13, 14}, {0, 0, 0, 0, 10}}));
    // A decode position is the row's own length plus the offset, 3 + 2 = 5, so padding does not
    // count.
    EXPECT_EQ(qwen4ExpLeftPaddedDecodePositionIDs({3, 5, 1}, 2), (std::vector<std::int32_t>{5, 7, 3}));
    // Columns 3 and 4 are asked for; the third row has 4 padding cells, so its column 3 is masked
    // and column 4 is real.
    EXPECT_EQ(qwen4ExpBatchPaddingValidityMask(layout, 3, 2), (std::vector<std::vector<bool>>{{true, true}, {true, true}, {false, true}}));

    const mx::Array prefill = qwen4ExpLeftPaddedPositionIDsArray(layout, 10);
    // Three identical sections, by 3 rows, by 5 columns.
    EXPECT_EQ(prefill.shape(), (Shape{3, 3, 5}));
    EXPECT_EQ(prefill.dtype(), mx::Dtype::int32);
    const auto sections = mx::split(prefill, 3, 0);
    EXPECT_TRUE(mx::array_equal(sections[0], sections[1]));
    EXPECT_TRUE(mx::array_equal(sections[0], sections[2]));
    EXPECT_EQ(sections[2].toVector<int>(), (std::vector<int>{0, 0, 10, 11, 12, 10, 11, 12, 13, 14, 0, 0, 0, 0, 10}));
    const mx::Array decode = qwen4ExpLeftPaddedDecodePositionIDsArray({3, 5, 1}, 2);
    EXPECT_EQ(decode.shape(), (Shape{3, 3, 1}));
    EXPECT_EQ(decode.toVector<int>(), (std::vector<int>{5, 7, 3, 5, 7, 3, 5, 7, 3}));
    const mx::Array mask = qwen4ExpBatchPaddingValidityMaskArray(layout.leftPadding, 3, 2);
    EXPECT_EQ(mask.dtype(), mx::Dtype::bool_);
    EXPECT_EQ(mask.toVector<bool>(), (std::vector<bool>{true, true, true, true, false, true}));

    const Qwen4ExpBatchPaddingLayout single = qwen4ExpComputeBatchPaddingLayout({4});
    EXPECT_EQ(single, (Qwen4ExpBatchPaddingLayout{4, {0}}));
    EXPECT_EQ(qwen4ExpLeftPaddedPositionIDs(single, 0), (Qwen4ExpTokenRows{{0, 1, 2, 3}}));
}

TEST(Qwen4ExpBatchPaddingTests, RefusesEmptyBatchesAndBrokenContracts) {
    const auto empty = thrownError<Qwen4ExpBatchPaddingError>([] { qwen4ExpComputeBatchPaddingLayout({}); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->description(), "Le lot ne contient aucune séquence.");
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { qwen4ExpComputeBatchPaddingLayout({3, 0}); }));
    // Two tokens and no padding cannot fill a width of 3.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { qwen4ExpLeftPadTokenIDs({{1, 2}}, Qwen4ExpBatchPaddingLayout{3, {0}}, 0); }));
    // 2147483647 + 1 no longer fits the int32 result.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { qwen4ExpLeftPaddedDecodePositionIDs({2147483647LL}, 1); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { qwen4ExpLeftPaddedDecodePositionIDs({3}, -1); }));
}

TEST(Qwen4ExpBatchPaddingTests, ChecksTheReferencePromptsFirstTokens) {
    const std::vector<std::int32_t> reference = qwen4ExpBatchReferenceTokenIDs;
    std::vector<std::int32_t> longer = reference;
    longer.push_back(5);
    const std::string prompt(qwen4ExpBatchReferencePrompt);
    // Blank space around the prompt is ignored, and tokens past the reference are cut from actual.
    const auto padded = qwen4ExpCheckBatchReference("  " + prompt + "\n", longer);
    ASSERT_TRUE(padded);
    EXPECT_TRUE(padded->matches());
    EXPECT_EQ(padded->actual, reference);

    // "ç", "é" and "ô" written as a letter and a combining mark.
    const std::string decomposed = "Explique en franc\u0327ais qui est le pre\u0301sident de la Chine et quel est son ro\u0302le.";
    EXPECT_TRUE(qwen4ExpCheckBatchReference(decomposed, reference));
    // The capital matters: a different prompt gives an empty result, not a mismatch.
    EXPECT_FALSE(qwen4ExpCheckBatchReference("explique en français qui est le président de la Chine et quel est son rôle.", reference));

    const auto stopped = qwen4ExpCheckBatchReference(prompt, {reference.begin(), reference.begin() + 5});
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->matches());
    // Running short after five agreeing tokens is no match, yet there is no differing index to
    // report.
    EXPECT_EQ(stopped->firstMismatchIndex(), std::nullopt);
    std::vector<std::int32_t> wrongThird = reference;
    wrongThird[2] = 402;
    EXPECT_EQ(qwen4ExpCheckBatchReference(prompt, wrongThird)->firstMismatchIndex(), 2);
}

}  // namespace
}  // namespace korvel::brightarc
