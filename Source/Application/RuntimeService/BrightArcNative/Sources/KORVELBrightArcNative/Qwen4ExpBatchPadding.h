#pragma once

// The arithmetic of a left-padded batch: rows of different prompt lengths padded on the left to
// the longest, so that their newest tokens line up in the last column; their positions for the
// prefill and each decode step, plain and shaped for the three-axis rotary positions; and the
// mask of real columns. Pure functions. Values are 32-bit token and position identifiers; the
// callers keep them in range (a broken precondition throws mx::ArrayError).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

struct Qwen4ExpBatchPaddingLayout {
    std::int64_t maxLength = 0;
    std::vector<std::int64_t> leftPadding;  // per row, each ≤ maxLength

    std::int64_t batchSize() const { return static_cast<std::int64_t>(leftPadding.size()); }
    friend bool operator==(const Qwen4ExpBatchPaddingLayout&, const Qwen4ExpBatchPaddingLayout&) = default;
};

class Qwen4ExpBatchPaddingError final : public Error {
public:
    enum class Case { emptyBatch };

    std::string description() const override { return "Le lot ne contient aucune séquence."; }
    Case kind() const { return Case::emptyBatch; }
};

using Qwen4ExpTokenRows = std::vector<std::vector<std::int32_t>>;

// Throws Qwen4ExpBatchPaddingError for no rows; every length must be at least 1.
Qwen4ExpBatchPaddingLayout qwen4ExpComputeBatchPaddingLayout(const std::vector<std::int64_t>& tokenCounts);
// Each row behind its padding of `padTokenID`, every row maxLength long.
Qwen4ExpTokenRows qwen4ExpLeftPadTokenIDs(const Qwen4ExpTokenRows& rows, const Qwen4ExpBatchPaddingLayout& layout, std::int32_t padTokenID);
// Prefill positions: 0 under the padding, then offset, offset + 1, … from each row's first token.
Qwen4ExpTokenRows qwen4ExpLeftPaddedPositionIDs(const Qwen4ExpBatchPaddingLayout& layout, std::int64_t offset);
// A decode step's position per row: its own length plus the tokens generated so far.
std::vector<std::int32_t> qwen4ExpLeftPaddedDecodePositionIDs(const std::vector<std::int64_t>& tokenCounts, std::int64_t step);
// Columns columnOffset … columnOffset + columnCount − 1 of each row: true where they are past
// the row's padding.
std::vector<std::vector<bool>> qwen4ExpBatchPaddingValidityMask(const Qwen4ExpBatchPaddingLayout& layout, std::int64_t columnOffset,
                                                                std::int64_t columnCount);

// int32 [3, batch, maxLength]: the prefill positions, three equal sections.
mx::Array qwen4ExpLeftPaddedPositionIDsArray(const Qwen4ExpBatchPaddingLayout& layout, std::int64_t offset);
// int32 [3, batch, 1].
mx::Array qwen4ExpLeftPaddedDecodePositionIDsArray(const std::vector<std::int64_t>& tokenCounts, std::int64_t step);
// bool [batch, columnCount].
mx::Array qwen4ExpBatchPaddingValidityMaskArray(const std::vector<std::int64_t>& leftPadding, std::int64_t columnOffset, std::int64_t columnCount);

// The self-check of batched generation: a fixed prompt must start with fixed tokens.
struct Qwen4ExpBatchReferenceCheck {
    std::vector<std::int32_t> expected;
    std::vector<std::int32_t> actual;

    bool matches() const { return expected == actual; }
    // The first index below the shorter length where the lists differ; none when one is a prefix
    // of the other.
    std::optional<std::int64_t> firstMismatchIndex() const;

    friend bool operator==(const Qwen4ExpBatchReferenceCheck&, const Qwen4ExpBatchReferenceCheck&) = default;
};

inline constexpr std::string_view qwen4ExpBatchReferencePrompt =
    "Explique en français qui est le président de la Chine et quel est son rôle.";
inline const std::vector<std::int32_t> qwen4ExpBatchReferenceTokenIDs{2229, 85648, 401, 1147, 183085, 1725, 41016, 90171};

// A check of the first eight generated tokens when the trimmed prompt is the reference prompt
// (canonically equivalent: composed and decomposed accents compare equal); otherwise none.
std::optional<Qwen4ExpBatchReferenceCheck> qwen4ExpCheckBatchReference(std::string_view prompt, const std::vector<std::int32_t>& generated);

}  // namespace korvel::brightarc
