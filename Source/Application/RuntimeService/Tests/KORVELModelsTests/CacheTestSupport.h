#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/Kernels/TilePath.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/RotatingKVCache.h"

namespace korvel::models::test {

// Fresh caches of the same kinds as `caches` (simple, rotating with the same window, Mamba) whose
// key/value caches store `storage` (none: the dtype of the keys they are given).
inline KVCacheList cachesStoring(const KVCacheList& caches, std::optional<mx::Dtype> storage) {
    KVCacheList twins;
    for (const auto& cache : caches) {
        if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(cache.get())) {
            twins.push_back(std::make_shared<RotatingKVCache>(*rotating->maxSize(), storage));
        } else if (dynamic_cast<const KVCacheSimple*>(cache.get()) != nullptr) {
            twins.push_back(std::make_shared<KVCacheSimple>(storage));
        } else if (dynamic_cast<const MambaCache*>(cache.get()) != nullptr) {
            twins.push_back(std::make_shared<MambaCache>());
        } else {
            throw std::logic_error("cachesStoring takes simple, rotating and Mamba caches only");
        }
    }
    return twins;
}

// While alive, the packed prefill products take the int16 path: the networks' reference tests
// hold its tolerances, set by float rounding, far below what a wrong position, mask or cache row
// does. The int8 path's rounding is tested against its own bound beside them.
struct Int16PathOnly {
    Int16PathOnly() { mx::kernels::quantized::forceTilePath(mx::kernels::quantized::TilePath::int16); }
    ~Int16PathOnly() { mx::kernels::quantized::forceTilePath(std::nullopt); }
    Int16PathOnly(const Int16PathOnly&) = delete;
    Int16PathOnly& operator=(const Int16PathOnly&) = delete;
};

// Products take the fastest path this CPU has, whatever KORVEL_ARRAY_INT16_ONLY says.
struct FastestPathOnly {
    FastestPathOnly() { mx::kernels::quantized::forceTilePath(mx::kernels::quantized::fastestTilePath()); }
    ~FastestPathOnly() { mx::kernels::quantized::forceTilePath(std::nullopt); }
    FastestPathOnly(const FastestPathOnly&) = delete;
    FastestPathOnly& operator=(const FastestPathOnly&) = delete;
};

// The bound of logits on the int8 path against a reference in double, relative to the row's
// largest |logit|. 8-bit codes per block of 32 move each input by at most 1/254 of its block's
// largest |x|; for normal activations (the largest of 32 about 2.5 rms) a product then errs by
// about 2.5 / (127 · √12) ≈ 0.6 % of its rms, and the head adds its own error to the error
// carried through the layers: 2 % of the largest logit.
inline constexpr double int8LogitTolerance = 2e-2;

// Feeds `tokens` one at a time through `sixteenBit` (the model's own caches) and through float32
// twins of them: each step's logits agree within `tolerance` of that step's largest |logit| of
// the float32 run, and the 16-bit caches hold `storage`.
template <typename Step>
void expectSixteenBitCachesFollowFloat32(const KVCacheList& sixteenBit, const std::vector<std::int32_t>& tokens, mx::Dtype storage,
                                         double tolerance, const Step& step) {
    const KVCacheList wide = cachesStoring(sixteenBit, mx::float32);
    double worst = 0;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const std::vector<double> narrow = step(tokens[t], sixteenBit).template toVector<double>();
        const std::vector<double> reference = step(tokens[t], wide).template toVector<double>();
        ASSERT_EQ(narrow.size(), reference.size());
        double largest = 0, difference = 0;
        for (std::size_t j = 0; j < reference.size(); ++j) {
            largest = std::max(largest, std::abs(reference[j]));
            difference = std::max(difference, std::abs(narrow[j] - reference[j]));
        }
        ASSERT_LE(difference, tolerance * largest) << "step " << t;
        worst = std::max(worst, difference / largest);
    }
    for (const auto& cache : sixteenBit) {
        const std::vector<mx::Array> state = cache->state();
        ASSERT_EQ(state.size(), 2u);
        EXPECT_EQ(state[0].dtype(), storage);
        EXPECT_EQ(state[1].dtype(), storage);
    }
    // The two runs must differ at all, or the float32 twins stored 16-bit values too.
    EXPECT_GT(worst, 0.0);
}

}  // namespace korvel::models::test
