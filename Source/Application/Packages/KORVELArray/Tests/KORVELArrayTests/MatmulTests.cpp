/*
 * Compares matmul with a slow reference product, first on contiguous inputs and then on
 * transposed, strided and single-row views. Half precision, one-dimensional operands, empty
 * inputs, refusals and addmm are checked with tolerances, shapes or literal values. The random
 * inputs come from generators with fixed seeds.
 */
#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

// The reference: a plain triple loop over broadcast batches, in double.
std::vector<double> naiveProduct(const Array& a, const Array& b) {
    // The leading dimensions are everything but the last two, so both operands need at least two
    // dimensions. That is why the vector products further down are checked by shape alone.
    const Shape batch = broadcast_shapes(Shape(a.shape().begin(), a.shape().end() - 2), Shape(b.shape().begin(), b.shape().end() - 2));
    Shape aShape = batch;
    aShape.insert(aShape.end(), a.shape().end() - 2, a.shape().end());
    Shape bShape = batch;
    bShape.insert(bShape.end(), b.shape().end() - 2, b.shape().end());
    // Once both operands are expanded to the full batch, their flat values are in row-major order,
    // and one batch counter p can index both.
    const auto x = broadcast_to(a, aShape).toVector<double>();
    const auto y = broadcast_to(b, bShape).toVector<double>();
    const std::int64_t m = a.shape(-2);
    const std::int64_t k = a.shape(-1);
    const std::int64_t n = b.shape(-1);
    const std::int64_t batches = elementCount(batch);
    // For {2, 1, 5, 12} and {3, 12, 7} the batch is {2, 3}, so there are 6 products and 6 × 5 × 7
    // = 210 output values.
    std::vector<double> out(static_cast<std::size_t>(batches * m * n), 0.0);
    for (std::int64_t p = 0; p < batches; ++p) {
        for (std::int64_t i = 0; i < m; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                double total = 0;
                // Row i of batch p in x starts at (p * m + i) * k, while y is walked down column
                // j, n values apart.
                for (std::int64_t l = 0; l < k; ++l) total += x[static_cast<std::size_t>((p * m + i) * k + l)] * y[static_cast<std::size_t>((p * k + l) * n + j)];
                out[static_cast<std::size_t>((p * m + i) * n + j)] = total;
            }
        }
    }
    return out;
}

TEST(MatmulTest, MatchesANaiveLoopOnRandomShapes) {
    std::mt19937 generator(42);
    struct Case { Shape a; Shape b; };
    const Case cases[] = {
        {{1, 1}, {1, 1}},
        {{7, 13}, {13, 9}},
        {{3, 17, 33}, {33, 5}},             // batch folded into rows
        {{2, 1, 5, 12}, {3, 12, 7}},        // broadcast batches
        {{4, 1, 8}, {1, 8, 31}},
        {{65, 129}, {129, 67}},
    };
    for (const auto& c : cases) {
        const Array a = test::randomArray(c.a, generator);
        const Array b = test::randomArray(c.b, generator);
        test::expectValues(matmul(a, b), naiveProduct(a, b), 1e-5);
    }
}

