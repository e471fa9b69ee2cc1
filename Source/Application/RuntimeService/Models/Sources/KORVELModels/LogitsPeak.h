#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "KORVELArray/Array.h"
#include "KORVELArray/Quantized.h"

namespace korvel::models {

// The largest logit of one row, as the greedy choice reads it: the first position holding the
// largest non-NaN value (of equal values, ±0 included, the lowest position), and whether any
// value was NaN.
struct LogitsPeak {
    std::int32_t token = -1;  // −1 for a row without a non-NaN value
    float value = -std::numeric_limits<float>::infinity();
    bool sawNaN = false;
};

// Gathers the peak of one row from pieces of it scanned on any threads, in any order; each
// position must be scanned once at most. Allocation-free and lock-free.
class LogitsPeakFinder {
public:
    // Folds in row[begin, end).
    void scan(const float* row, std::int64_t begin, std::int64_t end);
    LogitsPeak peak() const;

private:
    // The best piece's order key: the value's bits made to order like the value, then the
    // position's complement, so that the largest key is the first of the largest values.
    std::atomic<std::uint64_t> best_{0};
    std::atomic<bool> sawNaN_{false};
};

// The logits x · headᵀ of one row x [1, 1, K] of float32, as `mx::quantized_matmul` answers
// them (then, with `softcap`, as `mx::fast::softcap` limits them), with their peak found on the
// pool's threads as the product writes each range of them, so that no pass over the row follows.
// Nothing (an invalid array, `peak` untouched) when x is not one float32 row, the cap is not
// positive and finite, or the product cannot hand its ranges over; the caller then computes them
// its own way.
mx::Array headLogitsFindingPeak(const mx::Array& x, const mx::QuantizedMatrix& head, std::optional<LogitsPeak>& peak,
                                std::optional<float> softcap = std::nullopt);

}  // namespace korvel::models
