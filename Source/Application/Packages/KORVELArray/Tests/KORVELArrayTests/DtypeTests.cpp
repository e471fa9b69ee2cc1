/*
 * Pins down how element types convert: rounding to the two 16-bit float formats, the promotion
 * table, reinterpreting a buffer under another dtype, and value conversion with astype. The scalar
 * conversions are checked against literal values and bit patterns chosen at rounding boundaries.
 * The array tests build from typed vectors and read back through toVector or item.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

TEST(HalfFloatTest, Bfloat16RoundsToNearestEven) {
    struct Case { float input; float expected; };
    // bfloat16 keeps 7 fraction bits, so its step just above 1 is 1/128. 1.00390625 is 1 + 1/256,
    // midway between 1 and 1 + 1/128, and goes to the even 1; 1.01171875 is 1 + 3/256 and goes up
    // to 1 + 2/128 = 1.015625.
    const Case cases[] = {
        {1.00390625f, 1.0f},         // exactly halfway, even neighbour below
        {1.01171875f, 1.015625f},    // exactly halfway, even neighbour above
        {1.0078125f, 1.0078125f},    // representable
        {1.005f, 1.0078125f},        // above halfway
        {-1.00390625f, -1.0f},
        {std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()},  // rounds past the largest finite
        {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bfloat16ToFloat(floatToBfloat16(c.input)), c.expected) << c.input;
    }
    // NaN equals nothing, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::numeric_limits<float>::quiet_NaN()))));
    // A NaN whose payload sits only in the dropped bits must not turn into infinity.
    EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::bit_cast<float>(0x7F800001u)))));
}

TEST(HalfFloatTest, Float16RoundsToNearestEvenIncludingSubnormals) {
    struct Case { float input; std::uint16_t expected; };
    // float16 keeps 10 fraction bits: the step above 1 is 2^-10, so 1 + 2^-11 is a tie. Below
    // 2^-14 the step stays at 2^-24, which makes 2^-25 a tie between zero and the smallest
    // subnormal. At the top, 65520 is midway between 65504 and 65536.
    const Case cases[] = {
        {1.0f, 0x3C00},
        {1.0f + 0x1.0p-11f, 0x3C00},          // halfway → even
        {1.0f + 3 * 0x1.0p-11f, 0x3C02},      // halfway → even (up)
        {65504.0f, 0x7BFF},                   // largest finite
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},                   // halfway to the next power: infinity
        {0x1.0p-14f, 0x0400},                 // smallest normal
        {0x1.0p-24f, 0x0001},                 // smallest subnormal
        {0x1.0p-25f, 0x0000},                 // halfway to zero → even (zero)
        {0x1.8p-25f, 0x0001},
        {3 * 0x1.0p-25f, 0x0002},             // 1.5 units → 2 (even)
        {-2.0f, 0xC000},
        {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floatToFloat16(c.input), c.expected) << c.input;
    }
    // 0x7C00 is infinity, so the loop runs from zero through the subnormals to the largest finite
    // value, 0x7BFF, with the sign bit clear.
    for (std::uint32_t bits = 0; bits < 0x7C00; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        ASSERT_EQ(floatToFloat16(float16ToFloat(half)), half) << bits;  // every finite value round-trips
    }
    EXPECT_TRUE(std::isnan(float16ToFloat(floatToFloat16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(DtypeTest, PromotionFollowsTheLibraryTable) {
    struct Case { Dtype a; Dtype b; Dtype expected; };
    // Mixed signedness moves to a wider signed type that holds both, as uint8 with int8 gives
    // int16; uint64 with int64 has none and falls to float32. An integer paired with a float takes
    // the float's type however narrow, and the two 16-bit floats meet in float32 because neither
    // holds the other.
    const Case cases[] = {
        {bool_, int8, int8},          {uint8, int8, int16},        {uint16, int16, int32},
        {uint32, int32, int64},       {uint64, int64, float32},    {uint8, int32, int32},
        {float16, bfloat16, float32}, {bfloat16, float32, float32}, {int64, bfloat16, bfloat16},
        {float64, float16, float64},  {uint64, uint8, uint64},     {int8, int64, int64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(promoteTypes(c.a, c.b), c.expected) << dtypeName(c.a) << " " << dtypeName(c.b);
        // Swapped operands must give the same type.
        EXPECT_EQ(promoteTypes(c.b, c.a), c.expected) << dtypeName(c.b) << " " << dtypeName(c.a);
    }
}

TEST(DtypeTest, ViewReinterpretsBitsWithoutConversion) {
    // A bfloat16 is the upper half of a float32: 0x3F80 stands for 0x3F800000, which is 1.0.
    const Array bits(std::vector<std::uint16_t>{0x3F80, 0xC000, 0x3FC0}, {3});
    const Array asBfloat = view(bits, bfloat16);
    EXPECT_EQ(asBfloat.dtype(), bfloat16);
    EXPECT_TRUE(asBfloat.sharesBufferWith(bits));
    test::expectValues(asBfloat, {1.0, -2.0, 1.5});

    // A width change rescales the last axis: four bytes become one float32.
    const Array bytes(std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}, {2, 4});
    // The bytes are read little-endian: 00 00 80 3F is 0x3F800000, or 1.0, and 00 00 00 40 is 2.0.
    const Array floats = view(bytes, float32);
    EXPECT_EQ(floats.shape(), (Shape{2, 1}));
    test::expectValues(floats, {1.0, 2.0});
    // Three bytes do not fill a float32, so the last axis cannot be rescaled.
    EXPECT_THROW(view(Array(std::vector<std::uint8_t>{1, 2, 3}, {3}), float32), ArrayError);
}

TEST(DtypeTest, AstypeSaturatesFloatsAndWrapsIntegers) {
    const Array floats(std::vector<float>{300.7f, -300.2f, NAN, INFINITY, -2.9f}, {5});
    // Floats are truncated towards zero, so -2.9 becomes -2, then clamped to the target's range;
    // NaN becomes 0. A plain C++ cast of an out-of-range float is undefined.
    EXPECT_EQ(astype(floats, int8).toVector<std::int8_t>(), (std::vector<std::int8_t>{127, -128, 0, 127, -2}));
    EXPECT_EQ(astype(floats, uint8).toVector<std::uint8_t>(), (std::vector<std::uint8_t>{255, 0, 0, 255, 0}));
    EXPECT_EQ(astype(Array(std::vector<float>{1e30f}, {1}), int64).item<std::int64_t>(), INT64_MAX);

    const Array wide(std::vector<std::int64_t>{300, -1, 65536 + 7}, {3});
    // Integers keep their low bits instead of clamping: 300 - 256 = 44, -1 becomes 255 and 65543
    // leaves 7.
    EXPECT_EQ(astype(wide, uint8).toVector<std::uint8_t>(), (std::vector<std::uint8_t>{44, 255, 7}));
    EXPECT_EQ(astype(wide, int16).toVector<std::int16_t>(), (std::vector<std::int16_t>{300, -1, 7}));
    // Conversion to bool asks whether the value is non-zero; keeping the lowest bit would turn the
    // even 300 into false.
    EXPECT_EQ(astype(wide, bool_).toVector<bool>(), (std::vector<bool>{true, true, true}));

    // Every pair of the 13 dtypes converts small whole numbers exactly.
    const Dtype all[] = {bool_, uint8, int8, int16, uint16, int32, uint32, int64, uint64, float16, bfloat16, float32, float64};
    // Only 0 and 1 survive a pass through bool_, so the source holds nothing else.
    const Array source(std::vector<std::int32_t>{0, 1, 1, 0}, {2, 2});
    for (const Dtype from : all) {
        for (const Dtype to : all) {
            const Array converted = astype(astype(source, from), to);
            EXPECT_EQ(converted.dtype(), to);
            EXPECT_EQ(converted.toVector<double>(), (std::vector<double>{0, 1, 1, 0})) << dtypeName(from) << "→" << dtypeName(to);
        }
    }
}

TEST(DtypeTest, BoolArraysTreatAnyNonZeroByteAsTrue) {
    // A file may hold bytes other than 0 and 1 in a bool tensor.
    const Array raw(std::vector<std::uint8_t>{0, 1, 2, 255}, {4});
    // A view keeps the bytes 2 and 255 as they are, where astype would be free to normalise them,
    // so each operation below has to interpret them itself.
    const Array flags = view(raw, bool_);
    EXPECT_EQ(flags.toVector<bool>(), (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(logical_not(flags).toVector<bool>(), (std::vector<bool>{true, false, false, false}));
    // Each true element counts once; adding the raw bytes would give 258.
    EXPECT_EQ(sum(flags).item<std::int64_t>(), 3);
}

}  // namespace
}  // namespace korvel::mx
