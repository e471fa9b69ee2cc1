#include <bit>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"
#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/AttentionKernelsWide.h"
#include "KORVELArray/Kernels/FastKernels.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx {
namespace {

using test::randomArray;

void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) ASSERT_TRUE(std::isnan(actual[i])) << "at " << i;
        else ASSERT_NEAR(actual[i], expected[i], tolerance * (1 + std::abs(expected[i]))) << "at " << i;
    }
}

TEST(FastKernelsTest, RowKernelsAgreeWithTheirReferences) {
    std::mt19937 generator(11);
    for (const std::int64_t length : {1, 7, 64, 80, 257}) {
        SCOPED_TRACE(length);
        const auto x = (randomArray({length}, generator) * 4.0f + 1.0f).toVector<float>();
        const auto w = randomArray({length}, generator).toVector<float>();
        const auto b = randomArray({length}, generator).toVector<float>();
        std::vector<float> fast(x.size()), slow(x.size());
        kernels::fast::rmsNormRow(x.data(), w.data(), fast.data(), length, 1e-5f);
        kernels::fast::reference::rmsNormRow(x.data(), w.data(), slow.data(), length, 1e-5f);
        expectClose(fast, slow, 1e-5);
        kernels::fast::layerNormRow(x.data(), w.data(), b.data(), fast.data(), length, 1e-5f);
        kernels::fast::reference::layerNormRow(x.data(), w.data(), b.data(), slow.data(), length, 1e-5f);
        expectClose(fast, slow, 1e-4);
        if (length % 2 == 0) {
            std::vector<float> frequencies;
            for (std::int64_t i = 0; i < length / 4; ++i) frequencies.push_back(std::pow(10000.0f, -4.0f * i / length));
            std::vector<float> cosines, sines;
            for (const float f : frequencies) {
                cosines.push_back(std::cos(37.0f * f));
                sines.push_back(std::sin(37.0f * f));
            }
            for (const bool traditional : {false, true}) {
                kernels::fast::ropeRow(x.data(), fast.data(), length, length / 4, cosines.data(), sines.data(), traditional);
                kernels::fast::reference::ropeRow(x.data(), slow.data(), length, length / 4, frequencies.data(), 37.0f, traditional);
                expectClose(fast, slow, 1e-5);
            }
        }
    }
}

// How a test runs a row: the vectorised kernel or the scalar one, whole or cut into key ranges
// (one of them empty) whose running states are merged afterwards.
struct AttentionPath {
    bool portable;
    bool inParts;
};
constexpr AttentionPath attentionPaths[] = {{false, false}, {true, false}, {false, true}, {true, true}};

void attend(const kernels::fast::AttentionRow& row, AttentionPath path) {
    if (!path.inParts) {
        path.portable ? kernels::fast::portable::attendRow(row) : kernels::fast::attendRow(row);
        return;
    }
    const std::int64_t cuts[] = {0, row.keyCount / 3, row.keyCount / 3, 2 * row.keyCount / 3 + 1, row.keyCount};
    const std::int64_t size = row.queryCount * kernels::fast::attentionStateSize(row.valueSize);
    std::vector<float> states(4 * static_cast<std::size_t>(size));
    std::vector<const float*> parts;
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        float* state = states.data() + i * static_cast<std::size_t>(size);
        const std::int64_t last = std::min(cuts[i + 1], row.keyCount);
        path.portable ? kernels::fast::portable::attendKeys(row, cuts[i], last, state) : kernels::fast::attendKeys(row, cuts[i], last, state);
        parts.push_back(state);
    }
    kernels::fast::finishAttention(row, parts.data(), static_cast<std::int64_t>(parts.size()));
}

kernels::fast::CacheElement cacheElementOf(Dtype dtype) {
    if (dtype == bfloat16) return kernels::fast::CacheElement::bfloat16;
    if (dtype == float16) return kernels::fast::CacheElement::float16;
    return kernels::fast::CacheElement::float32;
}

// The bfloat16 norm rows against the float32 steps they fuse, one pass at a time: the widening,
// the add, the rounding of the sum, the float32 norm row, the rounding of the norm. Every bit
// must agree, but for which NaN a row of NaNs holds.
TEST(FastKernelsTest, Bfloat16NormRowsEqualTheirStepsBitForBit) {
    using Bits = std::vector<std::uint16_t>;
    const auto widened = [](const Bits& bits) {
        std::vector<float> values(bits.size());
        for (std::size_t i = 0; i < bits.size(); ++i) values[i] = bfloat16ToFloat(bits[i]);
        return values;
    };
    const auto rounded = [](const std::vector<float>& values) {
        Bits bits(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) bits[i] = floatToBfloat16(values[i]);
        return bits;
    };
    const auto expectSameBits = [](const Bits& actual, const Bits& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i) {
            if (std::isnan(bfloat16ToFloat(expected[i])) && std::isnan(bfloat16ToFloat(actual[i]))) continue;
            ASSERT_EQ(actual[i], expected[i]) << "at " << i;
        }
    };
    std::mt19937 generator(23);
    std::uniform_int_distribution<int> finite(0x0000, 0x7F7F);  // every finite magnitude, subnormals included
    struct Case {
        const char* name;
        std::int64_t count;
        std::uint16_t special;  // put at a few places of a, none when 0
    };
    const std::vector<Case> cases{{"one value", 1, 0},      {"a tail only", 15, 0},          {"one block", 16, 0},
                                  {"a block and a tail", 17, 0}, {"a decode row", 2048, 0},   {"subnormals", 95, 0x0001},
                                  {"infinity", 40, 0x7F80}, {"minus infinity", 40, 0xFF80}, {"NaN", 33, 0x7FC1},
                                  {"signalling NaN", 33, 0x7F81}};
    for (const Case& c : cases) {
        for (const bool weighted : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (weighted ? ", weighted" : ""));
            const auto n = static_cast<std::size_t>(c.count);
            Bits a(n), b(n);
            std::vector<float> weight(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Signs at random; ties: b a power of two half an a's last place below.
                a[i] = static_cast<std::uint16_t>(finite(generator) | (generator() & 1 ? 0x8000 : 0));
                b[i] = i % 5 == 0 ? static_cast<std::uint16_t>(((a[i] & 0x7F80) >= 0x0400 ? (a[i] & 0x7F80) - 0x0400 : 0) | (a[i] & 0x8000))
                                  : static_cast<std::uint16_t>(finite(generator) | (generator() & 1 ? 0x8000 : 0));
                if (c.special == 0x0001) {
                    a[i] = static_cast<std::uint16_t>(generator() & 0x807F);
                    b[i] = static_cast<std::uint16_t>(generator() & 0x807F);
                }
                weight[i] = std::uniform_real_distribution<float>(-2.0f, 2.0f)(generator);
            }
            if (c.special > 0x0001) a[n / 2] = a[n - 1] = c.special;
            const float* w = weighted ? weight.data() : nullptr;
            std::vector<float> sum = widened(a);
            const std::vector<float> right = widened(b);
            for (std::size_t i = 0; i < n; ++i) sum[i] += right[i];
            const Bits sumBits = rounded(sum);
            std::vector<float> norm(n);
            kernels::fast::rmsNormRow(widened(sumBits).data(), w, norm.data(), c.count, 1e-5f);
            std::vector<float> aNorm(n);
            kernels::fast::rmsNormRow(widened(a).data(), w, aNorm.data(), c.count, 1e-5f);

            Bits fusedSum(n), fusedNorm(n), normOfA(n);
            std::vector<float> room(n);
            kernels::fast::addRmsNormRowBfloat16(a.data(), b.data(), w, fusedSum.data(), fusedNorm.data(), c.count, 1e-5f, room.data());
            kernels::fast::rmsNormRowBfloat16(a.data(), w, normOfA.data(), c.count, 1e-5f, room.data());
            expectSameBits(fusedSum, sumBits);
            expectSameBits(fusedNorm, rounded(norm));
            expectSameBits(normOfA, rounded(aNorm));
        }
    }
}

TEST(FastKernelsTest, AttentionRowAgreesWithTheTwoPassReference) {
    std::mt19937 generator(12);
    for (const Dtype cache : {float32, bfloat16, float16}) {
        for (const std::int64_t keys : {1, 5, 128, 300}) {
            for (const std::int64_t head : {20, 64, 80, 128}) {
                // Eight or fewer query heads sharing the keys score them row by row on 512-bit
                // registers; 5 leaves that kernel unused lanes.
                for (const std::int64_t queries : {1, 3, 5, 8}) {
                    const Array q = randomArray({queries, head + 1}, generator);
                    const Array k = randomArray({keys, head + 3}, generator, cache);  // rows with a gap
                    const Array v = randomArray({keys, head}, generator, cache);
                    auto mask = randomArray({queries, keys}, generator).toVector<float>();
                    mask[0] = -std::numeric_limits<float>::infinity();
                    // The last query sees no key at all in the first block.
                    for (std::int64_t j = 0; j < std::min<std::int64_t>(keys, 128); ++j) {
                        mask[static_cast<std::size_t>((queries - 1) * keys + j)] = -std::numeric_limits<float>::infinity();
                    }
                    std::vector<float> slow(static_cast<std::size_t>(queries * head));
                    kernels::fast::AttentionRow row{q.data<float>(), k.raw_data(), head + 3, v.raw_data(), head, mask.data(),
                                                    keys, keys - keys / 3, head, head, 0.125f, slow.data(),
                                                    queries, head + 1, keys, head, cacheElementOf(cache)};
                    kernels::fast::reference::attendRow(row);
                    for (const AttentionPath path : attentionPaths) {
                        SCOPED_TRACE(testing::Message() << dtypeName(cache) << ", " << keys << " keys, head " << head << ", " << queries
                                                        << " queries, " << (path.portable ? "scalar" : "vector") << (path.inParts ? " in parts" : ""));
                        std::vector<float> fast(slow.size());
                        row.out = fast.data();
                        attend(row, path);
                        row.out = slow.data();
                        expectClose(fast, slow, 1e-5);
                    }
                }
            }
        }
    }
}

