/*
 * Helpers shared by the tests: one writes a configuration file, one builds a small text record,
 * one compares an array with a double reference, and one unpacks affine weights independently of
 * the array library's own kernels.
 */
#include "BrightArcTestSupport.h"

#include <algorithm>

#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpVisionEncoder44.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::brightarc::test {

void writeConfiguration(const std::filesystem::path& folder, const nlohmann::json& json) {
    korvel::test::writeFile(folder / "config.json", json.dump());
}

Qwen4ExpTextConfiguration smallTextConfiguration(std::int64_t hiddenSize, std::int64_t streams, std::int64_t lowRank) {
    Qwen4ExpTextConfiguration configuration;
    configuration.hiddenSize = hiddenSize;
    configuration.hcCount = streams;
    configuration.hcLowrank = lowRank;
    return configuration;
}

void expectCloseRelativeToLargest(const mx::Array& actual, const std::vector<double>& expected, double tolerance) {
    const std::vector<double> values = actual.toVector<double>();
    // Stops before the loop indexes past the shorter vector; ASSERT returns from this helper only,
    // so the calling test goes on.
    ASSERT_EQ(values.size(), expected.size()) << mx::shapeText(actual.shape());
    double largest = 0;
    for (double value : expected) largest = std::max(largest, std::abs(value));
    // The floor matters when every expected value is 0: the bound is then tolerance · 1e-30, which
    // demands practically exact zeros.
    const double bound = tolerance * std::max(largest, 1e-30);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], bound) << "at " << i;
}

std::vector<double> unpackAffine(const mx::Array& packed, const mx::Array& scales, const mx::Array& biases, int groupSize, int bits) {
    const std::int64_t rows = packed.shape(0);
    const std::int64_t words = packed.shape(1);
    // A row's words are filled completely: 16 words at 4 bits make 128 columns.
    const std::int64_t columns = words * 32 / bits;
    const std::vector<std::uint32_t> codes = packed.toVector<std::uint32_t>();
    const std::vector<double> scale = scales.toVector<double>();
    const std::vector<double> bias = biases.toVector<double>();
    std::vector<double> values(static_cast<std::size_t>(rows * columns));
    const std::int64_t groups = columns / groupSize;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < columns; ++c) {
            const std::int64_t bit = c * bits;
            std::uint64_t stream = codes[static_cast<std::size_t>(r * words + bit / 32)];
            // A code may straddle two words: at 6 bits, column 5 starts at bit 30 and takes 2 bits
            // from word 0 and 4 from word 1. The last word of a row has no successor to join,
            // since codes never run on into the next row.
            if (bit / 32 + 1 < words) stream |= static_cast<std::uint64_t>(codes[static_cast<std::size_t>(r * words + bit / 32 + 1)]) << 32;
            const std::uint64_t code = (stream >> (bit % 32)) & ((1u << bits) - 1);
            // Scales and biases are laid out row by row, one per group: with 128 columns in groups
            // of 64, row 1 column 70 uses entry 1 · 2 + 1 = 3.
            const std::size_t g = static_cast<std::size_t>(r * groups + c / groupSize);
            values[static_cast<std::size_t>(r * columns + c)] = scale[g] * static_cast<double>(code) + bias[g];
        }
    }
    return values;
}

}  // namespace korvel::brightarc::test
