/*
 * Finds the largest value of a logits row while the row is still being computed. Each finished
 * range is reduced to one 64-bit key, and an atomic maximum over those keys replaces a lock. The
 * matrix product runs a callback on each range that soft-caps and then scans it, and the peak is
 * decoded from the winning key once the product has returned.
 */
#include "KORVELModels/LogitsPeak.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELModels/SamplingKernels.h"

namespace korvel::models {

namespace {

// Float bits that order as unsigned integers like the values do (−0 taken as +0, which it
// equals); 0 itself is no key of a value.
std::uint32_t orderedBits(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value + 0.0f);
    // Negative floats grow in magnitude with their bits, so inverting reverses them: −1.0
    // (0xBF800000) becomes 0x407FFFFF, below 1.0 at 0xBF800000.
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float valueOfOrderedBits(std::uint32_t bits) { return std::bit_cast<float>((bits & 0x80000000u) != 0 ? bits & 0x7FFFFFFFu : ~bits); }

}  // namespace

void LogitsPeakFinder::scan(const float* row, std::int64_t begin, std::int64_t end) {
    if (end <= begin) return;
    const kernels::RowMaximum maximum = kernels::rowMaximum(row + begin, end - begin);
    if (maximum.sawNaN) sawNaN_.store(true, std::memory_order_relaxed);
    const float* at = std::find(row + begin, row + end, maximum.value);
    if (at == row + end) return;  // NaN only
    // The position counts from the row's start, not the piece's, so keys of different pieces
    // compare. With equal values, position 5 gives low bits 0xFFFFFFFA and beats position 9 with
    // 0xFFFFFFF6.
    const std::uint64_t key = static_cast<std::uint64_t>(orderedBits(maximum.value)) << 32 |
                              (0xFFFFFFFFu - static_cast<std::uint32_t>(at - row));
    std::uint64_t seen = best_.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this key is stored or one at least
    // as large is there.
    while (key > seen && !best_.compare_exchange_weak(seen, key, std::memory_order_relaxed)) {
    }
}

LogitsPeak LogitsPeakFinder::peak() const {
    LogitsPeak peak;
    peak.sawNaN = sawNaN_.load(std::memory_order_relaxed);
    const std::uint64_t key = best_.load(std::memory_order_relaxed);
    // No piece held a non-NaN value, so the defaults stand, with `sawNaN` already filled in.
    if (key == 0) return peak;
    peak.token = static_cast<std::int32_t>(0xFFFFFFFFu - static_cast<std::uint32_t>(key));
    peak.value = valueOfOrderedBits(static_cast<std::uint32_t>(key >> 32));
    return peak;
}

mx::Array headLogitsFindingPeak(const mx::Array& x, const mx::QuantizedMatrix& head, std::optional<LogitsPeak>& peak,
                                std::optional<float> softcap) {
    if (!x.valid() || x.dtype() != mx::float32 || x.ndim() < 1 || x.size() != x.shape(-1) || !head.w.valid() || head.w.ndim() != 2 ||
        !head.scales.valid() || mx::promoteTypes(x.dtype(), head.scales.dtype()) != mx::float32 ||
        (softcap && !(*softcap > 0 && std::isfinite(*softcap)))) {
        return {};
    }
    mx::Shape shape = x.shape();
    shape.back() = head.w.shape(0);
    mx::Array logits = mx::Array::empty(shape, mx::float32);
    auto* values = static_cast<float*>(logits.mutable_data());
    LogitsPeakFinder finder;
    // The cap comes before the scan, so the peak's value is the capped one that the returned row
    // holds.
    const auto finish = [&](std::int64_t begin, std::int64_t end) {
        // Element by element, as the whole row's soft cap computes each value.
        if (softcap) mx::kernels::vector::softcap(values + begin, values + begin, end - begin, *softcap);
        finder.scan(values, begin, end);
    };
    if (!mx::quantized_matmul_finished(x, head, values, finish)) {
        return {};
    }
    // Read only after the product has succeeded, which leaves `peak` untouched on the failing
    // returns above.
    peak = finder.peak();
    return logits;
}

}  // namespace korvel::models
