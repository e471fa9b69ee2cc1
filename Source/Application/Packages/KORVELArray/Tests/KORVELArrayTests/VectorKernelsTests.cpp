/*
 * Compares the vector kernels with the scalar versions in the reference namespace on edge values
 * and seeded random inputs. Each kernel gets the measure that fits it: steps between neighbouring
 * floats for exp and the gated units, an absolute bound for softcap, a bound scaled by the terms
 * for the dot product, and identical bits for conversions. NaN and subnormal results are handled
 * before any step count is taken. The conversion test also varies the length and checks that
 * nothing past the end is written.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/VectorKernels.h"

namespace korvel::mx::kernels::vector {
namespace {

// Counts the representable floats between two values; callers must rule out NaN first, since its
// bits have no place in this order.
std::int64_t ulpDistance(float a, float b) {
    auto ordered = [](float value) {
        const auto bits = std::bit_cast<std::int32_t>(value);
        // Negative floats have bit patterns that grow as the value falls, so they are mirrored to
        // make the integers rise with the value. −0.0 maps to 0 like +0.0, and the smallest
        // negative subnormal maps to −1. The 64-bit type keeps the later subtraction from
        // overflowing.
        return bits < 0 ? static_cast<std::int64_t>(INT32_MIN) - bits : static_cast<std::int64_t>(bits);
    };
    return std::llabs(ordered(a) - ordered(b));
}

std::vector<float> mathInputs() {
    // Several values straddle limits of exp in float: 88.72 stays finite while 88.73 overflows,
    // −87.5 gives a subnormal, −103.5 still rounds to the smallest one and −104.5 rounds to zero.
    std::vector<float> inputs = {0.0f, -0.0f, 1.0f, -1.0f, 88.0f, 88.72f, 88.73f, 89.5f, -87.0f, -87.5f, -100.0f,
                                 -103.5f, -104.5f, -200.0f, 1e-8f, -1e-8f, 20.0f, -20.0f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    std::mt19937 generator(21);
    std::uniform_real_distribution<float> wide(-110.0f, 90.0f);
    std::uniform_real_distribution<float> narrow(-4.0f, 4.0f);
    // Odd entries span the whole range of interest; even ones are concentrated around zero, where
    // the sigmoid family bends. The fixed seed gives each test the same inputs.
    for (int i = 0; i < 20000; ++i) inputs.push_back(i % 2 ? wide(generator) : narrow(generator));
    return inputs;
}

TEST(VectorKernelsTest, MathKernelsMatchTheirScalarReferences) {
    const std::vector<float> inputs = mathInputs();
    const auto count = static_cast<std::int64_t>(inputs.size());
    struct Case {
        const char* name;
        void (*fast)(const float*, float*, std::int64_t);
        void (*slow)(const float*, float*, std::int64_t);
        // The largest distance from the reference that is accepted, in steps between neighbouring
        // floats.
        std::int64_t ulps;
    };
    const Case cases[] = {
        {"exp", exp, reference::exp, 2},
        {"sigmoid", sigmoid, reference::sigmoid, 3},
        {"silu", silu, reference::silu, 3},
    };
    for (const auto& c : cases) {
        std::vector<float> fast(inputs.size());
        std::vector<float> slow(inputs.size());
        c.fast(inputs.data(), fast.data(), count);
        c.slow(inputs.data(), slow.data(), count);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // The reference decides where NaN is due. Comparisons with NaN are false, so it has to
            // be settled here.
            if (std::isnan(slow[i])) {
                ASSERT_TRUE(std::isnan(fast[i])) << c.name << "(" << inputs[i] << ")";
                continue;
            }
            // Subnormal results carry fewer bits; compare them absolutely.
            if (std::fabs(slow[i]) < std::numeric_limits<float>::min()) {
                ASSERT_NEAR(fast[i], slow[i], 4 * std::numeric_limits<float>::denorm_min()) << c.name << "(" << inputs[i] << ")";
                continue;
            }
            // Infinity also works here, since its bit pattern directly follows that of the largest
            // finite float and two equal infinities are 0 apart.
            ASSERT_LE(ulpDistance(fast[i], slow[i]), c.ulps) << c.name << "(" << inputs[i] << ") = " << fast[i] << " vs " << slow[i];
        }
    }
}

TEST(VectorKernelsTest, FusedGatedUnitsMatchTheirScalarReferences) {
    const std::vector<float> gates = mathInputs();
    const auto count = static_cast<std::int64_t>(gates.size());
    std::vector<float> ups(gates.size());
    std::mt19937 generator(22);
    std::uniform_real_distribution<float> distribution(-3.0f, 3.0f);
    for (float& up : ups) up = distribution(generator);
    // Pairs with the zero at the front of the gates, so one product has zero on both sides.
    ups[0] = 0.0f;
    using Kernel = void (*)(const float*, const float*, float*, std::int64_t);
    const struct {
        const char* name;
        Kernel fast;
        Kernel slow;
        // The allowance is a function of the gate because one number would not fit both units. For
        // geglu at a gate of 1 it is 4 + 4 · 1.596 · 1.0447, about 10.7 steps, and it grows with
        // the size of the gate; swiglu ignores the gate and allows 4.
        double (*ulps)(float gate);
    } units[] = {
        {"swiglu", swiglu, reference::swiglu, [](float) { return 4.0; }},
        // GeGLU's exponent 2u = 2√(2/π)(x + 0.044715x³) grows as x³: the rounding of u alone (fused
        // or not) moves e^(−2u) by about |2u| ulps.
        {"geglu", geglu, reference::geglu,
         [](float x) { return 4.0 + 4.0 * std::fabs(1.5957691216 * (x + 0.044715 * x * x * x)); }},
    };
    for (const auto& unit : units) {
        std::vector<float> fast(gates.size()), slow(gates.size());
        unit.fast(gates.data(), ups.data(), fast.data(), count);
        unit.slow(gates.data(), ups.data(), slow.data(), count);
        for (std::size_t i = 0; i < gates.size(); ++i) {
            if (std::isnan(slow[i])) {
                ASSERT_TRUE(std::isnan(fast[i])) << unit.name << "(" << gates[i] << ", " << ups[i] << ")";
                continue;
            }
            if (std::fabs(slow[i]) < std::numeric_limits<float>::min()) {
                // Twice the allowance of the single-input kernels, still counted in the smallest
                // subnormal step.
                ASSERT_NEAR(fast[i], slow[i], 8 * std::numeric_limits<float>::denorm_min()) << unit.name << "(" << gates[i] << ", " << ups[i] << ")";
                continue;
            }
            ASSERT_LE(ulpDistance(fast[i], slow[i]), unit.ulps(gates[i])) << unit.name << "(" << gates[i] << ", " << ups[i] << ") = " << fast[i] << " vs " << slow[i];
        }
    }
}

TEST(VectorKernelsTest, SoftcapIsWithinItsAbsoluteBoundOfTheScalarReference) {
    std::vector<float> inputs = mathInputs();
    const auto count = static_cast<std::int64_t>(inputs.size());
    for (const float cap : {30.0f, 0.5f}) {
        std::vector<float> fast(inputs.size()), slow(inputs.size());
        softcap(inputs.data(), fast.data(), count, cap);
        reference::softcap(inputs.data(), slow.data(), count, cap);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Tested on the input, not the result, because infinite inputs have to give a finite
            // value within the cap.
            if (std::isnan(inputs[i])) {
                ASSERT_TRUE(std::isnan(fast[i]));
                continue;
            }
            ASSERT_LE(std::fabs(fast[i]), cap) << inputs[i];
            // The bound scales with the cap: about 7.2e-6 for 30 and 1.2e-7 for 0.5. Being
            // absolute, it permits a larger relative error close to zero.
            ASSERT_NEAR(fast[i], slow[i], cap * std::ldexp(1.0f, -22)) << "softcap(" << inputs[i] << ", " << cap << ")";
            // Signs must agree except at zero: where the reference returns −0.0, the kernel is
            // expected to return +0.0.
            ASSERT_EQ(std::signbit(fast[i]), std::signbit(slow[i]) && slow[i] != 0.0f) << inputs[i];
        }
    }
}

TEST(VectorKernelsTest, Bfloat16DotMatchesTheReference) {
    std::mt19937 generator(8);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    // The lengths cover empty input, the neighbours of eight, and longer runs, with 4099 leaving a
    // remainder of three after blocks of eight.
    for (const std::int64_t count : {0, 1, 7, 8, 9, 1000, 4099}) {
        std::vector<float> x(static_cast<std::size_t>(count));
        std::vector<std::uint16_t> w(static_cast<std::size_t>(count));
        double magnitude = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = distribution(generator);
            w[i] = mx::floatToBfloat16(distribution(generator));
            // Products of both signs cancel, so the sum can be tiny while its rounding error is
            // not. The tolerance therefore follows the sum of absolute products; the added 1e-7
            // keeps it above zero for count 0.
            magnitude += std::fabs(x[i] * mx::bfloat16ToFloat(w[i]));
        }
        EXPECT_NEAR(dotBfloat16(x.data(), w.data(), count), reference::dotBfloat16(x.data(), w.data(), count), 1e-6 * magnitude + 1e-7)
            << count;
    }
}

TEST(VectorKernelsTest, ConversionsAreBitExactAgainstTheReference) {
    std::vector<std::uint16_t> halves(65536);
    // Sixteen bits allow only 65536 patterns, so widening is checked for each possible input.
    for (std::uint32_t i = 0; i < 65536; ++i) halves[i] = static_cast<std::uint16_t>(i);
    std::vector<float> fast(65536);
    std::vector<float> slow(65536);
    using Widen = void (*)(const std::uint16_t*, float*, std::int64_t);
    const std::pair<Widen, Widen> widenings[] = {{float16ToFloat, reference::float16ToFloat}, {bfloat16ToFloat, reference::bfloat16ToFloat}};
    for (const auto& [vectorised, scalar] : widenings) {
        vectorised(halves.data(), fast.data(), 65536);
        scalar(halves.data(), slow.data(), 65536);
        for (std::size_t i = 0; i < 65536; ++i) {
            // Compared as bits, because as floats NaN would differ from itself and −0.0 would
            // equal +0.0.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(fast[i]), std::bit_cast<std::uint32_t>(slow[i])) << i;
        }
        for (std::int64_t length = 0; length <= 40; ++length) {
            std::fill(fast.begin(), fast.begin() + 48, -7.0f);
            vectorised(halves.data() + 0x7F70, fast.data(), length);  // from the largest finite values into ∞ and NaN
            for (std::int64_t i = 0; i < 48; ++i) {
                // Entries past length must still hold the −7 filler, which shows that the tail
                // handling does not write beyond the requested count. For bfloat16, infinity is
                // pattern 0x7F80, so lengths above 16 reach it.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(fast[i]), std::bit_cast<std::uint32_t>(i < length ? slow[0x7F70 + i] : -7.0f)) << length;
            }
        }
    }
    // Every float whose low bits sit at, just below and just above a rounding tie.
    std::vector<float> floats;
    std::mt19937 generator(4);
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t bits = static_cast<std::uint32_t>(generator());
        floats.push_back(std::bit_cast<float>(bits));
        // Narrowing to bfloat16 drops the low 16 bits, and 0x8000 is exactly half of that range.
        // The next line does the same for float16, which drops 13 bits and has its tie at 0x1000.
        floats.push_back(std::bit_cast<float>((bits & 0xFFFF0000u) | 0x8000u));
        floats.push_back(std::bit_cast<float>((bits & 0xFFFFE000u) | 0x1000u));
        // Clears the sign and forces the top hex digit to 3, which gives values from 2^−31 up to
        // just below 2, including the region below 2^−14 where float16 turns subnormal.
        floats.push_back(std::bit_cast<float>((bits & 0x0FFFFFFFu) | 0x30000000u));  // around the half subnormals
    }
    for (const std::uint32_t bits : {0x7F800000u, 0xFF800000u, 0x7FC00001u, 0x7F800001u, 0xFFBFFFFFu, 0x00000001u, 0x80008000u, 0x00018000u,
                                     0x00007FFFu, 0x7F7FFFFFu, 0x3F808000u, 0x3F818000u}) {
        floats.push_back(std::bit_cast<float>(bits));  // ±∞, quiet and signalling NaNs, subnormals, ties, the largest finite
    }
    // Halfway between 65504, the largest finite float16, and 65536. The tie goes to the even side,
    // which here is infinity.
    floats.push_back(65520.0f);
    const auto count = static_cast<std::int64_t>(floats.size());
    std::vector<std::uint16_t> fastBits(floats.size());
    std::vector<std::uint16_t> slowBits(floats.size());
    using Narrow = void (*)(const float*, std::uint16_t*, std::int64_t);
    const std::pair<Narrow, Narrow> narrowings[] = {{floatToFloat16, reference::floatToFloat16}, {floatToBfloat16, reference::floatToBfloat16}};
    for (const auto& [vectorised, scalar] : narrowings) {
        vectorised(floats.data(), fastBits.data(), count);
        scalar(floats.data(), slowBits.data(), count);
        for (std::size_t i = 0; i < floats.size(); ++i) {
            ASSERT_EQ(fastBits[i], slowBits[i]) << std::hex << std::bit_cast<std::uint32_t>(floats[i]);
        }
        // Every length up to two blocks of the widest registers, from an odd start: the tails.
        for (std::int64_t length = 0; length <= 40; ++length) {
            std::fill(fastBits.begin(), fastBits.begin() + 48, std::uint16_t{0xABCD});
            vectorised(floats.data() + 1, fastBits.data(), length);
            for (std::int64_t i = 0; i < 48; ++i) {
                // The input starts at the second float, so the output at i is compared with the
                // reference at i + 1. Past length the 0xABCD marker must be untouched.
                ASSERT_EQ(fastBits[i], i < length ? slowBits[i + 1] : std::uint16_t{0xABCD}) << length << " at " << i;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::mx::kernels::vector
