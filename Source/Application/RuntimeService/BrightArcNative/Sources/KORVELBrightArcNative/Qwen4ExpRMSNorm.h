#pragma once

// RMS normalisation whose scale is stored as an offset from one (the applied scale is
// 1 + "weight"), optionally per group of channels so that each hyper-connection stream is
// normalised on its own. Computes in float32 and returns the input's dtype. Used by one forward
// pass at a time; `precomputeEffectiveWeight` belongs to the same owner after loading.

#include <cstdint>
#include <mutex>
#include <optional>

#include "KORVELArray/Module.h"

namespace korvel::brightarc {

class Qwen4ExpRMSNorm final : public mx::Module {
public:
    // "weight" starts as float32 zeros [dimensions]. A group size must be non-zero and divide
    // `dimensions` (otherwise mx::ArrayError); none means the whole last axis.
    Qwen4ExpRMSNorm(std::int64_t dimensions, std::optional<std::int64_t> groupSize, float eps);

    // x [..., dimensions] → the same shape and dtype. Throws mx::ArrayError for another width.
    mx::Array operator()(const mx::Array& x) const;

    // Stores 1 + weight, rounded to the weight's dtype, for the fused path. Later calls do
    // nothing, and a later change of "weight" does not reach it: call it after loading.
    void precomputeEffectiveWeight();

    // The scale the norm applies, float32 [dimensions]: the effective weight when precomputed,
    // else 1 + weight. Worked out once per weight (a decode step's row loops ask on every call)
    // and again after "weight" or the effective weight is replaced.
    mx::Array appliedWeight() const;

    float eps() const { return eps_; }
    std::optional<std::int64_t> groupSize() const { return groupSize_; }
    std::int64_t dimensions() const { return dimensions_; }
    const std::optional<mx::Array>& effectiveWeight() const { return effectiveWeight_; }

private:
    std::int64_t dimensions_;
    std::optional<std::int64_t> groupSize_;
    float eps_;
    std::optional<mx::Array> effectiveWeight_;
    // `appliedWeight` and the array it came from (held, so that its buffer cannot be reused by
    // another array that would then look the same).
    mutable std::mutex appliedMutex_;
    mutable mx::Array applied_;
    mutable mx::Array appliedSource_;
};

}  // namespace korvel::brightarc
