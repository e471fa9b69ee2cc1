#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

// out[n, l, c] = Σ_k Σ_i in[n, l·stride + k·dilation − padding, g·Cin/G + i] · w[c, k, i]
std::vector<double> naiveConvolution(const Array& input, const Array& weight, int stride, int padding, int dilation, int groups,
                                     std::int64_t outLength) {
    const auto x = input.toVector<double>();
    const auto w = weight.toVector<double>();
    const std::int64_t batch = input.shape(0), length = input.shape(1), cin = input.shape(2);
    const std::int64_t cout = weight.shape(0), taps = weight.shape(1), perGroup = weight.shape(2);
    std::vector<double> out;
    for (std::int64_t n = 0; n < batch; ++n) {
        for (std::int64_t l = 0; l < outLength; ++l) {
            for (std::int64_t c = 0; c < cout; ++c) {
                const std::int64_t group = c / (cout / groups);
                double total = 0;
                for (std::int64_t k = 0; k < taps; ++k) {
                    const std::int64_t source = l * stride + k * dilation - padding;
                    if (source < 0 || source >= length) continue;
                    for (std::int64_t i = 0; i < perGroup; ++i) {
                        total += x[static_cast<std::size_t>((n * length + source) * cin + group * perGroup + i)] *
                                 w[static_cast<std::size_t>((c * taps + k) * perGroup + i)];
                    }
                }
                out.push_back(total);
            }
        }
    }
    return out;
}

TEST(ConvolutionTest, MatchesTheDefinitionForDepthwiseAndGroupedFilters) {
    std::mt19937 generator(13);
    struct Case { Shape input; Shape weight; int stride; int padding; int dilation; int groups; std::int64_t outLength; };
    const Case cases[] = {
        {{2, 10, 6}, {6, 4, 1}, 1, 0, 1, 6, 7},   // depthwise, the gated delta rule's short convolution
        {{1, 9, 4}, {6, 3, 2}, 2, 1, 1, 2, 5},    // grouped, strided, padded
        {{1, 8, 3}, {2, 2, 3}, 1, 0, 3, 1, 5},    // dilated, one group
        {{1, 2, 2}, {2, 4, 1}, 1, 0, 1, 2, 0},    // window longer than the input: no positions
        {{2, 4, 1100}, {1100, 4, 1}, 1, 0, 1, 1100, 1},  // depthwise over runs of channels: one decode step's window
        {{1, 9, 600}, {600, 3, 1}, 2, 2, 2, 600, 5},     // depthwise, strided, padded and dilated
    };
    for (const auto& c : cases) {
        const Array input = test::randomArray(c.input, generator);
        const Array weight = test::randomArray(c.weight, generator);
        const Array out = conv1d(input, weight, c.stride, c.padding, c.dilation, c.groups);
        EXPECT_EQ(out.shape(), (Shape{c.input[0], c.outLength, c.weight[0]}));
        test::expectValues(out, naiveConvolution(input, weight, c.stride, c.padding, c.dilation, c.groups, c.outLength), 1e-5);
    }
    // The newest position of each window meets the last tap.
    const Array ramp = reshape(arange(1, 5, 1, float32), {1, 4, 1});
    test::expectValues(conv1d(ramp, reshape(Array({0.0f, 0.0f, 1.0f}), {1, 3, 1})), {3, 4});
    EXPECT_EQ(conv1d(astype(ramp, bfloat16), astype(ones({1, 2, 1}), bfloat16)).dtype(), bfloat16);
    // bfloat16 operands are widened and the sum rounded once.
    const Array wide = test::randomArray({1, 4, 700}, generator, bfloat16);
    const Array taps = test::randomArray({700, 4, 1}, generator, bfloat16);
    const Array narrow = conv1d(wide, taps, 1, 0, 1, 700);
    EXPECT_EQ(narrow.dtype(), bfloat16);
    test::expectValues(astype(narrow, float32), astype(astype(conv1d(astype(wide, float32), astype(taps, float32), 1, 0, 1, 700), bfloat16), float32).toVector<double>());
    EXPECT_THROW(conv1d(ramp, ones({2, 2, 2})), ArrayError);
}

}  // namespace
}  // namespace korvel::mx
