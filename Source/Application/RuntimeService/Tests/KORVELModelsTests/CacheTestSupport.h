#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/RotatingKVCache.h"

namespace korvel::models::test {

// Caches of the same kinds as `caches` (simple or rotating, same window) that store float32.
inline KVCacheList float32Caches(const KVCacheList& caches) {
    KVCacheList twins;
    for (const auto& cache : caches) {
        if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(cache.get())) {
            twins.push_back(std::make_shared<RotatingKVCache>(*rotating->maxSize(), mx::float32));
        } else if (dynamic_cast<const KVCacheSimple*>(cache.get()) != nullptr) {
            twins.push_back(std::make_shared<KVCacheSimple>(mx::float32));
        } else {
            throw std::logic_error("float32Caches takes simple and rotating key/value caches only");
        }
    }
    return twins;
}

// Feeds `tokens` one at a time through `sixteenBit` (the model's own caches) and through float32
// twins of them: each step's logits agree within `tolerance` of that step's largest |logit| of
// the float32 run, and the 16-bit caches hold `storage`.
template <typename Step>
void expectSixteenBitCachesFollowFloat32(const KVCacheList& sixteenBit, const std::vector<std::int32_t>& tokens, mx::Dtype storage,
                                         double tolerance, const Step& step) {
    const KVCacheList wide = float32Caches(sixteenBit);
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
