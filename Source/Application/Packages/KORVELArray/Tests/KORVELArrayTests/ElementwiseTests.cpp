/*
 * Checks the elementwise operations on small literal arrays: result types, integer wraparound and
 * division, math functions, comparisons, bit operations and selection. Expected values are written
 * out or computed in double with the standard library. The last test instead runs the same
 * expression over strided views and over contiguous copies and requires identical results, since
 * memory layout must not affect arithmetic.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

TEST(ElementwiseTest, ScalarsDoNotPromoteTheArrayType) {
    const Array half = astype(Array({1.0f, 2.0f}), bfloat16);
    EXPECT_EQ(add(half, 2.5).dtype(), bfloat16);
    EXPECT_EQ((half * 3).dtype(), bfloat16);
    EXPECT_EQ(divide(half, 2).dtype(), bfloat16);
    // 250 + 10 = 260, which leaves 4 modulo 256.
    EXPECT_EQ(add(Array(std::vector<std::uint8_t>{250}, {1}), 10).toVector<int>(), (std::vector<int>{4}));  // wraps in uint8
    // A scalar does change the type when the array's kind cannot represent it: a fraction lifts
    // int32 to float32, and an integer lifts bool to int32.
    EXPECT_EQ(add(Array(std::vector<std::int32_t>{1}, {1}), 0.5).dtype(), float32);
    EXPECT_EQ(add(Array(std::vector<bool>{true}, {1}), 1).dtype(), int32);
    EXPECT_EQ(maximum(Array(std::vector<std::int64_t>{-3, 9}, {2}), 0).toVector<std::int64_t>(), (std::vector<std::int64_t>{0, 9}));
    EXPECT_EQ((2.0 - half).toVector<float>(), (std::vector<float>{1.0f, 0.0f}));
    // Arrays do promote each other.
    EXPECT_EQ(add(half, Array({1.0f})).dtype(), float32);
}

TEST(ElementwiseTest, Int64ArithmeticWrapsWithoutUndefinedBehaviour) {
    const Array big(std::vector<std::int64_t>{0x7FFFFFFFFFFFFFFF, INT64_MIN, INT64_MIN}, {3});
    const Array factor(std::vector<std::int64_t>{3, -1, 2}, {3});
    // Products are taken modulo 2^64: (2^63 - 1) * 3 leaves 2^63 - 3, INT64_MIN * -1 comes back to
    // INT64_MIN, and INT64_MIN * 2 leaves 0.
    const auto product = multiply(big, factor).toVector<std::int64_t>();
    EXPECT_EQ(static_cast<std::uint64_t>(product[0]), 0x7FFFFFFFFFFFFFFDull);
    EXPECT_EQ(product[1], INT64_MIN);
    EXPECT_EQ(product[2], 0);
    EXPECT_EQ(add(big, 1).toVector<std::int64_t>()[0], INT64_MIN);
    EXPECT_EQ(negative(big).toVector<std::int64_t>()[1], INT64_MIN);
    EXPECT_EQ(abs(big).toVector<std::int64_t>()[1], INT64_MIN);
    // The true quotient, 2^63, does not fit in int64. C++ leaves this division undefined and x86
    // traps on it, so the result relies on the operation handling a divisor of -1 itself.
    EXPECT_EQ(floor_divide(big, -1).toVector<std::int64_t>()[1], INT64_MIN);
    // 3^41 is beyond even 2^64. Unsigned multiplication wraps by definition, which makes this loop
    // a valid reference for the signed power.
    std::uint64_t threeTo41 = 1;
    for (int i = 0; i < 41; ++i) threeTo41 *= 3;
    EXPECT_EQ(power(Array(std::vector<std::int64_t>{3}, {1}), 41).item<std::int64_t>(), static_cast<std::int64_t>(threeTo41));
}

TEST(ElementwiseTest, RemainderAndFloorDivisionAreFloored) {
    struct Case { std::int64_t a; std::int64_t b; std::int64_t remainder; std::int64_t quotient; };
    // The quotient rounds towards minus infinity and a non-zero remainder takes the divisor's
    // sign: -7 / 5 is -1.4, floored to -2, and -7 - (-2 * 5) = 3. C++ itself truncates and would
    // give -1 and -2.
    const Case cases[] = {
        {-7, 5, 3, -2}, {7, -5, -3, -2}, {-7, -5, -2, 1}, {7, 5, 2, 1}, {-10, 5, 0, -2},
        {5, 0, 0, 0},  // division by zero is defined as 0 here
        {INT64_MIN, -1, 0, INT64_MIN},
    };
    for (const auto& c : cases) {
        const Array a(std::vector<std::int64_t>{c.a}, {1});
        const Array b(std::vector<std::int64_t>{c.b}, {1});
        EXPECT_EQ(remainder(a, b).item<std::int64_t>(), c.remainder) << c.a << " mod " << c.b;
        EXPECT_EQ(floor_divide(a, b).item<std::int64_t>(), c.quotient) << c.a << " // " << c.b;
    }
    // Floats follow the same rule: -7.5 / 2 floors to -4, leaving -7.5 + 8 = 0.5.
    test::expectValues(remainder(Array({-7.5f, 7.5f}), Array({2.0f, -2.0f})), {0.5, -0.5});
    test::expectValues(floor_divide(Array({-7.5f}), 2), {-4});
}

TEST(ElementwiseTest, MathFunctionsMatchTheStandardLibrary) {
    const std::vector<float> inputs = {-3.0f, -0.5f, 0.0f, 0.25f, 2.0f};
    const Array x(inputs, {5});
    // The member's type picks the overload taking one Array for names such as exp and abs, which
    // the standard library also has; captureless lambdas convert to the second pointer.
    struct Case { Array (*op)(const Array&); double (*reference)(double); };
    const Case cases[] = {
        {exp, [](double v) { return std::exp(v); }},
        {tanh, [](double v) { return std::tanh(v); }},
        {sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
        {silu, [](double v) { return v / (1 + std::exp(-v)); }},
        {erf, [](double v) { return std::erf(v); }},
        {cos, [](double v) { return std::cos(v); }},
        {sin, [](double v) { return std::sin(v); }},
        {square, [](double v) { return v * v; }},
        {abs, [](double v) { return std::fabs(v); }},
        {sign, [](double v) { return static_cast<double>((v > 0) - (v < 0)); }},
        {expm1, [](double v) { return std::expm1(v); }},
    };
    for (const auto& c : cases) {
        std::vector<double> expected;
        // The reference runs in double, so the tolerance below has to cover only the float32 side.
        for (float v : inputs) expected.push_back(c.reference(v));
        test::expectValues(c.op(x), expected, 1e-6);
    }
    test::expectValues(rsqrt(Array({4.0f, 0.25f})), {0.5, 2.0}, 1e-7);
    test::expectValues(log(Array({1.0f, 0.0f, -1.0f})), {0.0, -INFINITY, NAN});
    // Ties go to the even neighbour, so 0.5 gives 0 while 1.5 and 2.5 both give 2.
    test::expectValues(round(Array({0.5f, 1.5f, 2.5f, -0.5f})), {0.0, 2.0, 2.0, -0.0});
    EXPECT_EQ(sqrt(Array(std::vector<std::int32_t>{4}, {1})).dtype(), float32);
}

TEST(ElementwiseTest, LogAddExpHandlesInfinities) {
    const Array a({0.0f, -INFINITY, INFINITY, 1000.0f, NAN});
    const Array b({0.0f, -INFINITY, 1.0f, 1000.0f, 1.0f});
    // The direct formula fails on several of these: e^1000 overflows float32 although the answer
    // is only 1000 + log 2, and the usual rewriting by the difference of the operands meets -∞ -
    // -∞, which is NaN.
    test::expectValues(logaddexp(a, b), {std::log(2.0), -INFINITY, INFINITY, 1000.0 + std::log(2.0), NAN}, 1e-4);
    // Softplus as the gated delta rule uses it: logaddexp(x, 0).
    test::expectValues(logaddexp(Array({-30.0f, 30.0f}), 0), {std::log1p(std::exp(-30.0)), 30.0}, 1e-6);
}

TEST(ElementwiseTest, ComparisonsLogicAndPredicates) {
    const Array a({1.0f, NAN, 3.0f, INFINITY});
    EXPECT_EQ(greater(a, 2).toVector<bool>(), (std::vector<bool>{false, false, true, true}));
    // Comparing an array with itself singles out NaN, the one value unequal to itself.
    EXPECT_EQ(not_equal(a, a).toVector<bool>(), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(isnan(a).toVector<bool>(), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(isinf(a).toVector<bool>(), (std::vector<bool>{false, false, false, true}));
    // Integer arrays are accepted too, and their elements always count as finite.
    EXPECT_EQ(isfinite(Array(std::vector<std::int32_t>{1}, {1})).toVector<bool>(), (std::vector<bool>{true}));
    EXPECT_EQ(logical_and(greater(a, 0), less(a, 2)).toVector<bool>(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(logical_or(isnan(a), isinf(a)).toVector<bool>(), (std::vector<bool>{false, true, false, true}));
    // Mixed signed and unsigned compare in a type that holds both.
    EXPECT_TRUE(less(Array(std::vector<std::int8_t>{-1}, {1}), Array(std::vector<std::uint8_t>{200}, {1})).item<bool>());
    // NaN passes through maximum, unlike std::fmax, which would return the 2.
    test::expectValues(maximum(a, 2), {2, NAN, 3, INFINITY});
}

TEST(ElementwiseTest, BitwiseOperationsOnIntegers) {
    const Array x(std::vector<std::int64_t>{-8, 5, 1}, {3});
    // Negative numbers act as two's complement: -8 ends in 11000, and flipping its two lowest bits
    // gives 11011, which is -5.
    EXPECT_EQ(bitwise_xor(x, 3).toVector<std::int64_t>(), (std::vector<std::int64_t>{-5, 6, 2}));
    EXPECT_EQ(right_shift(x, 1).toVector<std::int64_t>(), (std::vector<std::int64_t>{-4, 2, 0}));
    // A count outside 0 to 63 gives 0 here, both for 5 << 64 and for 1 << -1. C++ leaves such
    // shifts undefined, and x86 uses only the low six bits of the count, which would return 5
    // unchanged for 64.
    EXPECT_EQ(left_shift(x, Array(std::vector<std::int64_t>{1, 64, -1}, {3})).toVector<std::int64_t>(), (std::vector<std::int64_t>{-16, 0, 0}));
    // Right shifts copy the sign bit in, so an oversized count leaves -1 for a negative value and
    // 0 for the others.
    EXPECT_EQ(right_shift(x, 70).toVector<std::int64_t>(), (std::vector<std::int64_t>{-1, 0, 0}));
    EXPECT_THROW(bitwise_and(Array({1.0f}), 1), ArrayError);
}

TEST(ElementwiseTest, WhereBroadcastsAndPromotes) {
    const Array condition(std::vector<bool>{true, false, true}, {3});
    const Array x = reshape(Array({1.0f, 2.0f}), {2, 1});
    // The condition [3] and x [2, 1] broadcast to [2, 3]: row 0 takes x = 1 where the condition
    // holds, giving 1 0 1, and row 1 gives 2 0 2.
    const Array result = where(condition, x, 0);
    EXPECT_EQ(result.shape(), (Shape{2, 3}));
    test::expectValues(result, {1, 0, 1, 2, 0, 2});
    // A float condition selects where it is non-zero, NaN included.
    test::expectValues(where(Array({0.0f, NAN, -1.0f}), 1, 2), {2, 1, 1});
}

TEST(ElementwiseTest, StridedAndBroadcastOperandsMatchContiguousOnes) {
    std::mt19937 generator(7);
    const Array a = test::randomArray({3, 4, 5, 6}, generator);
    const Array b = test::randomArray({6, 5}, generator);
    // a transposed and sliced with a negative stride, b transposed and broadcast.
    const Array aView = slice(transpose(a, {0, 2, 1, 3}), {0, 4, 0, 5}, {3, -6, 4, -7}, {1, -1, 1, -1});
    // b becomes [5, 6] and then [5, 1, 6], which repeats along the first and third axes of aView.
    const Array bView = expand_dims(transpose(b), 1);
    // The stops -6 and -7 land one before index 0 once the axis lengths 5 and 6 are added, so the
    // reversed axes keep all their elements; a stop of -1 would mean the last element.
    ASSERT_EQ(aView.shape(), (Shape{3, 5, 4, 6}));
    const Array fast = add(multiply(aView, bView), 1);
    // Copying first gives the operations contiguous operands of equal shape, and equality is
    // exact, with no tolerance.
    const Array slow = add(multiply(copy(aView), copy(broadcast_to(bView, aView.shape()))), 1);
    EXPECT_EQ(fast.toVector<float>(), slow.toVector<float>());
    // The same through bfloat16, and large enough to run on several threads.
    const Array big = test::randomArray({257, 300}, generator, bfloat16);
    const Array doubled = big + transpose(transpose(big));
    const auto values = big.toVector<float>();
    const auto result = doubled.toVector<float>();
    // Doubling changes only the exponent, so the bfloat16 sum is exact and can be compared with
    // equality.
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(result[i], bfloat16ToFloat(floatToBfloat16(2 * values[i])));
}

}  // namespace
}  // namespace korvel::mx
