/*
 * Reads an array back as doubles to compare it element by element with expected numbers, and fills
 * arrays with uniform noise from a generator the caller seeds, so a failing case can be repeated.
 */
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"

namespace korvel::mx::test {

inline void expectValues(const Array& array, const std::vector<double>& expected, double tolerance = 0) {
    const std::vector<double> actual = array.toVector<double>();
    ASSERT_EQ(actual.size(), expected.size()) << shapeText(array.shape());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // NaN differs even from itself and infinity minus infinity is NaN, so neither could pass
        // EXPECT_NEAR.
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << "at " << i;
        } else if (std::isinf(expected[i])) {
            EXPECT_EQ(actual[i], expected[i]) << "at " << i;
        } else {
            EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
        }
    }
}

inline Array randomArray(const Shape& shape, std::mt19937& generator, Dtype dtype = Dtype::float32) {
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(elementCount(shape)));
    for (auto& value : values) value = distribution(generator);
    // Values are drawn in float32 and converted last, so the dtype does not change how far the
    // generator advances.
    return astype(Array(values, shape), dtype);
}

}  // namespace korvel::mx::test
