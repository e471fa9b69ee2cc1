/*
 * Compares the vision encoder with a second forward pass written as plain loops in double, and
 * checks its input rules, its memory announcement and the points where it can be stopped. The
 * reference takes the same configuration, weights and pixels and follows one path per image:
 * patches plus positions, the transformer blocks, then a merger that turns four neighbouring
 * patches into one output row. Window order joins these parts, since positions, rotations and
 * merging all index patches by it. Random weights and pixels come from fixed seeds, so runs
 * repeat.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELBrightArcNative/Qwen4ExpVisionEncoder44.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;
using Vector = std::vector<double>;

// Thrown by the hooks in these tests, so catching it shows that a hook ended the call and not a
// refusal by the encoder.
struct Stop : std::exception {};

// ---- The tower in double, from its definition.

Vector layerNorm(const double* x, std::int64_t n, const Vector& weight, const Vector& bias) {
    double mean = 0, variance = 0;
    for (std::int64_t i = 0; i < n; ++i) mean += x[i] / n;
    for (std::int64_t i = 0; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean) / n;
    Vector out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out[i] = (x[i] - mean) / std::sqrt(variance + 1e-6) * weight[i] + bias[i];
    return out;
}

// y = W x + b for W [rows, columns].
Vector linear(const mx::ParameterMap& w, const std::string& name, const Vector& x) {
    const Vector matrix = w.at(name + ".weight").toVector<double>();
    Vector out = w.at(name + ".bias").toVector<double>();
    // Taken from the input, so x must be exactly as long as a matrix row; otherwise the flat index
    // below would drift into other rows.
    const std::size_t columns = x.size();
    for (std::size_t r = 0; r < out.size(); ++r) {
        for (std::size_t c = 0; c < columns; ++c) out[r] += matrix[r * columns + c] * x[c];
    }
    return out;
}

// Takes [batch, frames, height, width, 3] and returns one flat vector: a row of merger output per
// window, image after image. Height and width must be even multiples of the patch size, because
// the loops assume whole 2 × 2 windows. For 16 × 8 pixels and patches of 4 the grid is 4 × 2,
// which gives 8 patches and 2 rows.
Vector referenceEncoder(const Qwen4ExpVisionConfiguration& v, const mx::ParameterMap& w, const Array& pixelArray) {
    const std::int64_t B = pixelArray.shape(0), T = pixelArray.shape(1), H = pixelArray.shape(2), W = pixelArray.shape(3);
    const std::int64_t p = v.patchSize, h = v.hiddenSize, gH = H / p, gW = W / p, N = gH * gW, heads = v.numHeads, hd = h / heads;
    const Vector pixels = pixelArray.toVector<double>();
    const Vector conv = w.at("patch_embed.proj.weight").toVector<double>(), convBias = w.at("patch_embed.proj.bias").toVector<double>();
    const Vector table = w.at("pos_embed").toVector<double>();
    const auto vec = [&](const std::string& name) { return w.at(name).toVector<double>(); };
    // Window order: windows of 2 × 2 row-major over the window grid, row-major inside.
    std::vector<std::pair<std::int64_t, std::int64_t>> cells;
    // On a 4 × 4 grid the order starts (0,0), (0,1), (1,0), (1,1) and goes on with (0,2), so
    // entries 4w to 4w + 3 are window w. The merger at the end relies on this.
    for (std::int64_t wr = 0; wr < gH / 2; ++wr)
        for (std::int64_t wc = 0; wc < gW / 2; ++wc)
            for (std::int64_t i = 0; i < 2; ++i)
                for (std::int64_t j = 0; j < 2; ++j) cells.emplace_back(2 * wr + i, 2 * wc + j);
    std::vector<double> inverse;
    // One frequency for every two channels of half a head. A head of 16 has a half of 8, so e is
    // 0, 2, 4, 6 and the frequencies are 1, 0.1, 0.01 and 0.001.
    for (std::int64_t e = 0; e < hd / 2; e += 2) inverse.push_back(1.0 / std::pow(10000.0, static_cast<double>(e) / (hd / 2)));
    const std::int64_t half = hd / 2;
    Vector out;
    for (std::int64_t b = 0; b < B; ++b) {
        std::vector<Vector> x;
        for (const auto& [r, c] : cells) {
            // Starts at the bias and adds the convolution. Kernel and stride are both one patch
            // and the kernel spans all T frames, so each output channel is a single weighted sum
            // over the patch. Weights are laid out as output, frame, row, column, colour channel.
            Vector patch = convBias;
            for (std::int64_t o = 0; o < h; ++o)
                for (std::int64_t t = 0; t < T; ++t)
                    for (std::int64_t a = 0; a < p; ++a)
                        for (std::int64_t bb = 0; bb < p; ++bb)
                            for (std::int64_t ch = 0; ch < 3; ++ch)
                                patch[o] += conv[(((o * T + t) * p + a) * p + bb) * 3 + ch] *
                                            pixels[(((b * T + t) * H + r * p + a) * W + c * p + bb) * 3 + ch];
            // Maps the patch grid onto the 48 × 48 table with the corners aligned. With 4 rows the
            // step is 47 / 3, so row 1 lies at 15.67 and blends table rows 15 and 16 with weights
            // of about 0.33 and 0.67.
            const double y = 47.0 * r / std::max<std::int64_t>(gH - 1, 1), xx = 47.0 * c / std::max<std::int64_t>(gW - 1, 1);
            const std::int64_t y0 = static_cast<std::int64_t>(y), x0 = static_cast<std::int64_t>(xx);
            // The last patch lands on 47, where the next row would be 48 and outside the table.
            // Clamping keeps the index valid, and the weight there is 0 anyway.
            const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, 47), x1 = std::min<std::int64_t>(x0 + 1, 47);
            const double dy = y - y0, dx = xx - x0;
            for (std::int64_t o = 0; o < h; ++o) {
                patch[o] += (1 - dy) * (1 - dx) * table[(y0 * 48 + x0) * h + o] + (1 - dy) * dx * table[(y0 * 48 + x1) * h + o] +
                            dy * (1 - dx) * table[(y1 * 48 + x0) * h + o] + dy * dx * table[(y1 * 48 + x1) * h + o];
            }
            x.push_back(patch);
        }
        // Turns channel k together with channel k + half. The first half of these pairs uses the
        // patch's row, the rest its column, with the same frequencies. In a head of 16, pairs 0 to
        // 3 follow the row and pairs 4 to 7 the column.
        const auto rotate = [&](Vector& head, std::int64_t n) {
            for (std::int64_t k = 0; k < half; ++k) {
                const std::size_t f = static_cast<std::size_t>(k) % inverse.size();
                const double angle = (static_cast<std::size_t>(k) < inverse.size() ? cells[n].first : cells[n].second) * inverse[f];
                // Both old values are saved first, because the second assignment still needs the
                // number the first one overwrites.
                const double a = head[k], bb = head[k + half];
                head[k] = a * std::cos(angle) - bb * std::sin(angle);
                head[k + half] = a * std::sin(angle) + bb * std::cos(angle);
            }
        };
        for (std::int64_t block = 0; block < v.depth; ++block) {
            const std::string at = "blocks." + std::to_string(block) + ".";
            // Filled for every patch before attention starts, since each patch attends to all N
            // patches of its image, not just to its window.
            std::vector<std::vector<Vector>> q(N), k(N), vv(N);
            for (std::int64_t n = 0; n < N; ++n) {
                const Vector qkv = linear(w, at + "attn.qkv", layerNorm(x[n].data(), h, vec(at + "norm1.weight"), vec(at + "norm1.bias")));
                for (std::int64_t head = 0; head < heads; ++head) {
                    // The joint projection holds h query numbers, then h for keys, then h for
                    // values, each cut into heads. With h = 32 and heads of 16, the key of head 1
                    // sits at 48 to 63.
                    Vector qh(qkv.begin() + head * hd, qkv.begin() + (head + 1) * hd);
                    Vector kh(qkv.begin() + h + head * hd, qkv.begin() + h + (head + 1) * hd);
                    rotate(qh, n);
                    rotate(kh, n);
                    q[n].push_back(qh);
                    k[n].push_back(kh);
                    // Values are not rotated; the rotation acts through the products of queries
                    // and keys.
                    vv[n].emplace_back(qkv.begin() + 2 * h + head * hd, qkv.begin() + 2 * h + (head + 1) * hd);
                }
            }
            // The residual path: attention and MLP outputs are both added onto a copy of the
            // block's input.
            std::vector<Vector> next = x;
            for (std::int64_t n = 0; n < N; ++n) {
                Vector attended;
                for (std::int64_t head = 0; head < heads; ++head) {
                    Vector scores(static_cast<std::size_t>(N));
                    double highest = -1e300, total = 0;
                    for (std::int64_t m = 0; m < N; ++m) {
                        scores[m] = std::inner_product(q[n][head].begin(), q[n][head].end(), k[m][head].begin(), 0.0) / std::sqrt(static_cast<double>(hd));
                        highest = std::max(highest, scores[m]);
                    }
                    // Subtracting the largest score makes the biggest exponential 1, so none can
                    // overflow. The common factor cancels when the sum is divided by the total.
                    for (auto& s : scores) total += (s = std::exp(s - highest));
                    for (std::int64_t d = 0; d < hd; ++d) {
                        double value = 0;
                        for (std::int64_t m = 0; m < N; ++m) value += scores[m] * vv[m][head][d];
                        attended.push_back(value / total);
                    }
                }
                const Vector projected = linear(w, at + "attn.proj", attended);
                for (std::int64_t o = 0; o < h; ++o) next[n][o] += projected[o];
                // The second norm reads the patch after attention has been added, so these two
                // steps cannot change places.
                Vector hidden = linear(w, at + "mlp.linear_fc1", layerNorm(next[n].data(), h, vec(at + "norm2.weight"), vec(at + "norm2.bias")));
                // The tanh approximation of GELU, unlike the merger below, which uses the exact
                // erf form.
                for (double& z : hidden) z = 0.5 * z * (1 + std::tanh(std::sqrt(2 / M_PI) * (z + 0.044715 * z * z * z)));
                const Vector mlp = linear(w, at + "mlp.linear_fc2", hidden);
                for (std::int64_t o = 0; o < h; ++o) next[n][o] += mlp[o];
            }
            x = next;
        }
        for (std::int64_t window = 0; window < N / 4; ++window) {
            Vector merged;
            for (std::int64_t i = 0; i < 4; ++i) {
                // Each patch is normalised on its own before the four are joined, so the merger's
                // first layer takes 4h inputs: 128 for h = 32.
                const Vector normed = layerNorm(x[window * 4 + i].data(), h, vec("merger.norm.weight"), vec("merger.norm.bias"));
                merged.insert(merged.end(), normed.begin(), normed.end());
            }
            Vector hidden = linear(w, "merger.linear_fc1", merged);
            for (double& z : hidden) z = 0.5 * z * (1 + std::erf(z / std::sqrt(2.0)));
            const Vector row = linear(w, "merger.linear_fc2", hidden);
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    return out;
}

std::shared_ptr<Qwen4ExpVisionEncoder44> loadedEncoder(const Qwen4ExpVisionConfiguration& vision, const mx::ParameterMap& weights) {
    auto encoder = std::make_shared<Qwen4ExpVisionEncoder44>(vision);
    encoder->update(weights);
    return encoder;
}

TEST(Qwen4ExpVisionEncoderTests, EncodesImagesAsTheDoubleForwardOneAtATime) {
    std::mt19937 generator(97);
    const Qwen4ExpVisionConfiguration vision = test::tinyVision();
    const mx::ParameterMap weights = test::randomVisionWeights(vision, generator);
    const auto encoder = loadedEncoder(vision, weights);
    // Three images of two frames; each yields 2 windows, hence the 6 rows expected below.
    const Array pixels = test::randomArray({3, 2, 16, 8, 3}, generator);
    std::vector<std::uint64_t> announced;
    int checks = 0;
    const Array rows = encoder->encode(pixels, [&](std::uint64_t bytes) { announced.push_back(bytes); }, [&] { ++checks; });
    ASSERT_EQ(rows.shape(), (Shape{6, 64}));
    test::expectCloseRelativeToLargest(rows, referenceEncoder(vision, weights, pixels), 1e-4);
    // One announcement covers the whole call, not one per image: 8 × (1024 + 384) = 11264 bytes.
    EXPECT_EQ(announced, (std::vector<std::uint64_t>{4 * 2 * (32 * 32 + 8 * 48)}));
    // Each image has one check at its start, one before each of the two blocks and one more after
    // those: 4, so 12 for three images.
    EXPECT_EQ(checks, 3 * (1 + 2 + 1));
    // Each image's rows are what encoding it alone gives; the whole batch at once agrees.
    const Array second = encoder->encode(mx::slice(pixels, {1, 0, 0, 0, 0}, {2, 2, 16, 8, 3}), {}, {});
    EXPECT_TRUE(mx::array_equal(second, mx::slice(rows, {2, 0}, {4, 64})));
    EXPECT_TRUE(mx::allclose(mx::reshape((*encoder)(pixels), {6, 64}), rows, 1e-5, 1e-5));
    // Checks that each stage is recorded under its name; the values are not compared here.
    const auto trace = encoder->forwardTrace(pixels);
    for (const char* key : {"patch_embed", "position_embed", "pre_block", "block_0_attention", "block_0_after_attention", "block_0_mlp",
                            "block_0_output", "block_0", "block_1", "output"}) {
        EXPECT_EQ(trace.count(key), 1u) << key;
    }
}

TEST(Qwen4ExpVisionEncoderTests, HeadSizesOffTheUsualOnesEqualTheDoubleForward) {
    for (const std::int64_t hidden : {144, 272}) {  // heads of 72 and 136
        SCOPED_TRACE(hidden);
        std::mt19937 generator(101);
        Qwen4ExpVisionConfiguration vision = test::tinyVision();
        vision.hiddenSize = hidden;
        vision.depth = 1;
        vision.intermediateSize = 16;
        vision.outHiddenSize = 16;
        vision.patchSize = 2;
        const mx::ParameterMap weights = test::randomVisionWeights(vision, generator);
        // Patches of 2 give a 4 × 4 grid, so 4 windows and 4 output rows of 16 numbers.
        const Array pixels = test::randomArray({1, 2, 8, 8, 3}, generator);  // 16 patches
        test::expectCloseRelativeToLargest(loadedEncoder(vision, weights)->encode(pixels, {}, {}), referenceEncoder(vision, weights, pixels), 1e-4);
    }
}

TEST(Qwen4ExpVisionEncoderTests, RefusesPixelsBeforeEitherHook) {
    // No weights are loaded: refused shapes do not get as far as the tower, and accepted ones are
    // ended by a hook.
    const Qwen4ExpVisionEncoder44 encoder{Qwen4ExpVisionConfiguration{}};
    struct Case {
        Shape shape;
        bool accepted;
    };
    // 480 is 15 × 32, while 472 is not a multiple of 32. The other refusals differ from a good
    // shape in one respect each: an empty batch, one frame, four channels, four axes instead of
    // five.
    const Case cases[] = {
        {{1, 2, 480, 32, 3}, true}, {{1, 2, 32, 480, 3}, true}, {{1, 2, 472, 32, 3}, false}, {{1, 2, 32, 472, 3}, false},
        {{0, 2, 32, 32, 3}, false}, {{1, 1, 32, 32, 3}, false}, {{1, 2, 32, 32, 4}, false}, {{2, 32, 32, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(mx::shapeText(c.shape));
        bool hooked = false;
        std::optional<BrightArcVisionError44> error;
        try {
            encoder.encode(mx::zeros(c.shape), [&](std::uint64_t) { hooked = true; throw Stop(); }, [&] { hooked = true; });
        } catch (const BrightArcVisionError44& thrown) {
            error = thrown;
        } catch (const Stop&) {
        }
        EXPECT_EQ(error.has_value(), !c.accepted);
        EXPECT_TRUE(!error || error->kind() == BrightArcVisionError44::Case::invalidPixelShape);
        // A refused shape must leave both hooks untouched, while an accepted one must reach a
        // hook.
        EXPECT_EQ(hooked, c.accepted);
    }
    std::uint64_t announced = 0;
    // The amount is stored before the throw, so it can be checked without encoding a 480 × 480
    // image.
    EXPECT_THROW(encoder.encode(mx::zeros({1, 2, 480, 480, 3}), [&](std::uint64_t bytes) { announced = bytes; throw Stop(); }, {}), Stop);
    EXPECT_EQ(announced, 64166400u);
    // Compared byte for byte, including the curly apostrophe.
    EXPECT_EQ(BrightArcVisionError44(BrightArcVisionError44::Case::invalidPixelShape).description(),
              "The operation couldn’t be completed. (KORVELBrightArcNative.BrightArcVisionError44 error 1.)");
}

TEST(Qwen4ExpVisionEncoderTests, PositionsResampleTheTableIntoWindowOrder) {
    const Qwen4ExpVisionConfiguration vision = test::tinyVision();
    Qwen4ExpVisionEncoder44 encoder(vision);
    // Row r of the table holds r in every channel.
    const Array table = mx::broadcast_to(mx::reshape(mx::arange(0.0, 2304.0, 1.0, Dtype::float32), {2304, 1}), {2304, 32});
    // Changes one entry in the encoder's own full map, so the other weights stay as they were.
    mx::ParameterMap weights = encoder.parameters();
    weights["pos_embed"] = mx::contiguous(table);
    encoder.update(weights);
    // A 48 × 48 grid steps by 47 / 47 = 1, so nothing is blended and each patch returns the number
    // of its own table row. Channel 0 is enough, because all channels hold the same number.
    const std::vector<float> full = mx::slice(encoder.positionEmbeddings(48, 48), {0, 0, 0}, {1, 2304, 1}).toVector<float>();
    std::vector<float> expected;
    for (int wr = 0; wr < 24; ++wr)
        for (int wc = 0; wc < 24; ++wc)
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) expected.push_back(static_cast<float>((2 * wr + i) * 48 + 2 * wc + j));
    EXPECT_EQ(full, expected);
    // Two patches a side land on 0 and 47, the corners of the table: 0, 47, 47 × 48 = 2256 and
    // 2303.
    EXPECT_EQ(mx::slice(encoder.positionEmbeddings(2, 2), {0, 0, 0}, {1, 4, 1}).toVector<float>(), (std::vector<float>{0, 47, 2256, 2303}));
}

TEST(Qwen4ExpVisionEncoderTests, AStopOrAFailedCheckEndsTheCallWithoutResult) {
    std::mt19937 generator(103);
    const Qwen4ExpVisionConfiguration vision = test::tinyVision();
    const auto encoder = loadedEncoder(vision, test::randomVisionWeights(vision, generator));
    // Two images, so a call that carried on after the stop would run more checks than the counts
    // below allow.
    const Array pixels = test::randomArray({2, 2, 8, 8, 3}, generator);
    // Checks come before the image, before block 0, then before block 1.
    int checks = 0;
    EXPECT_THROW(encoder->encode(pixels, {}, [&] {
        if (++checks == 3) throw Stop();
    }),
                 Stop);
    EXPECT_EQ(checks, 3);
    std::stop_source source;
    checks = 0;
    EXPECT_THROW(encoder->encode(pixels, {}, [&] {
        // The hook returns normally here, so the encoder has to look at the token itself before
        // the next check, or the count would reach 3.
        if (++checks == 2) source.request_stop();
    }, source.get_token()),
                 CancellationError);
    EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace korvel::brightarc