// The positions of a mask's allowed bytes, sixteen at a time where the CPU can and one at a time
// on the scalar path: the same list, for lengths around the 64 bytes the vector path tests at
// once, masks that allow nothing, everything, blocks of four (as a sparse attention's) or
// scattered keys, and bytes other than 1 that still allow.
TEST(FastKernelsTest, AllowedKeysAreListedInOrderOnEveryPath) {
    std::mt19937 generator(26);
    for (const std::int64_t count : {0, 1, 63, 64, 65, 200, 4097}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            SCOPED_TRACE(testing::Message() << count << " keys, pattern " << pattern);
            std::vector<std::uint8_t> allowed(static_cast<std::size_t>(count));
            std::vector<std::int32_t> expected;
            for (std::int64_t j = 0; j < count; ++j) {
                const bool seen = pattern == 1 || (pattern == 2 && (j / 4) % 3 != 1) || (pattern == 3 && generator() % 5 == 0);
                allowed[static_cast<std::size_t>(j)] = seen ? static_cast<std::uint8_t>(1 + generator() % 255) : 0;
                if (seen) expected.push_back(static_cast<std::int32_t>(j));
            }
            for (const bool portable : {false, true}) {
                std::vector<std::int32_t> listed(static_cast<std::size_t>(count + kernels::fast::listSlack), -1);
                const std::int64_t kept = portable ? kernels::fast::portable::listAllowedKeys(allowed.data(), count, listed.data())
                                                   : kernels::fast::listAllowedKeys(allowed.data(), count, listed.data());
                listed.resize(static_cast<std::size_t>(kept));
                EXPECT_EQ(listed, expected) << (portable ? "scalar" : "vector");
            }
        }
    }
}

// Rows that see only listed keys read those and nothing else: the keys and values off the list
// are NaN, which would reach the output if any were read. Lists longer than one gathered run, of
// every head size the run length changes with, and empty ones.
TEST(FastKernelsTest, ListedKeysAgreeWithTheReferenceOnEveryPath) {
    std::mt19937 generator(13);
    const std::int64_t keys = 700;
    for (const Dtype cache : {float32, bfloat16, float16}) {
        for (const std::int64_t head : {24, 128, 512}) {
            for (const std::int64_t listed : {0, 1, 9, 260}) {
                for (const std::int64_t queries : {1, 3, 8}) {
                    std::vector<std::int32_t> indices;
                    for (std::int64_t j = 0; j < keys && static_cast<std::int64_t>(indices.size()) < listed; j += 1 + (j * 7) % 3) {
                        indices.push_back(static_cast<std::int32_t>(j));
                    }
                    Array k = randomArray({keys, head}, generator);
                    Array v = randomArray({keys, head}, generator);
                    std::vector<bool> onList(keys, false);
                    for (const std::int32_t j : indices) onList[static_cast<std::size_t>(j)] = true;
                    const Array hidden = expand_dims(Array(onList, {keys}), 1);
                    k = astype(where(hidden, k, std::numeric_limits<float>::quiet_NaN()), cache);
                    v = astype(where(hidden, v, std::numeric_limits<float>::quiet_NaN()), cache);
                    const Array q = randomArray({queries, head}, generator);
                    std::vector<float> slow(static_cast<std::size_t>(queries * head));
                    kernels::fast::AttentionRow row{q.data<float>(), k.raw_data(), head, v.raw_data(), head, nullptr,
                                                    keys, static_cast<std::int64_t>(indices.size()), head, head, 0.1f, slow.data(),
                                                    queries, head, 0, head, cacheElementOf(cache), indices.data()};
                    kernels::fast::reference::attendRow(row);
                    for (const AttentionPath path : attentionPaths) {
                        SCOPED_TRACE(testing::Message() << dtypeName(cache) << ", head " << head << ", " << listed << " listed, " << queries
                                                        << " queries, " << (path.portable ? "scalar" : "vector") << (path.inParts ? " in parts" : ""));
                        std::vector<float> fast(slow.size(), 7.0f);
                        row.out = fast.data();
                        attend(row, path);
                        row.out = slow.data();
                        expectClose(fast, slow, 1e-5);
                        if (listed == 0) {
                            EXPECT_EQ(fast, std::vector<float>(fast.size(), 0.0f));
                        }
                    }
                }
            }
        }
    }
}

TEST(FastKernelsTest, MaskedAndNaNScoresGiveZerosAndNaNsOnEveryPath) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 generator(19);
    const std::int64_t keys = 150, head = 16;
    const Array q = randomArray({4, head}, generator);
    auto k = randomArray({keys, head}, generator).toVector<float>();
    auto v = randomArray({keys, head}, generator).toVector<float>();
    std::vector<float> mask(static_cast<std::size_t>(4 * keys), 0.0f);
    // Query 0 sees every key; query 1 none; query 2 only key 140, whose value is NaN for
    // query 3, which masks it (a masked key's value is never read).
    std::fill(mask.begin() + keys, mask.begin() + 2 * keys, -inf);
    std::fill(mask.begin() + 2 * keys, mask.begin() + 3 * keys, -inf);
    mask[static_cast<std::size_t>(2 * keys + 140)] = 0;
    mask[static_cast<std::size_t>(3 * keys + 141)] = -inf;
    v[141 * head + 3] = nan;
    for (const AttentionPath path : attentionPaths) {
        SCOPED_TRACE(testing::Message() << (path.portable ? "scalar" : "vector") << (path.inParts ? " in parts" : ""));
        std::vector<float> out(static_cast<std::size_t>(4 * head), 7.0f);
        kernels::fast::AttentionRow row{q.data<float>(), k.data(), head, v.data(), head, mask.data(), keys, keys, head, head,
                                        0.25f, out.data(), 4, head, keys, head};
        attend(row, path);
        std::vector<float> expected(out.size());
        row.out = expected.data();
        kernels::fast::reference::attendRow(row);
        for (std::int64_t d = 0; d < head; ++d) {
            EXPECT_EQ(out[static_cast<std::size_t>(head + d)], 0.0f);
            EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(2 * head + d)], v[static_cast<std::size_t>(140 * head + d)]);
            EXPECT_FALSE(std::isnan(out[static_cast<std::size_t>(3 * head + d)]));
        }
        expectClose(out, expected, 1e-5);

        EXPECT_TRUE(std::isnan(out[3]));  // query 0 weighs key 141's NaN value

        // No key visible: zeros. A NaN in a visible key: NaNs; past the visible keys it is never read.
        row.out = out.data();
        row.visible = 0;
        attend(row, path);
        EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
        k[139 * head + 5] = nan;
        row.visible = keys;
        attend(row, path);
        for (std::int64_t d = 0; d < head; ++d) EXPECT_TRUE(std::isnan(out[static_cast<std::size_t>(d)])) << d;
        row.visible = 139;
        attend(row, path);
        for (const float x : out) EXPECT_FALSE(std::isnan(x));
        k[139 * head + 5] = 0.5f;
    }
}

// A decode step's rows (no mask; heads of a multiple of sixteen features, which the vector path
// packs sixteen at a time): every query count up to eight, keys around the blocks the pass
// scores at once, keys past the visible ones, rows with gaps, whole and cut into ranges, against
// the reference.
TEST(FastKernelsTest, UnmaskedDecodeRowsAgreeWithTheReference) {
    std::mt19937 generator(41);
    for (const Dtype cache : {float32, bfloat16, float16}) {
        for (const std::int64_t head : {16, 64, 128, 256}) {
            for (const std::int64_t keys : {1, 31, 33, 100, 517}) {
                for (std::int64_t queries = 1; queries <= kernels::fast::maxQueriesPerRow; ++queries) {
                    const Array q = randomArray({queries, head}, generator) * 2.0f;
                    const Array k = randomArray({keys, head + 16}, generator, cache);
                    const Array v = randomArray({keys, head + 8}, generator, cache);
                    std::vector<float> slow(static_cast<std::size_t>(queries * head));
                    kernels::fast::AttentionRow row{q.data<float>(), k.raw_data(), head + 16, v.raw_data(), head + 8, nullptr,
                                                    keys, keys - keys / 5, head, head, 0.125f, slow.data(),
                                                    queries, head, 0, head, cacheElementOf(cache)};
                    kernels::fast::reference::attendRow(row);
                    for (const AttentionPath path : attentionPaths) {
                        SCOPED_TRACE(testing::Message() << dtypeName(cache) << ", head " << head << ", " << keys << " keys, " << queries
                                                        << " queries, " << (path.portable ? "scalar" : "vector")
                                                        << (path.inParts ? " in parts" : ""));
                        std::vector<float> fast(slow.size(), 7.0f);
                        row.out = fast.data();
                        attend(row, path);
                        row.out = slow.data();
                        expectClose(fast, slow, 1e-5);
                    }
                }
            }
        }
    }
}

