#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/EmbeddingLookup.h"

namespace korvel::models {
namespace {

std::shared_ptr<mx::QuantizedEmbedding> packedTable(std::int64_t rows, std::int64_t hidden, mx::QuantizationSettings settings, mx::Dtype scales) {
    std::mt19937 generator(17);
    std::normal_distribution<float> normal(0, 1);
    std::vector<float> values(static_cast<std::size_t>(rows * hidden));
    for (float& value : values) value = normal(generator);
    mx::Embedding plain(rows, hidden);
    plain.update({{"weight", mx::astype(mx::Array(values, {rows, hidden}), scales)}});
    return mx::QuantizedEmbedding::from_embedding(plain, settings);
}

// The rows as the packed table's gathered rows dequantise to float32.
mx::Array gatheredRows(const mx::QuantizedMatrix& e, const std::vector<std::int32_t>& ids) {
    const mx::Array at(ids, {static_cast<std::int64_t>(ids.size())});
    return mx::dequantize(mx::take(e.w, at, 0), mx::take(e.scales, at, 0), mx::take(e.biases, at, 0), e.group_size, e.bits, e.mode,
                          mx::float32);
}

// A step's few ids, read from the packed table in place, are the gathered rows bit for bit (and
// scaled, the gathered rows multiplied), for codes that straddle words, every group size and
// float scales, with ids of either width; a
// negative id counts from the end, and one outside the table is refused, as the gather does.
TEST(EmbeddingLookupTest, FewIdsReadFromThePackedTableAreTheGatheredRows) {
    struct Case {
        mx::QuantizationSettings settings;
        mx::Dtype scales;
    };
    const std::vector<Case> cases = {{{64, 4}, mx::bfloat16}, {{32, 3}, mx::bfloat16}, {{128, 8}, mx::float32}, {{64, 6}, mx::float16}};
    const std::vector<std::vector<std::int32_t>> idSets = {{0}, {299}, {5, -1}, {5, 5, 120, 0, 299, 42, 7, 8}, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}};
    for (const Case& c : cases) {
        const auto table = packedTable(300, 256, c.settings, c.scales);
        const std::optional<mx::QuantizedMatrix> packed = mx::withCheckedLayout(table->packed());
        for (const auto& ids : idSets) {
            const std::string label = std::to_string(c.settings.bits) + " bits, group " + std::to_string(c.settings.groupSize) + ", " +
                                      std::to_string(ids.size()) + " ids";
            const mx::Array expected = gatheredRows(*packed, ids);
            const auto length = static_cast<std::int64_t>(ids.size());
            std::vector<std::int64_t> wide(ids.begin(), ids.end());
            for (const mx::Array& tokens : {mx::Array(ids, {1, length}), mx::Array(wide, {1, length})}) {
                for (const std::optional<float> scale : {std::optional<float>(), std::optional<float>(39.191835f)}) {
                    const mx::Array rows = embedTokens(tokens, *table, packed, 256, scale);
                    ASSERT_EQ(rows.shape(), (mx::Shape{1, length, 256})) << label;
                    ASSERT_EQ(rows.dtype(), mx::float32) << label;
                    const std::vector<float> got = rows.toVector<float>();
                    const std::vector<float> want = (scale ? mx::multiply(expected, *scale) : expected).toVector<float>();
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << label << (scale ? ", scaled" : "");
                }
            }
        }
        for (const std::int32_t outside : {300, -301}) {
            EXPECT_THROW(embedTokens(mx::Array(std::vector<std::int32_t>{2, outside}, {1, 2}), *table, packed, 256), mx::ArrayError) << outside;
        }
    }
}

}  // namespace
}  // namespace korvel::models