TEST(MatmulTest, TransposedAndStridedViewsNeedNoCopyToBeRight) {
    std::mt19937 generator(9);
    const Array weight = test::randomArray({11, 6}, generator);       // [out, in], as a linear layer keeps it
    const Array x = test::randomArray({2, 3, 6}, generator);
    // matmul gets the view itself, while the reference gets a contiguous copy of it. A mistake in
    // reading strides therefore shows up as a difference.
    test::expectValues(matmul(x, transpose(weight)), naiveProduct(x, copy(transpose(weight))), 1e-5);
    const Array wide = test::randomArray({6, 20}, generator);
    // Taking every second column gives shape {6, 10} with neighbouring row elements two apart in
    // memory.
    const Array every2nd = slice(wide, {0, 0}, {6, 20}, {1, 2});     // no BLAS layout: copied
    test::expectValues(matmul(x, every2nd), naiveProduct(x, copy(every2nd)), 1e-5);
    const Array xT = transpose(test::randomArray({6, 4}, generator));
    test::expectValues(matmul(xT, wide), naiveProduct(copy(xT), wide), 1e-5);
    // One row at a time (a decode step) takes the matrix-vector path, for both weight layouts.
    const Array row = test::randomArray({1, 6}, generator);
    test::expectValues(matmul(row, transpose(weight)), naiveProduct(row, copy(transpose(weight))), 1e-5);
    test::expectValues(matmul(row, every2nd), naiveProduct(row, copy(every2nd)), 1e-5);
    test::expectValues(matmul(row, wide), naiveProduct(row, wide), 1e-5);
    // Row 1 of the transposed {6, 3} array is column 1 of the original, so the vector's six
    // elements lie three apart. This covers a strided vector on the left, where the rows above
    // were contiguous.
    const Array strideRow = slice(transpose(test::randomArray({6, 3}, generator)), {1, 0}, {2, 6});
    test::expectValues(matmul(strideRow, wide), naiveProduct(copy(strideRow), wide), 1e-5);
}

TEST(MatmulTest, HalfPrecisionVectorsAndErrors) {
    std::mt19937 generator(1);
    const Array a = test::randomArray({5, 40}, generator, bfloat16);
    const Array w = test::randomArray({30, 40}, generator, bfloat16);
    const Array product = matmul(a, transpose(w));
    EXPECT_EQ(product.dtype(), bfloat16);
    // Inputs are exact in float32; only the output's rounding to bfloat16 differs.
    const auto expected = naiveProduct(astype(a, float32), astype(transpose(w), float32));
    const auto actual = product.toVector<double>();
    // bfloat16 has 8 significant bits, so neighbouring values differ by at most 1/128 of their
    // size. The added 1e-6 keeps the bound above zero when the expected product is close to 0.
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], std::abs(expected[i]) / 128 + 1e-6);
    EXPECT_EQ(matmul(astype(a, float16), astype(transpose(w), float16)).dtype(), float16);
    const Array step = slice(a, {2, 0}, {3, 40});
    const auto stepExpected = naiveProduct(astype(step, float32), astype(transpose(w), float32));
    const auto stepActual = matmul(step, transpose(w)).toVector<double>();
    for (std::size_t i = 0; i < stepActual.size(); ++i) EXPECT_NEAR(stepActual[i], stepExpected[i], std::abs(stepExpected[i]) / 128 + 1e-6);

    const Array v = test::randomArray({40}, generator);
    // A one-dimensional operand acts as a column on the right and as a row on the left, and the
    // dimension this adds is dropped again: {5, 40} with {40} gives {5}, {40} with {40, 30} gives
    // {30}, and two vectors give a scalar.
    EXPECT_EQ(matmul(astype(a, float32), v).shape(), (Shape{5}));
    EXPECT_EQ(matmul(v, astype(transpose(w), float32)).shape(), (Shape{30}));
    EXPECT_EQ(matmul(v, v).shape(), (Shape{}));
    // Without the transpose the inner sizes are 40 and 30, which do not match.
    EXPECT_THROW(matmul(a, w), ArrayError);
    EXPECT_THROW(matmul(Array(std::vector<std::int32_t>{1}, {1, 1}), Array(std::vector<std::int32_t>{1}, {1, 1})), ArrayError);
    // With an inner size of 0 each output is a sum over no terms, so the result is six zeros and
    // not an empty array.
    test::expectValues(matmul(zeros({2, 0}), zeros({0, 3})), {0, 0, 0, 0, 0, 0});
    // Each product entry is 1 + 1 + 1 = 3, and the first argument is added to it: 3 + 1 = 4 and 3
    // + 2 = 5.
    test::expectValues(addmm(Array({1.0f, 2.0f}), ones({1, 3}), ones({3, 2})), {4, 5});
}

}  // namespace
}  // namespace korvel::mx