// A 16-bit cache is widened in registers and summed in the order of its features, as a float32
// cache is: a decode row over either gives the same bits when the float32 cache holds the 16-bit
// values, whatever the lanes, the head size or where its key ranges start and end (so that keys
// fall in the kernel's groups differently).
TEST(FastKernelsTest, DecodeRowsOverSixteenBitCachesGiveTheBitsOfTheirValuesInFloat32) {
    std::mt19937 generator(53);
    for (const Dtype cache : {bfloat16, float16}) {
        for (const std::int64_t head : {16, 64, 128}) {
            for (const std::int64_t keys : {1, 7, 32, 100}) {
                for (std::int64_t queries = 1; queries <= kernels::fast::maxQueriesPerRow; ++queries) {
                    SCOPED_TRACE(testing::Message() << dtypeName(cache) << ", head " << head << ", " << keys << " keys, " << queries
                                                    << " queries");
                    const Array q = randomArray({queries, head}, generator) * 2.0f;
                    const Array k = randomArray({keys, head}, generator, cache);
                    const Array v = randomArray({keys, head}, generator, cache);
                    const Array kWide = astype(k, float32), vWide = astype(v, float32);
                    kernels::fast::AttentionRow row{q.data<float>(), k.raw_data(), head, v.raw_data(), head, nullptr,
                                                    keys, keys, head, head, 0.125f, nullptr, queries, head, 0, head, cacheElementOf(cache)};
                    kernels::fast::AttentionRow wide = row;
                    wide.keys = kWide.raw_data();
                    wide.values = vWide.raw_data();
                    wide.cache = kernels::fast::CacheElement::float32;
                    const std::int64_t size = queries * kernels::fast::attentionStateSize(head);
                    for (const std::int64_t first : {std::int64_t{0}, std::int64_t{1}, keys / 2, keys - 1}) {
                        std::vector<float> narrowState(static_cast<std::size_t>(size), 3.0f), wideState(narrowState.size(), 5.0f);
                        kernels::fast::attendKeys(row, first, keys, narrowState.data());
                        kernels::fast::attendKeys(wide, first, keys, wideState.data());
                        for (std::size_t i = 0; i < narrowState.size(); ++i) {
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(narrowState[i]), std::bit_cast<std::uint32_t>(wideState[i]))
                                << "keys from " << first << ", state float " << i;
                        }
                    }
                }
            }
        }
    }
}

// Without a mask, a weight still comes out zero where a score lies far below the highest (the
// exponential underflows), and a score is −∞ or NaN where a key holds an infinity or a NaN: the
// value row of a key no query weighs is never read, a query whose every score is −∞ gives zeros,
// and a NaN score gives NaNs for that query alone.
TEST(FastKernelsTest, UnmaskedRowsNeverReadTheValuesOfKeysTheyGiveNoWeight) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr std::int64_t keys = 80, head = 32, queries = 4;
    std::mt19937 generator(43);
    for (const AttentionPath path : attentionPaths) {
        SCOPED_TRACE(testing::Message() << (path.portable ? "scalar" : "vector") << (path.inParts ? " in parts" : ""));
        // Query 0 weighs key 50 alone (its score is about 1,600 above the rest), so the NaN value of
        // key 60, seen after it, must not reach it; query 1 is zero and weighs every key alike.
        auto q = randomArray({queries, head}, generator).toVector<float>();
        auto k = randomArray({keys, head}, generator).toVector<float>();
        auto v = randomArray({keys, head}, generator).toVector<float>();
        std::fill(q.begin() + head, q.begin() + 2 * head, 0.0f);
        for (std::int64_t d = 0; d < head; ++d) k[static_cast<std::size_t>(50 * head + d)] = q[static_cast<std::size_t>(d)] > 0 ? 100.0f : -100.0f;
        v[60 * head + 3] = nan;
        std::vector<float> out(static_cast<std::size_t>(queries * head), 7.0f);
        kernels::fast::AttentionRow row{q.data(), k.data(), head, v.data(), head, nullptr, keys, keys, head, head,
                                        1.0f, out.data(), queries, head, 0, head};
        attend(row, path);
        for (std::int64_t d = 0; d < head; ++d) {
            EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(d)], v[static_cast<std::size_t>(50 * head + d)]) << d;
        }
        EXPECT_TRUE(std::isnan(out[static_cast<std::size_t>(head + 3)]));

        // Key 20 holds +∞ where query 2 is negative and query 3 positive: −∞ for 2 (it adds
        // nothing), +∞ for 3, whose softmax then holds a NaN.
        v[60 * head + 3] = 0.5f;
        std::fill(k.begin() + 20 * head, k.begin() + 21 * head, 0.0f);
        k[20 * head] = inf;
        q[2 * head] = -1.0f;
        q[3 * head] = 1.0f;
        std::vector<float> expected(out.size());
        row.out = expected.data();
        kernels::fast::reference::attendRow(row);
        row.out = out.data();
        attend(row, path);
        expectClose(out, expected, 1e-5);
        for (std::int64_t d = 0; d < head; ++d) {
            EXPECT_FALSE(std::isnan(out[static_cast<std::size_t>(2 * head + d)])) << d;
            EXPECT_TRUE(std::isnan(out[static_cast<std::size_t>(3 * head + d)])) << d;
        }

        // Every key −∞ for query 2: zeros.
        for (std::int64_t j = 0; j < keys; ++j) {
            std::fill(k.begin() + j * head, k.begin() + (j + 1) * head, 0.0f);
            k[static_cast<std::size_t>(j * head)] = inf;
        }
        attend(row, path);
        for (std::int64_t d = 0; d < head; ++d) EXPECT_EQ(out[static_cast<std::size_t>(2 * head + d)], 0.0f) << d;
    }
}

// The tile's paths: the fastest the CPU has (512-bit where it has AVX-512), the 256-bit one, the scalar one.
struct TilePath {
    const char* name;
    void (*attend)(const kernels::fast::AttentionTile&);
};
constexpr TilePath tilePaths[] = {{"fastest", kernels::fast::attendTile}, {"256-bit", kernels::fast::avx2::attendTile},
                                  {"scalar", kernels::fast::portable::attendTile}};

