/*
 * Works out how much left padding each row of a batch needs, then builds padded token rows,
 * position rows and column masks from it, as nested vectors or as arrays.
 * qwen4ExpComputeBatchPaddingLayout comes first, because the token padding, prefill positions and
 * mask work from its paddings; decode positions need just the token counts. Positions are added in
 * 64 bits by sum64 and cut to 32 by narrow32, so a value out of range fails a precondition instead
 * of wrapping. A separate check compares generated tokens with a fixed reference.
 */
#include "KORVELBrightArcNative/Qwen4ExpBatchPadding.h"

#include <algorithm>
#include <climits>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

std::int32_t narrow32(std::int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX) {
        qwen4ExpPreconditionFailure("A batch position or identifier past 32 bits: " + std::to_string(value) + ".");
    }
    return static_cast<std::int32_t>(value);
}

std::int64_t sum64(std::int64_t a, std::int64_t b) {
    const auto sum = checkedAdd(a, b);
    if (!sum) qwen4ExpPreconditionFailure("A batch position past 64 bits.");
    return *sum;
}

// `flat` holds rows · columns values, row after row; stacking on a new axis 0 gives [3, rows,
// columns].
mx::Array threeSections(const std::vector<std::int32_t>& flat, std::int64_t rows, std::int64_t columns) {
    const mx::Array section(flat, mx::Shape{rows, columns});
    return mx::stack({section, section, section}, 0);
}

}  // namespace

Qwen4ExpBatchPaddingLayout qwen4ExpComputeBatchPaddingLayout(const std::vector<std::int64_t>& tokenCounts) {
    // Must precede max_element, whose result on an empty range can't be dereferenced.
    if (tokenCounts.empty()) throw Qwen4ExpBatchPaddingError();
    for (const std::int64_t count : tokenCounts) qwen4ExpRequire(count >= 1, "Every row of a batch needs at least one token.");
    Qwen4ExpBatchPaddingLayout layout;
    layout.maxLength = *std::max_element(tokenCounts.begin(), tokenCounts.end());
    // Counts 3, 5 and 2 give a maxLength of 5 and paddings 2, 0 and 3; the longest row gets 0.
    for (const std::int64_t count : tokenCounts) layout.leftPadding.push_back(layout.maxLength - count);
    return layout;
}

Qwen4ExpTokenRows qwen4ExpLeftPadTokenIDs(const Qwen4ExpTokenRows& rows, const Qwen4ExpBatchPaddingLayout& layout, std::int32_t padTokenID) {
    qwen4ExpRequire(static_cast<std::int64_t>(rows.size()) == layout.batchSize(), "A padded batch needs one row per row of its layout.");
    Qwen4ExpTokenRows padded;
    padded.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t padding = layout.leftPadding[i];
        // Rejects a layout computed from other rows. It also keeps a negative padding from
        // reaching the unsigned cast below, where it would become a huge size.
        qwen4ExpRequire(padding >= 0 && padding + static_cast<std::int64_t>(rows[i].size()) == layout.maxLength,
                        "Each row's padding and tokens must fill the layout's length.");
        std::vector<std::int32_t> row(static_cast<std::size_t>(padding), padTokenID);
        row.insert(row.end(), rows[i].begin(), rows[i].end());
        padded.push_back(std::move(row));
    }
    return padded;
}

Qwen4ExpTokenRows qwen4ExpLeftPaddedPositionIDs(const Qwen4ExpBatchPaddingLayout& layout, std::int64_t offset) {
    qwen4ExpRequire(layout.maxLength >= 0, "A batch layout needs a length of at least zero.");
    Qwen4ExpTokenRows positions;
    for (const std::int64_t padding : layout.leftPadding) {
        qwen4ExpRequire(padding >= 0 && padding <= layout.maxLength, "A row's padding must lie within the layout's length.");
        std::vector<std::int32_t> row;
        row.reserve(static_cast<std::size_t>(layout.maxLength));
        for (std::int64_t column = 0; column < layout.maxLength; ++column) {
            // With padding 2, maxLength 5 and offset 10 the row is 0, 0, 10, 11, 12: the offset
            // moves real tokens and leaves the padding at 0.
            row.push_back(column < padding ? 0 : narrow32(sum64(offset, column - padding)));
        }
        positions.push_back(std::move(row));
    }
    return positions;
}

