/*
 * Holds the shared array helpers of the model tests: bitwise comparison, random inputs and a
 * closeness check whose bound scales with the largest expected value.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"

namespace korvel::models::test {

// The same dtype, shape and bytes (so -0 differs from 0, and a NaN equals itself).
inline bool sameBits(const mx::Array& a, const mx::Array& b) {
    if (a.dtype() != b.dtype() || a.shape() != b.shape()) return false;
    // Packs both arrays first, because `memcmp` reads one unbroken run of bytes and a slice or a
    // swapped-axes view need not be one.
    const mx::Array x = mx::contiguous(a), y = mx::contiguous(b);
    return std::memcmp(x.raw_data(), y.raw_data(), x.nbytes()) == 0;
}

inline mx::Array randomArray(const mx::Shape& shape, std::mt19937& generator, mx::Dtype dtype = mx::float32) {
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (auto& value : values) value = distribution(generator);
    return mx::astype(mx::Array(values, shape), dtype);
}

// |actual − expected| ≤ tolerance · max |expected| everywhere.
inline void expectClose(const mx::Array& actual, const std::vector<double>& expected, double tolerance) {
    const std::vector<double> values = actual.toVector<double>();
    ASSERT_EQ(values.size(), expected.size()) << mx::shapeText(actual.shape());
    double largest = 0;
    for (const double value : expected) largest = std::max(largest, std::abs(value));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The floor of 1e-6 keeps the bound above zero when every expected value is 0. A failed
        // ASSERT returns from this helper only, so the calling test runs on.
        ASSERT_NEAR(values[i], expected[i], tolerance * std::max(largest, 1e-6)) << "at " << i;
    }
}

}  // namespace korvel::models::test
