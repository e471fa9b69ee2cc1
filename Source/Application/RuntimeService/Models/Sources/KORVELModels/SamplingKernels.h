#pragma once

#include <cstdint>

// Passes over one row of logits for the sampler, vectorised for AVX2 + FMA where the CPU has it
// (chosen by feature bits) and plain x86-64 otherwise. Internal to the sampler.
namespace korvel::models::kernels {

struct RowMaximum {
    float value;  // the largest non-NaN value (−∞ when there is none)
    bool sawNaN;
};
RowMaximum rowMaximum(const float* x, std::int64_t count);

// out[b] = the largest of x over [b · block, (b + 1) · block), the last block the rest; −∞ for a
// block of −∞ only. `block` is a positive multiple of 8; x holds no NaN.
void blockMaxima(const float* x, std::int64_t block, float* out, std::int64_t count);

// out[i] = x[i] − shift.
void subtract(const float* x, float shift, float* out, std::int64_t count);
// out[i] = (x[i] − shift) / divisor.
void subtractAndDivide(const float* x, float shift, float divisor, float* out, std::int64_t count);

// Σ x, in float lanes gathered into double per block.
double rowSum(const float* x, std::int64_t count);

// Writes the positions i with x[i] ≥ threshold, in order, to `out` and returns how many. `out`
// must have room for count entries.
std::int64_t positionsAtLeast(const float* x, float threshold, std::int32_t* out, std::int64_t count);

// A set of tokens ranked by weight, heavier first and equal weights by lower id first, cut after
// one of them: every weight above `weight`, and of those equal to it the ids up to `lastTied`.
// With `lastTied` the largest int32 it keeps every weight of at least `weight`.
struct RankCut {
    float weight;
    std::int32_t lastTied;
};

// Writes the positions i with low ≤ x[i] < high whose weight[i] `cut` keeps, in order, to `out`
// and returns how many. `x` and `weight` may be the same row; `out` must have room for count
// entries.
std::int64_t positionsInRangeKept(const float* x, float low, float high, const float* weight, RankCut cut, std::int32_t* out,
                                  std::int64_t count);

// sums[b] = Σ x[i] over the positions i of block b (entries [b · block, (b + 1) · block), the last
// block the rest) whose weight[i] `cut` keeps, added up in double. `block` is a positive multiple
// of 8; `x` and `weight` may be the same row.
void keptBlockSums(const float* x, const float* weight, RankCut cut, std::int64_t block, double* sums, std::int64_t count);

}  // namespace korvel::models::kernels