std::vector<std::int32_t> qwen4ExpLeftPaddedDecodePositionIDs(const std::vector<std::int64_t>& tokenCounts, std::int64_t step) {
    qwen4ExpRequire(step >= 0, "A decode step counts from zero.");
    std::vector<std::int32_t> positions;
    positions.reserve(tokenCounts.size());
    // Padding plays no part here: a row of 3 tokens prefilled from offset 0 ends at position 2, so
    // step 0 gives 3 and step 1 gives 4.
    for (const std::int64_t count : tokenCounts) positions.push_back(narrow32(sum64(count, step)));
    return positions;
}

std::vector<std::vector<bool>> qwen4ExpBatchPaddingValidityMask(const Qwen4ExpBatchPaddingLayout& layout, std::int64_t columnOffset,
                                                                std::int64_t columnCount) {
    qwen4ExpRequire(columnCount >= 0, "A mask covers zero or more columns.");
    std::vector<std::vector<bool>> mask;
    for (const std::int64_t padding : layout.leftPadding) {
        std::vector<bool> row;
        row.reserve(static_cast<std::size_t>(columnCount));
        // Columns are counted in the padded row, padding included. With padding 2, columnOffset 1
        // and columnCount 3, columns 1, 2 and 3 give false, true, true.
        for (std::int64_t column = 0; column < columnCount; ++column) row.push_back(sum64(columnOffset, column) >= padding);
        mask.push_back(std::move(row));
    }
    return mask;
}

mx::Array qwen4ExpLeftPaddedPositionIDsArray(const Qwen4ExpBatchPaddingLayout& layout, std::int64_t offset) {
    std::vector<std::int32_t> flat;
    // Each row is maxLength long, so joining them gives the batch · maxLength values that
    // threeSections expects.
    for (const auto& row : qwen4ExpLeftPaddedPositionIDs(layout, offset)) flat.insert(flat.end(), row.begin(), row.end());
    return threeSections(flat, layout.batchSize(), layout.maxLength);
}

mx::Array qwen4ExpLeftPaddedDecodePositionIDsArray(const std::vector<std::int64_t>& tokenCounts, std::int64_t step) {
    return threeSections(qwen4ExpLeftPaddedDecodePositionIDs(tokenCounts, step), static_cast<std::int64_t>(tokenCounts.size()), 1);
}

mx::Array qwen4ExpBatchPaddingValidityMaskArray(const std::vector<std::int64_t>& leftPadding, std::int64_t columnOffset, std::int64_t columnCount) {
    qwen4ExpRequire(columnCount >= 0, "A mask covers zero or more columns.");
    // Checking both ends of the range covers each column between them, which is why the loop below
    // can cast without a check. The end is exclusive, yet it must fit 32 bits too.
    narrow32(columnOffset);
    narrow32(sum64(columnOffset, columnCount));
    std::vector<std::int32_t> columns;
    for (std::int64_t column = 0; column < columnCount; ++column) columns.push_back(static_cast<std::int32_t>(columnOffset + column));
    std::vector<std::int32_t> paddings;
    for (const std::int64_t padding : leftPadding) paddings.push_back(narrow32(padding));
    const mx::Array columnRow(columns, mx::Shape{1, columnCount});
    const mx::Array paddingColumn(paddings, mx::Shape{static_cast<std::int64_t>(paddings.size()), 1});
    // Shapes [1, columnCount] and [batch, 1] broadcast to [batch, columnCount], comparing each
    // column with each row's padding.
    return mx::greater_equal(columnRow, paddingColumn);
}

std::optional<std::int64_t> Qwen4ExpBatchReferenceCheck::firstMismatchIndex() const {
    const std::size_t shorter = std::min(expected.size(), actual.size());
    for (std::size_t i = 0; i < shorter; ++i) {
        if (expected[i] != actual[i]) return static_cast<std::int64_t>(i);
    }
    return std::nullopt;
}

std::optional<Qwen4ExpBatchReferenceCheck> qwen4ExpCheckBatchReference(std::string_view prompt, const std::vector<std::int32_t>& generated) {
    // Trimming applies to the caller's prompt alone; the reference is compared as it stands.
    if (!unicode::canonicallyEqual(unicode::trimmingWhitespace(prompt), qwen4ExpBatchReferencePrompt)) return std::nullopt;
    // With fewer than eight generated tokens `actual` is shorter than `expected`: matches() is
    // then false, even where firstMismatchIndex() finds no difference.
    const std::size_t compared = std::min<std::size_t>(generated.size(), qwen4ExpBatchReferenceTokenIDs.size());
    return Qwen4ExpBatchReferenceCheck{qwen4ExpBatchReferenceTokenIDs,
                                       std::vector<std::int32_t>(generated.begin(), generated.begin() + static_cast<std::ptrdiff_t>(compared))};
}

}  // namespace korvel::brightarc