// Several positions of a run attended in one pass over the keys: each must come out as its own
// row does under the reference, whether every position sees the same keys or (causal, after a
// cached prefix) each sees one more than the last.
TEST(FastKernelsTest, PositionTilesAgreeWithTheReferenceRowByRow) {
    std::mt19937 generator(21);
    for (const Dtype cache : {float32, bfloat16, float16}) {
        // Heads that leave the 512-bit loops a part vector of features: 40 (16 + 16 + 8), 72 (64 + 8).
        for (const std::int64_t head : {40, 72}) {
            for (const std::int64_t keys : {3, 131, 300}) {
                for (const std::int64_t queries : {1, 4, 8}) {
                    for (const std::int64_t positions : {std::int64_t{1}, std::int64_t{3}, kernels::fast::positionsPerTile(queries)}) {
                        for (const bool causal : {false, true}) {
                            for (const bool masked : {false, true}) {
                                const Array q = randomArray({positions, queries, head}, generator);
                                const Array k = randomArray({keys, head}, generator, cache);
                                const Array v = randomArray({keys, head}, generator, cache);
                                auto mask = (randomArray({positions, queries, keys}, generator) * 3.0f).toVector<float>();
                                for (std::size_t i = 0; i < mask.size(); i += 5) mask[i] = -std::numeric_limits<float>::infinity();
                                // Under the causal limit the last position sees every key (with 3 keys
                                // and 4 or 8 positions, the first ones see none).
                                const std::int64_t visible = causal ? keys - positions + 1 : keys;
                                std::vector<float> slow(static_cast<std::size_t>(positions * queries * head));
                                kernels::fast::AttentionTile tile{{q.data<float>(), k.raw_data(), head, v.raw_data(), head, masked ? mask.data() : nullptr,
                                                                   keys, visible, head, head, 0.125f, slow.data(), queries, head, keys, head,
                                                                   cacheElementOf(cache)},
                                                                  positions, queries * head, queries * keys, queries * head, causal ? 1 : 0};
                                kernels::fast::reference::attendTile(tile);
                                for (const TilePath path : tilePaths) {
                                    SCOPED_TRACE(testing::Message() << dtypeName(cache) << ", " << keys << " keys, " << queries << " queries, "
                                                                    << positions << " positions" << (causal ? ", causal" : "") << (masked ? ", masked" : "")
                                                                    << ", " << path.name);
                                    std::vector<float> fast(slow.size(), 7.0f);
                                    tile.row.out = fast.data();
                                    path.attend(tile);
                                    tile.row.out = slow.data();
                                    expectClose(fast, slow, 1e-5);
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // NaNs in keys and values a position sees reach it, and only it: position p sees 137 + p keys.
    const std::int64_t head = 72, keys = 140, queries = 2, positions = 4;
    const Array q = randomArray({positions, queries, head}, generator);
    auto k = randomArray({keys, head}, generator).toVector<float>();
    auto v = randomArray({keys, head}, generator).toVector<float>();
    v[137 * head + 1] = std::numeric_limits<float>::quiet_NaN();
    k[138 * head + 2] = std::numeric_limits<float>::quiet_NaN();
    for (const TilePath path : tilePaths) {
        SCOPED_TRACE(path.name);
        std::vector<float> out(static_cast<std::size_t>(positions * queries * head));
        const kernels::fast::AttentionTile tile{{q.data<float>(), k.data(), head, v.data(), head, nullptr, keys, 137, head, head, 0.125f,
                                                 out.data(), queries, head, 0, head},
                                                positions, queries * head, 0, queries * head, 1};
        path.attend(tile);
        for (std::int64_t i = 0; i < queries * head; ++i) {
            const auto at = [&](std::int64_t p) { return out[static_cast<std::size_t>(p * queries * head + i)]; };
            EXPECT_FALSE(std::isnan(at(0))) << i;
            EXPECT_EQ(std::isnan(at(1)), i % head == 1) << i;
            EXPECT_TRUE(std::isnan(at(2)) && std::isnan(at(3))) << i;
        }
    }
}

// A single position's query heads are scored on 256-bit registers on either path; where the
// 512-bit loops run, they weigh the values, adding the same products in the same order: the bits
// must not depend on the register width.
TEST(FastKernelsTest, SinglePositionsGiveTheSameBitsOnEitherRegisterWidth) {
    if (!kernels::fast::wide::available()) GTEST_SKIP() << "This CPU has no 512-bit loops to compare.";
    std::mt19937 generator(22);
    for (const Dtype cache : {float32, bfloat16, float16}) {
        for (const std::int64_t head : {8, 12, 40, 64, 72, 128}) {
            for (const std::int64_t keys : {1, 131, 300}) {
                for (const std::int64_t queries : {1, 2, 4, 8}) {
                    for (const bool masked : {false, true}) {
                        SCOPED_TRACE(testing::Message() << dtypeName(cache) << ", head " << head << ", " << keys << " keys, " << queries
                                                        << " queries" << (masked ? ", masked" : ""));
                        const Array q = randomArray({queries, head}, generator);
                        const Array k = randomArray({keys, head}, generator, cache);
                        const Array v = randomArray({keys, head}, generator, cache);
                        auto mask = (randomArray({queries, keys}, generator) * 3.0f).toVector<float>();
                        for (std::size_t i = 0; i < mask.size(); i += 3) mask[i] = -std::numeric_limits<float>::infinity();
                        std::vector<float> narrow(static_cast<std::size_t>(queries * head), 7.0f);
                        std::vector<float> wide(narrow.size(), 5.0f);
                        kernels::fast::AttentionTile tile{{q.data<float>(), k.raw_data(), head, v.raw_data(), head, masked ? mask.data() : nullptr,
                                                           keys, keys, head, head, 0.125f, narrow.data(), queries, head, keys, head,
                                                           cacheElementOf(cache)},
                                                          1, 0, 0, 0, 0};
                        kernels::fast::avx2::attendTile(tile);
                        tile.row.out = wide.data();
                        kernels::fast::attendTile(tile);
                        for (std::size_t i = 0; i < wide.size(); ++i) {
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(narrow[i])) << "at " << i;
                        }
                    }
                }
            }
        }
    }
}

// A decode step scores its keys by rows a short run at a time, between requests for the rows
// ahead; that gives the bits of one call over the whole block only while a key's score does not
// depend on which keys share its pass. Every run start and length, against the one call.
TEST(FastKernelsTest, RowScoresOfAKeyDoNotDependOnTheKeysScoredWithIt) {
    if (!kernels::fast::wide::available()) GTEST_SKIP() << "This CPU has no 512-bit loops to compare.";
    std::mt19937 generator(31);
    constexpr std::int64_t keys = 37;
    for (const Dtype cache : {float32, bfloat16, float16}) {
        for (const std::int64_t head : {20, 64, 128}) {
            for (const std::int64_t lanes : {1, 3, 4, 8}) {
                SCOPED_TRACE(testing::Message() << dtypeName(cache) << ", head " << head << ", " << lanes << " lanes");
                const Array q = randomArray({lanes, head}, generator);
                const Array k = randomArray({keys, head + 2}, generator, cache);
                std::vector<const float*> queries;
                for (std::int64_t l = 0; l < lanes; ++l) queries.push_back(q.data<float>() + l * head);
                // The kernel loads the query rows aligned.
                alignas(64) float rows[kernels::fast::wide::maxRowLanes * kernels::fast::wide::maxWideHeadSize];
                kernels::fast::wide::packQueryRows(queries.data(), lanes, head, rows);
                const auto cacheType = cacheElementOf(cache);
                const auto element = static_cast<std::int64_t>(size_of(cache));
                std::vector<float> whole(static_cast<std::size_t>(lanes * keys));
                kernels::fast::wide::scoreKeyRows(cacheType, k.raw_data(), head + 2, keys, head, rows, lanes, 0.125f, whole.data(), keys);
                for (std::int64_t start = 0; start < keys; ++start) {
                    for (std::int64_t count = 1; start + count <= keys; ++count) {
                        std::vector<float> run(static_cast<std::size_t>(lanes * keys), -1.0f);
                        const auto* from = static_cast<const std::byte*>(k.raw_data()) + start * (head + 2) * element;
                        kernels::fast::wide::scoreKeyRows(cacheType, from, head + 2, count, head, rows, lanes, 0.125f, run.data() + start, keys);
                        for (std::int64_t l = 0; l < lanes; ++l) {
                            for (std::int64_t j = start; j < start + count; ++j) {
                                const auto at = static_cast<std::size_t>(l * keys + j);
                                ASSERT_EQ(std::bit_cast<std::uint32_t>(run[at]), std::bit_cast<std::uint32_t>(whole[at]))
                                    << "key " << j << " of a run of " << count << " from " << start << ", lane " << l;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(FastTest, RMSNormOfBfloat16IsComputedInFloat32) {
    std::mt19937 generator(13);
    const Array x = randomArray({3, 96}, generator, bfloat16) * 30.0f;
    const Array w = randomArray({96}, generator, bfloat16);
    const Array y = fast::rms_norm(x, w, 1e-6f);
    EXPECT_EQ(y.dtype(), bfloat16);
    // The same formula in float32, rounded once at the end.
    const Array xf = astype(x, float32);
    const Array expected = astype(xf * rsqrt(mean(square(xf), -1, true) + 1e-6f) * astype(w, float32), bfloat16);
    EXPECT_TRUE(array_equal(y, expected));

    const Array z = fast::layer_norm(x, w, Array(), 1e-5f);
    const Array centred = xf - mean(xf, -1, true);
    const Array expectedLayer = centred * rsqrt(mean(square(centred), -1, true) + 1e-5f) * astype(w, float32);
    EXPECT_TRUE(allclose(astype(z, float32), expectedLayer, 1e-2, 1e-2));
    EXPECT_THROW(fast::rms_norm(x, ones({95}), 1e-6f), ArrayError);
}

TEST(FastTest, AddAndNormEqualTheTwoCalls) {
    struct Case {
        Shape shape;
        Dtype x;
        Dtype residual;
        Shape residualShape;  // empty: the shape of x
        bool weighted;
    };
    const std::vector<Case> cases{
        {{1, 1, 2048}, bfloat16, bfloat16, {}, true},  // a decode step's row
        {{1, 1, 2048}, float32, float32, {}, true},    // the same in float32
        {{3, 5, 95}, float16, float16, {}, true},      // rows split across the pool, odd width
        {{64, 1000}, bfloat16, bfloat16, {}, true},    // many rows over the pool
        {{2, 7}, float32, float32, {}, false},
        {{4, 33}, bfloat16, float32, {}, true},        // promoted to float32
        {{6, 1}, float16, float16, {}, true},
        {{4, 8}, bfloat16, bfloat16, {8}, true},       // broadcast residual: the two calls themselves
    };
    std::mt19937 generator(19);
    for (const Case& c : cases) {
        SCOPED_TRACE(shapeText(c.shape) + " " + std::string(dtypeName(c.x)) + " + " + std::string(dtypeName(c.residual)));
        const Array x = randomArray(c.shape, generator, c.x) * 8.0f;
        const Array residual = randomArray(c.residualShape.empty() ? c.shape : c.residualShape, generator, c.residual) * 3.0f;
        const Array weight = c.weighted ? randomArray({c.shape.back()}, generator) : Array();
        const fast::SumAndNorm fused = fast::add_rms_norm(x, residual, weight, 1e-5f);
        const Array sum = add(x, residual);
        const Array normalized = fast::rms_norm(sum, weight, 1e-5f);
        EXPECT_EQ(fused.sum.dtype(), sum.dtype());
        EXPECT_EQ(fused.normalized.dtype(), normalized.dtype());
        EXPECT_TRUE(array_equal(fused.sum, sum));
        EXPECT_TRUE(array_equal(fused.normalized, normalized));
    }
    EXPECT_THROW(fast::add_rms_norm(ones({2, 8}), ones({2, 8}), ones({7}), 1e-5f), ArrayError);
}

TEST(FastTest, RopeInBothLayoutsAndWithAnOffset) {
    std::mt19937 generator(14);
    const Array x = randomArray({2, 3, 8, 16}, generator);
    for (const bool traditional : {false, true}) {
        SCOPED_TRACE(traditional);
        const Array full = fast::rope(x, 12, traditional, 10000.0f, 0.5f, 2);
        // Position p of the sequence read alone at offset 2 + p.
        const Array tail = fast::rope(slice(x, {0, 0, 5, 0}, {2, 3, 8, 16}), 12, traditional, 10000.0f, 0.5f, 7);
        EXPECT_TRUE(allclose(slice(full, {0, 0, 5, 0}, {2, 3, 8, 16}), tail, 1e-5, 1e-6));
        // Features past the rotated ones are untouched.
        EXPECT_TRUE(array_equal(slice(full, {0, 0, 0, 12}, {2, 3, 8, 16}), slice(x, {0, 0, 0, 12}, {2, 3, 8, 16})));
        // Frequencies given directly as 1 / base^(2i/dims).
        std::vector<float> periods;
        for (int i = 0; i < 6; ++i) periods.push_back(std::pow(10000.0f, 2.0f * i / 12));
        EXPECT_TRUE(allclose(fast::rope(x, 12, traditional, std::nullopt, 0.5f, 2, Array(periods, {6})), full, 1e-5, 1e-5));
    }
    // Rotate-half pairs feature i with i + dims/2: with only feature 0 set, position 1 moves
    // its cosine part to feature 0 and its sine part to feature 6.
    std::vector<float> unit(16, 0.0f);
    unit[0] = 1.0f;
    const auto half = fast::rope(Array(unit, {1, 16}), 12, false, 10000.0f, 1.0f, 1).toVector<double>();
    EXPECT_NEAR(half[0], std::cos(1.0), 1e-6);
    EXPECT_NEAR(half[6], std::sin(1.0), 1e-6);
    const auto interleaved = fast::rope(Array(unit, {1, 16}), 12, true, 10000.0f, 1.0f, 1).toVector<double>();
    EXPECT_NEAR(interleaved[1], std::sin(1.0), 1e-6);
}

// Rope reads 16-bit and float32 rows where they lie (head views of a projection's output,
// slices) and rounds each rotated row to the input's dtype: the result is, to the bit, the rotation
// of the float32 copy rounded afterwards. Layouts whose features are strided take a copy.
TEST(FastTest, RopeOfViewsIsTheRoundedRotationOfTheirFloatCopies) {
    std::mt19937 generator(15);
    for (const Dtype dtype : {float32, bfloat16, float16}) {
        const Array projected = randomArray({2, 3, 4 * 16}, generator, dtype);
        const Array deep = randomArray({2, 4, 9, 16}, generator, dtype);
        const struct {
            const char* name;
            Array x;
        } layouts[] = {{"head view", transpose(reshape(projected, {2, 3, 4, 16}), {0, 2, 1, 3})},
                       {"slice", slice(deep, {1, 1, 2, 0}, {2, 4, 7, 16})},
                       {"contiguous", deep},
                       {"strided features", transpose(randomArray({2, 4, 16, 5}, generator, dtype), {0, 1, 3, 2})}};
        for (const auto& layout : layouts) {
            for (const bool traditional : {false, true}) {
                SCOPED_TRACE(testing::Message() << dtypeName(dtype) << ", " << layout.name << (traditional ? ", traditional" : ""));
                const Array rotated = fast::rope(layout.x, 12, traditional, 10000.0f, 0.5f, 131);
                EXPECT_EQ(rotated.dtype(), dtype);
                EXPECT_EQ(rotated.shape(), layout.x.shape());
                const Array widened = fast::rope(astype(layout.x, float32), 12, traditional, 10000.0f, 0.5f, 131);
                EXPECT_TRUE(array_equal(rotated, astype(widened, dtype)));
                // Each row against the reference rotation of its own position.
                const auto values = astype(layout.x, float32).toVector<float>();
                std::vector<float> expected(values.size());
                std::vector<float> frequencies;
                for (int i = 0; i < 6; ++i) frequencies.push_back(0.5f * std::pow(10000.0f, -2.0f * static_cast<float>(i) / 12));
                const std::int64_t length = layout.x.shape(-2);
                for (std::size_t row = 0; row < values.size() / 16; ++row) {
                    kernels::fast::reference::ropeRow(values.data() + row * 16, expected.data() + row * 16, 16, 6, frequencies.data(),
                                                      static_cast<float>(131 + static_cast<std::int64_t>(row) % length), traditional);
                }
                EXPECT_TRUE(allclose(astype(rotated, float32), astype(astype(Array(expected, layout.x.shape()), dtype), float32), 1e-2, 1e-3));
            }
        }
    }
}

TEST(FastTest, RopeTablesKeptBetweenCallsNeverServeAnotherCall) {
    // A decode step calls rope at one offset for queries and keys of every layer; the cosines and
    // sines kept from one call must serve only calls with the same frequencies and positions.
    std::mt19937 generator(16);
    const Array x = randomArray({1, 4, 3, 8}, generator);
    const auto expected = [&](std::int64_t offset, const std::vector<float>& periods) {
        std::vector<float> rotated(static_cast<std::size_t>(x.size()));
        const auto values = x.toVector<float>();
        std::vector<float> frequencies;
        for (const float period : periods) frequencies.push_back(1.0f / period);
        for (std::int64_t row = 0; row < 12; ++row) {
            kernels::fast::reference::ropeRow(values.data() + row * 8, rotated.data() + row * 8, 8, 4, frequencies.data(),
                                              static_cast<float>(offset + row % 3), false);
        }
        return Array(rotated, x.shape());
    };
    const std::vector<float> slow{1.0f, 10.0f, 100.0f, 1000.0f};
    const std::vector<float> fast{1.0f, 2.0f, 4.0f, 8.0f};
    const struct {
        std::int64_t length;
        std::int64_t offset;
        const std::vector<float>* periods;
    } calls[] = {{1, 5, &slow}, {3, 5, &slow}, {1, 5, &slow}, {3, 6, &slow}, {3, 6, &fast}, {1, 5, &fast}, {3, 0, &slow}};
    for (const auto& call : calls) {
        SCOPED_TRACE(testing::Message() << call.length << " positions at " << call.offset);
        const Array input = slice(x, {0, 0, 0, 0}, {1, 4, call.length, 8});
        const Array rotated = fast::rope(input, 8, false, std::nullopt, 1.0f, call.offset, Array(*call.periods, {4}));
        EXPECT_TRUE(allclose(rotated, slice(expected(call.offset, *call.periods), {0, 0, 0, 0}, {1, 4, call.length, 8}), 1e-5, 1e-6));
    }
    // A base and a scale after the periods of the same base: the scale changes every angle.
    std::vector<float> base10{1.0f, std::pow(10.0f, 0.25f), std::pow(10.0f, 0.5f), std::pow(10.0f, 0.75f)};
    fast::rope(x, 8, false, std::nullopt, 1.0f, 2, Array(base10, {4}));
    for (float& period : base10) period /= 2.0f;
    EXPECT_TRUE(allclose(fast::rope(x, 8, false, 10.0f, 2.0f, 2), expected(2, base10), 1e-5, 1e-6));
}

TEST(FastTest, SwiGLUIsSiluOfTheGateTimesTheUp) {
    std::mt19937 generator(17);
    // One decode row, and a prefill's worth that goes to the thread pool.
    for (const Shape& shape : {Shape{1, 96}, Shape{70, 1000}}) {
        const Array gate = randomArray(shape, generator) * 6.0f;
        const Array up = randomArray(shape, generator);
        EXPECT_TRUE(allclose(fast::swiglu(gate, up), silu(gate) * up, 1e-6, 1e-6)) << shapeText(shape);
    }
    const Array gate = randomArray({2, 8}, generator, bfloat16);
    const Array y = fast::swiglu(gate, randomArray({2, 8}, generator, bfloat16));
    EXPECT_EQ(y.dtype(), bfloat16);
    EXPECT_EQ(y.shape(), (Shape{2, 8}));
    EXPECT_EQ(fast::swiglu(gate, astype(gate, float32)).dtype(), float32);
    EXPECT_THROW(fast::swiglu(gate, ones({2, 9})), ArrayError);
    EXPECT_THROW(fast::swiglu(gate, ones({2, 8}, int32)), ArrayError);
}

TEST(FastTest, RopeTakesAPositionPerRow) {
    std::mt19937 generator(20);
    const Array x = randomArray({2, 3, 4, 16}, generator);
    // Consecutive positions are an offset.
    EXPECT_TRUE(allclose(fast::rope(x, 12, false, 100.0f, 1.0f, Array({5, 6, 7, 8}, {4})), fast::rope(x, 12, false, 100.0f, 1.0f, 5),
                         1e-6, 1e-6));
    // Any other: each row as a rope of its own at that offset.
    const std::vector<std::int32_t> positions{3, -1, 0, 3};
    const Array turned = fast::rope(x, 16, false, std::nullopt, 2.0f, Array(positions, {4}), full({8}, 10.0f));
    for (std::int64_t l = 0; l < 4; ++l) {
        const Array row = slice(x, {0, 0, l, 0}, {2, 3, l + 1, 16});
        EXPECT_TRUE(allclose(slice(turned, {0, 0, l, 0}, {2, 3, l + 1, 16}),
                             fast::rope(row, 16, false, std::nullopt, 2.0f, positions[static_cast<std::size_t>(l)], full({8}, 10.0f)), 1e-6,
                             1e-6))
            << l;
    }
    EXPECT_THROW(fast::rope(x, 12, false, 100.0f, 1.0f, Array({1, 2}, {2})), ArrayError);
}

TEST(FastTest, GeGLUIsTheTanhGeluOfTheGateTimesTheUp) {
    std::mt19937 generator(18);
    for (const Shape& shape : {Shape{1, 96}, Shape{70, 1000}}) {
        const Array gate = randomArray(shape, generator) * 6.0f;
        const Array up = randomArray(shape, generator);
        const Array inner = (gate + gate * gate * gate * 0.044715f) * std::sqrt(2.0f / static_cast<float>(M_PI));
        const Array gelu = gate * 0.5f * (tanh(inner) + 1.0f);
        EXPECT_TRUE(allclose(fast::geglu(gate, up), gelu * up, 1e-5, 1e-6)) << shapeText(shape);
    }
    EXPECT_EQ(fast::geglu(randomArray({2, 8}, generator, bfloat16), randomArray({2, 8}, generator, bfloat16)).dtype(), bfloat16);
    EXPECT_THROW(fast::geglu(ones({2, 8}), ones({2, 9})), ArrayError);
}

TEST(FastTest, SoftcapLimitsLogitsSmoothly) {
    std::mt19937 generator(19);
    for (const Shape& shape : {Shape{1, 1, 512}, Shape{2, 70000}}) {
        const Array x = randomArray(shape, generator) * 100.0f;
        EXPECT_TRUE(allclose(fast::softcap(x, 30.0f), tanh(x / 30.0f) * 30.0f, 0, 30.0f * 1e-6f)) << shapeText(shape);
    }
    EXPECT_EQ(fast::softcap(randomArray({4}, generator, bfloat16), 30.0f).dtype(), bfloat16);
    EXPECT_THROW(fast::softcap(ones({2}), 0.0f), ArrayError);
}

// softmax(scale · q kᵀ + mask) v with repeated key heads, in double.
Array naiveAttention(const Array& q, const Array& k, const Array& v, float scale, const Array& additiveMask) {
    const std::int64_t repeats = q.shape(1) / k.shape(1);
    const Array kr = astype(repeat(k, repeats, 1), float64);
    const Array vr = astype(repeat(v, repeats, 1), float64);
    Array scores = matmul(astype(q, float64), swapaxes(kr, -1, -2)) * static_cast<double>(scale);
    if (additiveMask.valid()) scores = scores + astype(additiveMask, float64);
    const Array weights = exp(scores - max(scores, -1, true));
    return astype(matmul(weights / sum(weights, -1, true), vr), float32);
}

TEST(FastTest, AttentionMatchesTheDefinitionWithGroupedHeadsAndMasks) {
    std::mt19937 generator(15);
    const Array q = randomArray({2, 8, 5, 64}, generator);
    const Array k = randomArray({2, 2, 9, 64}, generator);
    const Array v = randomArray({2, 2, 9, 32}, generator);
    const Array additive = randomArray({8, 5, 9}, generator);  // one mask per query head
    const Array y = fast::scaled_dot_product_attention(q, k, v, 0.125f, {false, additive});
    ASSERT_EQ(y.shape(), (Shape{2, 8, 5, 32}));
    EXPECT_TRUE(allclose(y, naiveAttention(q, k, v, 0.125f, additive), 1e-5, 1e-5));
    // Keys and values of different dtypes are read as float32 copies.
    const Array kb = astype(k, bfloat16);
    EXPECT_TRUE(allclose(fast::scaled_dot_product_attention(q, kb, v, 0.125f, {false, additive}), naiveAttention(q, kb, v, 0.125f, additive),
                         1e-5, 1e-5));

    // Causal: query i of the last 5 sees keys up to 4 + i; the same as a boolean mask.
    std::vector<bool> allowed;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 9; ++j) allowed.push_back(j <= i + 4);
    }
    const Array boolMask(allowed, {1, 1, 5, 9});
    const Array causal = fast::scaled_dot_product_attention(q, k, v, 0.125f, {true, Array()});
    EXPECT_TRUE(allclose(causal, fast::scaled_dot_product_attention(q, k, v, 0.125f, {false, boolMask}), 1e-6, 1e-6));
    EXPECT_TRUE(allclose(causal, naiveAttention(q, k, v, 0.125f, where(boolMask, 0.0f, -1e30f)), 1e-5, 1e-5));
    EXPECT_THROW(fast::scaled_dot_product_attention(q, randomArray({2, 3, 9, 64}, generator), v, 1.0f), ArrayError);

    // More query heads per key head than one pass serves (20 on one).
    const Array manyQ = randomArray({1, 20, 3, 64}, generator);
    const Array oneK = randomArray({1, 1, 7, 64}, generator);
    const Array oneV = randomArray({1, 1, 7, 64}, generator);
    const Array perHead = randomArray({20, 3, 7}, generator);
    EXPECT_TRUE(allclose(fast::scaled_dot_product_attention(manyQ, oneK, oneV, 0.125f, {false, perHead}),
                         naiveAttention(manyQ, oneK, oneV, 0.125f, perHead), 1e-5, 1e-5));
}

// Long enough caches that the keys of one head are cut into ranges on several threads.
TEST(FastTest, LongCachesInEveryDtypeAndLayoutMatchTheDefinition) {
    enum class Masking { causal, boolean, additive };
    struct Case {
        std::int64_t heads, kvHeads, queries;
        Dtype cache;
        Masking masking;
    };
    const Case cases[] = {
        {8, 8, 1, float32, Masking::causal},  {8, 2, 1, bfloat16, Masking::causal}, {16, 2, 1, float16, Masking::boolean},
        {8, 1, 1, bfloat16, Masking::additive}, {4, 1, 3, float32, Masking::causal}, {8, 2, 4, bfloat16, Masking::boolean},
        {16, 2, 2, float16, Masking::additive}, {12, 1, 1, float32, Masking::boolean},  // 12 on one: runs of 8 and 4
    };
    std::mt19937 generator(20);
    const std::int64_t keys = 1001, head = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heads << " on " << c.kvHeads << ", " << c.queries << " positions, " << dtypeName(c.cache)
                                        << ", mask " << static_cast<int>(c.masking));
        const Array q = randomArray({2, c.heads, c.queries, head}, generator);
        // The cache is the first `keys` positions of a longer preallocated buffer.
        const Array kBuffer = randomArray({2, c.kvHeads, keys + 37, head}, generator, c.cache);
        const Array vBuffer = randomArray({2, c.kvHeads, keys + 37, head}, generator, c.cache);
        const Array k = slice(kBuffer, {0, 0, 0, 0}, {2, c.kvHeads, keys, head});
        const Array v = slice(vBuffer, {0, 0, 0, 0}, {2, c.kvHeads, keys, head});
        fast::AttentionMask mask;
        Array additive;
        if (c.masking == Masking::causal) {
            mask.causal = true;
            std::vector<float> values;
            for (std::int64_t i = 0; i < c.queries; ++i) {
                for (std::int64_t j = 0; j < keys; ++j) values.push_back(j <= i + keys - c.queries ? 0.0f : -1e30f);
            }
            additive = Array(values, {c.queries, keys});
        } else if (c.masking == Masking::boolean) {
            // Query head 1 sees nothing: its output is zeros, which the definition below does not give.
            std::vector<bool> allowed;
            for (std::int64_t h = 0; h < c.heads; ++h) {
                for (std::int64_t i = 0; i < c.queries * keys; ++i) allowed.push_back(h != 1 && (i * 7 + h) % 5 != 0);
            }
            mask.array = Array(allowed, {c.heads, c.queries, keys});
            additive = where(mask.array, 0.0f, -1e30f);
        } else {
            mask.array = randomArray({1, c.heads, c.queries, keys}, generator) * 3.0f;
            additive = mask.array;
        }
        const Array y = fast::scaled_dot_product_attention(q, k, v, 0.125f, mask);
        Array expected = naiveAttention(q, k, v, 0.125f, additive);
        if (c.masking == Masking::boolean) {
            expected = slice_update(expected, zeros({2, 1, c.queries, head}), {0, 1, 0, 0}, {2, 2, c.queries, head});
        }
        EXPECT_TRUE(allclose(y, expected, 1e-5, 1e-5));
        // The slices are read in place with their strides: the same figures as contiguous copies.
        EXPECT_TRUE(array_equal(fast::scaled_dot_product_attention(q, contiguous(k), contiguous(v), 0.125f, mask), y));
    }
}

// Every query of contiguous q [B, H, L, D] against k, v [B, Hk, Lk, D] on its own, in double;
// `mask` is null or additive over [H, L, Lk].
std::vector<float> referenceAttention(const Array& q, const Array& k, const Array& v, float scale, bool causal, const float* mask) {
    const std::int64_t batches = q.shape(0), heads = q.shape(1), positions = q.shape(2), head = q.shape(3);
    const std::int64_t kvHeads = k.shape(1), keys = k.shape(2);
    std::vector<float> out(static_cast<std::size_t>(q.size()));
    const auto at = [](const Array& a, std::int64_t index) { return static_cast<const std::byte*>(a.raw_data()) + index * a.itemsize(); };
    for (std::int64_t b = 0; b < batches; ++b) {
        for (std::int64_t h = 0; h < heads; ++h) {
            for (std::int64_t i = 0; i < positions; ++i) {
                const std::int64_t kv = (b * kvHeads + h / (heads / kvHeads)) * keys * head;
                const std::int64_t row = (b * heads + h) * positions + i;
                const kernels::fast::AttentionRow attention{q.data<float>() + row * head, at(k, kv), head, at(v, kv), head,
                                                            mask != nullptr ? mask + (h * positions + i) * keys : nullptr, keys,
                                                            causal ? i + keys - positions + 1 : keys, head, head, scale,
                                                            out.data() + row * head, 1, 0, 0, 0, cacheElementOf(k.dtype())};
                kernels::fast::reference::attendRow(attention);
            }
        }
    }
    return out;
}

// Prefills whose positions are attended a few at a time: counts that are no multiple of that,
// cached prefixes (more keys than positions) and fewer keys than positions, every mask and cache
// element, and from one to sixteen query heads on a key head.
TEST(FastTest, PrefillPositionsMatchTheReferenceRowByRow) {
    enum class Masking { causal, boolean, additive };
    struct Case {
        std::int64_t heads, kvHeads, positions, keys;
        Dtype cache;
        Masking masking;
    };
    const Case cases[] = {
        {8, 2, 7, 7, bfloat16, Masking::causal},    {8, 8, 13, 60, float32, Masking::causal},  {12, 2, 10, 300, float16, Masking::causal},
        {4, 2, 6, 3, float32, Masking::causal},     {6, 1, 9, 9, float32, Masking::boolean},    {4, 1, 5, 33, float16, Masking::boolean},
        {16, 2, 6, 140, bfloat16, Masking::additive}, {32, 2, 11, 200, bfloat16, Masking::causal}, {8, 4, 37, 600, float32, Masking::additive},
    };
    std::mt19937 generator(22);
    const std::int64_t head = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heads << " on " << c.kvHeads << ", " << c.positions << " positions, " << c.keys << " keys, "
                                        << dtypeName(c.cache) << ", mask " << static_cast<int>(c.masking));
        const Array q = randomArray({2, c.heads, c.positions, head}, generator);
        const Array k = randomArray({2, c.kvHeads, c.keys, head}, generator, c.cache);
        const Array v = randomArray({2, c.kvHeads, c.keys, head}, generator, c.cache);
        fast::AttentionMask mask;
        std::vector<float> additive;
        if (c.masking == Masking::causal) {
            mask.causal = true;
        } else if (c.masking == Masking::boolean) {
            // Query head 1 sees nothing at all, and every fifth key is hidden from the others.
            std::vector<bool> allowed;
            for (std::int64_t h = 0; h < c.heads; ++h) {
                for (std::int64_t i = 0; i < c.positions * c.keys; ++i) {
                    allowed.push_back(h != 1 && (i * 7 + h) % 5 != 0);
                    additive.push_back(allowed.back() ? 0.0f : -std::numeric_limits<float>::infinity());
                }
            }
            mask.array = Array(allowed, {c.heads, c.positions, c.keys});
        } else {
            mask.array = randomArray({1, c.heads, c.positions, c.keys}, generator) * 3.0f;
            additive = mask.array.toVector<float>();
        }
        const Array y = fast::scaled_dot_product_attention(q, k, v, 0.125f, mask);
        expectClose(y.toVector<float>(), referenceAttention(q, k, v, 0.125f, mask.causal, additive.empty() ? nullptr : additive.data()), 1e-5);
    }
}

// Decode steps over long caches, whose keys are cut into ranges of unequal lengths: rows of one
// length, and per-head masks that give rows of very different lengths (a head that sees five
// keys, one that sees none) so that a range may hold short rows whole between two cut ones.
TEST(FastTest, DecodeStepsOverLongCachesMatchTheReferenceRowByRow) {
    struct Case {
        std::int64_t heads, kvHeads, keys;
        Dtype cache;
        bool perHeadMask;
    };
    const Case cases[] = {
        {32, 8, 4097, bfloat16, false}, {8, 1, 1500, float32, false}, {12, 1, 6000, float16, false},
        {8, 2, 3000, bfloat16, true},   {16, 4, 4096, float32, true},
    };
    std::mt19937 generator(26);
    const std::int64_t head = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heads << " on " << c.kvHeads << ", " << c.keys << " keys, " << dtypeName(c.cache)
                                        << (c.perHeadMask ? ", a mask per head" : ""));
        const Array q = randomArray({2, c.heads, 1, head}, generator);
        const Array k = randomArray({2, c.kvHeads, c.keys, head}, generator, c.cache);
        const Array v = randomArray({2, c.kvHeads, c.keys, head}, generator, c.cache);
        fast::AttentionMask mask;
        std::vector<float> additive;
        if (c.perHeadMask) {
            std::vector<bool> allowed;
            for (std::int64_t h = 0; h < c.heads; ++h) {
                for (std::int64_t j = 0; j < c.keys; ++j) {
                    allowed.push_back(h == 0 ? j < 5 : h != 1 && (j * 7 + h) % 5 != 0);
                    additive.push_back(allowed.back() ? 0.0f : -std::numeric_limits<float>::infinity());
                }
            }
            mask.array = Array(allowed, {c.heads, 1, c.keys});
        }
        const Array y = fast::scaled_dot_product_attention(q, k, v, 0.125f, mask);
        expectClose(y.toVector<float>(), referenceAttention(q, k, v, 0.125f, false, additive.empty() ? nullptr : additive.data()), 1e-5);
    }
}

// Boolean masks that leave few keys: scattered keys of a long cache, one mask for every head or
// one per head (which gives every query head a row of its own), beside the causal limit, and a
// query that sees none; and a decode step whose mask keeps well over half the keys (a sparse
// attention's budget), with eight query heads on a key head. Keys the mask hides are NaN in the
// cache, so reading one would show.
TEST(FastTest, SparseBooleanMasksReadOnlyTheKeysTheyAllow) {
    struct Case {
        std::int64_t heads, kvHeads, positions, keys;
        bool perHead, causal;
        Dtype cache;
        double density;
        bool lastSeesNone;  // the last query of batch row 1
    };
    const Case cases[] = {
        {4, 2, 1, 32768, false, false, bfloat16, 0.05, true}, {8, 2, 3, 2000, true, false, float32, 0.05, true},
        {4, 1, 5, 300, false, true, float16, 0.05, true},     {16, 2, 1, 4097, false, false, bfloat16, 0.6, false},
    };
    std::mt19937 generator(24);
    const std::int64_t head = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heads << " on " << c.kvHeads << ", " << c.positions << " positions, " << c.keys << " keys"
                                        << (c.perHead ? ", per head" : "") << (c.causal ? ", causal" : ""));
        const std::int64_t maskHeads = c.perHead ? c.heads : 1;
        std::bernoulli_distribution allow(c.density);
        std::vector<bool> allowed;
        std::vector<bool> anyAllowed(static_cast<std::size_t>(c.keys), false);
        for (std::int64_t b = 0; b < 2; ++b) {
            for (std::int64_t h = 0; h < maskHeads; ++h) {
                for (std::int64_t i = 0; i < c.positions; ++i) {
                    for (std::int64_t j = 0; j < c.keys; ++j) {
                        const bool seen = allow(generator) && !(c.lastSeesNone && b == 1 && i == c.positions - 1);
                        allowed.push_back(seen);
                        const bool beforeLimit = !c.causal || j <= i + c.keys - c.positions;
                        if (seen && beforeLimit) anyAllowed[static_cast<std::size_t>(j)] = true;
                    }
                }
            }
        }
        const fast::AttentionMask mask{c.causal, Array(allowed, {2, maskHeads, c.positions, c.keys})};
        const Array readable = reshape(Array(anyAllowed, {c.keys}), {1, 1, c.keys, 1});
        const Array q = randomArray({2, c.heads, c.positions, head}, generator);
        const Array k = randomArray({2, c.kvHeads, c.keys, head}, generator);
        const Array v = randomArray({2, c.kvHeads, c.keys, head}, generator);
        const auto poisoned = [&](const Array& a) { return astype(where(readable, a, std::numeric_limits<float>::quiet_NaN()), c.cache); };
        const Array kc = poisoned(k), vc = poisoned(v);
        const Array y = fast::scaled_dot_product_attention(q, kc, vc, 0.125f, mask);

        // The reference sees clean keys under the additive form of the mask, per query head.
        const Array kr = astype(astype(k, c.cache), float32), vr = astype(astype(v, c.cache), float32);
        std::vector<float> expected;
        for (std::int64_t b = 0; b < 2; ++b) {
            const auto one = [&](const Array& a) { return contiguous(slice(a, {b, 0, 0, 0}, {b + 1, a.shape(1), a.shape(2), a.shape(3)})); };
            Array additive = where(slice(mask.array, {b, 0, 0, 0}, {b + 1, maskHeads, c.positions, c.keys}), 0.0f,
                                   -std::numeric_limits<float>::infinity());
            additive = contiguous(broadcast_to(reshape(additive, {1, maskHeads, c.positions, c.keys}), {1, c.heads, c.positions, c.keys}));
            const auto part = referenceAttention(one(q), one(kr), one(vr), 0.125f, c.causal, additive.data<float>());
            expected.insert(expected.end(), part.begin(), part.end());
        }
        expectClose(y.toVector<float>(), expected, 1e-5);
        const auto values = y.toVector<float>();
        for (std::int64_t h = 0; h < (c.lastSeesNone ? c.heads : 0); ++h) {
            for (std::int64_t d = 0; d < head; ++d) {
                EXPECT_EQ(values[static_cast<std::size_t>(((c.heads + h) * c.positions + c.positions - 1) * head + d)], 0.0f);
            }
        }
    }
}

// Rows whose keys several threads attend in parts are merged by the thread that finishes the
// row's last part: the same bits as merging them all afterwards, call after call (a merge that
// began before every part had finished would differ). A decode step over listed keys, one over
// every key, and a prefill whose position tiles leave rows whole.
TEST(FastTest, RowsMergedWhereTheyFinishGiveTheBitsOfAMergeAfterwards) {
    struct Case {
        std::int64_t heads, kvHeads, positions, keys;
        bool sparse;
    };
    std::mt19937 generator(25);
    for (const Case c : {Case{16, 2, 1, 4097, true}, Case{8, 2, 1, 3000, false}, Case{4, 1, 6, 2000, false}}) {
        SCOPED_TRACE(testing::Message() << c.heads << " on " << c.kvHeads << ", " << c.positions << " positions, " << c.keys << " keys");
        const Array q = randomArray({1, c.heads, c.positions, 128}, generator);
        const Array k = astype(randomArray({1, c.kvHeads, c.keys, 128}, generator), bfloat16);
        const Array v = astype(randomArray({1, c.kvHeads, c.keys, 128}, generator), bfloat16);
        std::vector<bool> allowed;
        for (std::int64_t j = 0; j < c.keys; ++j) allowed.push_back(j % 8 < 4 || j + 1 == c.keys);
        const fast::AttentionMask mask{!c.sparse && c.positions > 1, c.sparse ? Array(allowed, {1, 1, 1, c.keys}) : Array()};
        fast::mergeCutRowsWhereTheyFinish(false);
        const std::vector<float> afterwards = fast::scaled_dot_product_attention(q, k, v, 0.09f, mask).toVector<float>();
        fast::mergeCutRowsWhereTheyFinish(true);
        for (int call = 0; call < 20; ++call) {
            ASSERT_EQ(fast::scaled_dot_product_attention(q, k, v, 0.09f, mask).toVector<float>(), afterwards) << "call " << call;
        }
    }
}

// A 16-bit result is written row by row as rows finish: the float32 result rounded, whether the
// row was attended whole, in parts, in a tile of positions or over listed keys, or saw no key.
TEST(FastTest, SixteenBitResultsAreTheFloatResultsRounded) {
    struct Case {
        std::int64_t heads, kvHeads, positions, keys;
        bool sparse, causal;
    };
    std::mt19937 generator(27);
    for (const Dtype dtype : {bfloat16, float16}) {
        for (const Case c : {Case{16, 2, 1, 4097, true, false}, Case{8, 2, 1, 3000, false, false}, Case{4, 1, 40, 40, false, true},
                             Case{4, 2, 3, 600, true, false}}) {
            SCOPED_TRACE(testing::Message() << dtypeName(dtype) << ", " << c.heads << " on " << c.kvHeads << ", " << c.positions << " positions, "
                                            << c.keys << " keys");
            const Array q = astype(randomArray({1, c.heads, c.positions, 64}, generator), dtype);
            const Array k = astype(randomArray({1, c.kvHeads, c.keys, 64}, generator), dtype);
            const Array v = astype(randomArray({1, c.kvHeads, c.keys, 64}, generator), dtype);
            std::vector<bool> allowed;
            for (std::int64_t i = 0; i < c.positions; ++i) {
                // The last position of a sparse case sees no key.
                for (std::int64_t j = 0; j < c.keys; ++j) allowed.push_back(j % 8 < 3 && !(c.positions > 1 && i + 1 == c.positions));
            }
            const fast::AttentionMask mask{c.causal, c.sparse ? Array(allowed, {1, 1, c.positions, c.keys}) : Array()};
            const Array narrow = fast::scaled_dot_product_attention(q, k, v, 0.1f, mask);
            ASSERT_EQ(narrow.dtype(), dtype);
            const Array rounded = astype(fast::scaled_dot_product_attention(astype(q, float32), k, v, 0.1f, mask), dtype);
            EXPECT_EQ(astype(narrow, float32).toVector<float>(), astype(rounded, float32).toVector<float>());
        }
    }
}

TEST(FastTest, PaddedHeadsAndCachedStepsGiveTheSameAttention) {
    std::mt19937 generator(16);
    // Head size 72 zero-padded to 80 (with the scale of 72) is unchanged.
    const Array q = randomArray({1, 4, 6, 72}, generator);
    const Array k = randomArray({1, 2, 6, 72}, generator);
    const Array v = randomArray({1, 2, 6, 72}, generator);
    const float scale = 1.0f / std::sqrt(72.0f);
    const auto padded = [](const Array& a) { return pad(a, {{0, 0}, {0, 0}, {0, 0}, {0, 8}}); };
    const Array plain = fast::scaled_dot_product_attention(q, k, v, scale, {true, Array()});
    const Array wide = fast::scaled_dot_product_attention(padded(q), padded(k), padded(v), scale, {true, Array()});
    EXPECT_TRUE(allclose(slice(wide, {0, 0, 0, 0}, {1, 4, 6, 72}), plain, 1e-6, 1e-7));

    // Prefill of 10 then one cached step equals one call over 11 positions.
    const Array qs = randomArray({1, 8, 11, 128}, generator);
    const Array ks = randomArray({1, 2, 11, 128}, generator);
    const Array vs = randomArray({1, 2, 11, 128}, generator);
    const Array all = fast::scaled_dot_product_attention(qs, ks, vs, 0.088f, {true, Array()});
    const Array prefill = fast::scaled_dot_product_attention(slice(qs, {0, 0, 0, 0}, {1, 8, 10, 128}), slice(ks, {0, 0, 0, 0}, {1, 2, 10, 128}),
                                                             slice(vs, {0, 0, 0, 0}, {1, 2, 10, 128}), 0.088f, {true, Array()});
    const Array step = fast::scaled_dot_product_attention(slice(qs, {0, 0, 10, 0}, {1, 8, 11, 128}), ks, vs, 0.088f, {true, Array()});
    EXPECT_TRUE(allclose(concatenate({prefill, step}, 2), all, 0, 1e-5));
}

TEST(RandomTest, CategoricalDrawsAreReproducibleAndFollowTheProbabilities) {
    const Array logits = log(Array({0.2f, 0.5f, 0.3f, 0.0f}));
    const Array first = random::categorical(logits, 1234, -1, 100);
    ASSERT_EQ(first.shape(), (Shape{100}));
    EXPECT_TRUE(array_equal(first, random::categorical(logits, 1234, -1, 100)));
    EXPECT_FALSE(array_equal(first, random::categorical(logits, 1235, -1, 100)));

    const auto draws = random::categorical(logits, 99, -1, 20000).toVector<std::uint32_t>();
    std::vector<double> counts(4, 0);
    for (const auto d : draws) counts[d] += 1;
    EXPECT_NEAR(counts[0] / 20000, 0.2, 0.015);
    EXPECT_NEAR(counts[1] / 20000, 0.5, 0.015);
    EXPECT_EQ(counts[3], 0);  // probability zero (logit −∞) is never drawn

    // One draw per row of a batch, along another axis.
    const Array batch = transpose(log(Array({0.0f, 1.0f, 1.0f, 0.0f}, {2, 2})));
    EXPECT_EQ(random::categorical(batch, 5, 0).toVector<std::uint32_t>(), (std::vector<std::uint32_t>{1, 0}));
}

// A single draw over a long row is split over the threads; it must equal the same row drawn
// whole, as it is when the batch has a row for every thread.
TEST(RandomTest, ASplitDrawEqualsTheWholeDraw) {
    std::mt19937 generator(5);
    const Array row = multiply(randomArray({50000}, generator), 0.1f);
    const int threads = ThreadPool::shared().threadCount();
    const Array batch = broadcast_to(expand_dims(row, 0), {threads, 50000});
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        EXPECT_EQ(random::categorical(row, seed).item<std::uint32_t>(), random::categorical(batch, seed).toVector<std::uint32_t>()[0])
            << seed;
    }
}

TEST(ConvolutionTest, DepthwiseConvolutionOverCarriedHistoryGivesOneRowPerNewRow) {
    std::mt19937 generator(17);
    const std::int64_t channels = 6, kernel = 4, dilation = 3, history = 9, length = 5;
    const Array state = randomArray({1, history, channels}, generator);
    const Array x = randomArray({1, length, channels}, generator);
    const Array w = randomArray({channels, kernel, 1}, generator);
    const Array y = conv1d(concatenate({state, x}, 1), w, 1, 0, dilation, static_cast<int>(channels));
    ASSERT_EQ(y.shape(), (Shape{1, length, channels}));
    const auto all = concatenate({state, x}, 1).toVector<double>();
    const auto weights = w.toVector<double>();
    const auto out = y.toVector<double>();
    for (std::int64_t t = 0; t < length; ++t) {
        for (std::int64_t c = 0; c < channels; ++c) {
            double total = 0;
            for (std::int64_t tap = 0; tap < kernel; ++tap) {
                total += all[static_cast<std::size_t>((t + tap * dilation) * channels + c)] * weights[static_cast<std::size_t>(c * kernel + tap)];
            }
            EXPECT_NEAR(out[static_cast<std::size_t>(t * channels + c)], total, 1e-5);
        }
    }
}

TEST(ConvolutionTest, PatchConvolutionIsOneProductPerPatch) {
    std::mt19937 generator(18);
    const Array input = randomArray({2, 4, 5, 6, 3}, generator);  // H = 5 leaves one row unused
    const Array weight = randomArray({7, 2, 2, 3, 3}, generator);
    const Array y = conv3d(input, weight, {2, 2, 3});
    ASSERT_EQ(y.shape(), (Shape{2, 2, 2, 2, 7}));
    const auto in = input.toVector<double>();
    const auto w = weight.toVector<double>();
    const auto out = y.toVector<double>();
    const auto at = [](std::int64_t n, std::int64_t d, std::int64_t h, std::int64_t x, std::int64_t c) {
        return static_cast<std::size_t>((((n * 4 + d) * 5 + h) * 6 + x) * 3 + c);
    };
    for (std::int64_t n = 0; n < 2; ++n)
        for (std::int64_t d = 0; d < 2; ++d)
            for (std::int64_t h = 0; h < 2; ++h)
                for (std::int64_t x = 0; x < 2; ++x)
                    for (std::int64_t o = 0; o < 7; ++o) {
                        double total = 0;
                        for (std::int64_t a = 0; a < 2; ++a)
                            for (std::int64_t b = 0; b < 2; ++b)
                                for (std::int64_t e = 0; e < 3; ++e)
                                    for (std::int64_t c = 0; c < 3; ++c)
                                        total += in[at(n, 2 * d + a, 2 * h + b, 3 * x + e, c)] * w[static_cast<std::size_t>((((o * 2 + a) * 2 + b) * 3 + e) * 3 + c)];
                        EXPECT_NEAR(out[static_cast<std::size_t>((((n * 2 + d) * 2 + h) * 2 + x) * 7 + o)], total, 1e-5);
                    }
    EXPECT_THROW(conv3d(input, weight, {1, 1, 1}), ArrayError);
}

}  // namespace
}  // namespace korvel::mx
