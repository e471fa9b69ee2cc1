/*
 * Runs one image's patches through the vision encoder and returns a pooled vector for each k × k
 * window. The constructors register child modules and placeholder parameters by name; apart from
 * the small norm and projection wrappers, the computation sits in the tower's call operator, which
 * looks modules up by those names. The position lookup and the pooling are plain loops over host
 * memory, so the arrays they read are made contiguous first. The coordinates and validity flags
 * read at the start steer the position embedding, the rotation, the mask and the pooling, so a row
 * index must mean the same patch from start to end.
 */
#include "KORVELModels/Gemma4VisionTower.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "KORVELArray/Fast.h"
#include "KORVELArray/Linear.h"
#include "KORVELArray/Ops.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

// Takes eps at the call instead of storing it, since the tower passes one configured value to its
// norms. The weight is lifted to float32 on each call, so a 16-bit checkpoint keeps its stored
// dtype.
class RMSNorm final : public mx::Module {
public:
    explicit RMSNorm(std::int64_t width) { registerParameter("weight", mx::placeholder({width})); }
    mx::Array operator()(const mx::Array& x, float eps) const {
        return mx::fast::rms_norm(x, mx::astype(parameter("weight"), mx::float32), eps);
    }
};

// A projection stored under a "linear" child.
class TowerLinear final : public mx::Module {
public:
    TowerLinear(std::int64_t input, std::int64_t output) { registerChild("linear", std::make_shared<mx::Linear>(input, output, false)); }
    // The cast keeps the residual stream in float32 whatever dtype the linear product comes back
    // in.
    mx::Array operator()(const mx::Array& x) const { return mx::astype(childAs<mx::Linear>("linear")(x), mx::float32); }
};

// Holds the modules only; the tower's call operator does the attention. With 12 query heads and 4
// key/value heads of 64, say, q_proj gives 768 values, k_proj and v_proj give 256, and o_proj
// takes 768, because each query head yields its own output. The norm weights are one head wide, so
// the heads share them.
class Attention final : public mx::Module {
public:
    explicit Attention(const Gemma4VisionTowerConfiguration& c) {
        const std::int64_t queries = c.attentionHeads * c.headDimensions;
        const std::int64_t keys = c.keyValueHeads * c.headDimensions;
        registerChild("q_proj", std::make_shared<TowerLinear>(c.hiddenSize, queries));
        registerChild("k_proj", std::make_shared<TowerLinear>(c.hiddenSize, keys));
        registerChild("v_proj", std::make_shared<TowerLinear>(c.hiddenSize, keys));
        registerChild("o_proj", std::make_shared<TowerLinear>(queries, c.hiddenSize));
        registerChild("q_norm", std::make_shared<RMSNorm>(c.headDimensions));
        registerChild("k_norm", std::make_shared<RMSNorm>(c.headDimensions));
    }
};

class MLP final : public mx::Module {
public:
    explicit MLP(const Gemma4VisionTowerConfiguration& c) {
        registerChild("gate_proj", std::make_shared<TowerLinear>(c.hiddenSize, c.intermediateSize));
        registerChild("up_proj", std::make_shared<TowerLinear>(c.hiddenSize, c.intermediateSize));
        registerChild("down_proj", std::make_shared<TowerLinear>(c.intermediateSize, c.hiddenSize));
    }
};

class EncoderLayer final : public mx::Module {
public:
    explicit EncoderLayer(const Gemma4VisionTowerConfiguration& c) {
        registerChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("self_attn", std::make_shared<Attention>(c));
        registerChild("post_attention_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("pre_feedforward_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("mlp", std::make_shared<MLP>(c));
        registerChild("post_feedforward_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
    }
};

class Encoder final : public mx::Module {
public:
    explicit Encoder(const Gemma4VisionTowerConfiguration& c) {
        std::vector<std::shared_ptr<mx::Module>> layers;
        for (std::int64_t i = 0; i < c.layerCount; ++i) layers.push_back(std::make_shared<EncoderLayer>(c));
        registerChildren("layers", std::move(layers));
    }
};

class PatchEmbedder final : public mx::Module {
public:
    explicit PatchEmbedder(const Gemma4VisionTowerConfiguration& c) {
        registerChild("input_proj", std::make_shared<mx::Linear>(c.patchValues(), c.hiddenSize, false));
        // Read flat, the column vectors fill the first positionEmbeddingSize rows and the row
        // vectors the next ones. The pointer arithmetic in the call operator relies on this
        // layout.
        registerParameter("position_embedding_table", mx::placeholder({2, c.positionEmbeddingSize, c.hiddenSize}));
    }
};

// The child of `owner` at `path`, of type M.
template <class M>
const M& child(const mx::Module& owner, const std::string& path) {
    // A null module and a module of another type both end in the error below. The reference is
    // borrowed from the owner, so it must not outlive it.
    const auto* found = dynamic_cast<const M*>(owner.module(path).get());
    if (found == nullptr) throw ModelError("The Gemma 4 vision tower has no module \"" + path + "\".");
    return *found;
}

// [1, L, heads · D] → [1, heads, L, D] with each head's RMS norm (weight may be null).
mx::Array normedHeads(const mx::Array& x, std::int64_t heads, std::int64_t dimensions, const mx::Array& weight, float eps) {
    // The split makes the head size the last axis, which is the one rms_norm works over, so each
    // head is normalised by itself. The transpose then puts the heads before the positions, as the
    // attention call expects.
    const mx::Array split = mx::reshape(x, {1, x.shape(1), heads, dimensions});
    return mx::transpose(mx::fast::rms_norm(split, weight, eps), {0, 2, 1, 3});
}

}  // namespace

// The argument is moved from here, so the body must read the member and not the parameter.
Gemma4VisionTower::Gemma4VisionTower(Gemma4VisionTowerConfiguration configuration) : configuration_(std::move(configuration)) {
    registerChild("patch_embedder", std::make_shared<PatchEmbedder>(configuration_));
    registerChild("encoder", std::make_shared<Encoder>(configuration_));
    // The call operator reads these two parameters under the same flag, so both conditions must
    // change together.
    if (configuration_.standardize) {
        registerParameter("std_bias", mx::placeholder({configuration_.hiddenSize}));
        registerParameter("std_scale", mx::placeholder({configuration_.hiddenSize}));
    }
}

mx::Array Gemma4VisionTower::operator()(const mx::Array& patches, const mx::Array& positions, std::int64_t patchRows,
                                        std::int64_t patchColumns) const {
    const Gemma4VisionTowerConfiguration& c = configuration_;
    const std::int64_t k = c.poolingKernelSize;
    if (!patches.valid() || patches.ndim() != 2 || patches.shape(1) != c.patchValues()) {
        throw ModelError("The Gemma 4 vision tower takes patches of " + std::to_string(c.patchValues()) + " values.");
    }
    const std::int64_t rows = patches.shape(0);
    if (!positions.valid() || positions.shape() != mx::Shape{rows, 2} || !mx::isInteger(positions.dtype())) {
        throw ModelError("The Gemma 4 vision tower needs an integer (column, row) for each patch.");
    }
    // The pooling relies on this. With k = 3 and 7 patch rows there would be 7 / 3 = 2 output
    // rows, yet a patch at row 6 would belong to window row 2, past the end of the output.
    if (patchRows < 1 || patchColumns < 1 || patchRows % k != 0 || patchColumns % k != 0) {
        throw ModelError("A Gemma 4 image must cover whole pooling windows of patches.");
    }
    const std::int64_t hidden = c.hiddenSize;
    const std::int64_t table = c.positionEmbeddingSize;
    // Flat pairs: patch r has its column at 2r and its row at 2r + 1.
    const std::vector<std::int64_t> at = positions.toVector<std::int64_t>();
    std::vector<bool> valid(static_cast<std::size_t>(rows));
    std::vector<float> columns(static_cast<std::size_t>(rows));
    std::vector<float> lines(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t x = at[static_cast<std::size_t>(2 * r)];
        const std::int64_t y = at[static_cast<std::size_t>(2 * r + 1)];
        // One negative coordinate is enough to make the row padding, and padding skips the range
        // check.
        valid[static_cast<std::size_t>(r)] = x >= 0 && y >= 0;
        // This check keeps the raw pointer offsets in the embedding and pooling loops inside their
        // buffers, so it has to stay ahead of both.
        if (valid[static_cast<std::size_t>(r)] && (x >= patchColumns || y >= patchRows || x >= table || y >= table)) {
            throw ModelError("A Gemma 4 image patch lies outside its image or the position table.");
        }
        // Padding keeps its negative coordinates here. Those rows are still rotated by them, but
        // the mask hides them as keys and the pooling skips them.
        columns[static_cast<std::size_t>(r)] = static_cast<float>(x);
        lines[static_cast<std::size_t>(r)] = static_cast<float>(y);
    }

    const auto& embedder = child<PatchEmbedder>(*this, "patch_embedder");
    mx::Array h = mx::astype(child<mx::Linear>(embedder, "input_proj")(mx::subtract(mx::multiply(mx::astype(patches, mx::float32), 2.0f), 1.0f)),
                             mx::float32);
    {
        // Each real patch adds its column's and its row's rows of the table; padding adds nothing.
        const mx::Array positionTable = mx::contiguous(mx::astype(embedder.parameter("position_embedding_table"), mx::float32));
        // The loop below skips padding rows, so the buffer must start out as zeros.
        mx::Array added = mx::Array::empty({rows, hidden}, mx::float32);
        auto* target = static_cast<float*>(added.mutable_data());
        std::fill(target, target + rows * hidden, 0.0f);
        const float* source = positionTable.data<float>();
        for (std::int64_t r = 0; r < rows; ++r) {
            if (!valid[static_cast<std::size_t>(r)]) continue;
            const float* byColumn = source + at[static_cast<std::size_t>(2 * r)] * hidden;
            // Adding `table` steps over the column half of the table. With 1024 positions, a patch
            // at column 3, row 5 adds table rows 3 and 1029.
            const float* byRow = source + (table + at[static_cast<std::size_t>(2 * r + 1)]) * hidden;
            for (std::int64_t j = 0; j < hidden; ++j) target[r * hidden + j] = byColumn[j] + byRow[j];
        }
        // The leading 1 is a batch of one image, the shape the attention steps work on.
        h = mx::reshape(mx::add(h, added), {1, rows, hidden});
    }

    const mx::Array columnPositions(columns, {rows});
    const mx::Array rowPositions(lines, {rows});
    const std::int64_t half = c.headDimensions / 2;
    // Turns queries and keys by place in the image. With a head size of 64, channels 0 to 31 turn
    // by the patch's column and 32 to 63 by its row, each half as a rotary embedding of 32
    // dimensions with the patch coordinates as its positions. Joining on axis 3 restores the full
    // head.
    const auto rotate = [&](const mx::Array& x) {
        const mx::Shape shape = x.shape();
        const mx::Array first = mx::slice(x, {0, 0, 0, 0}, {shape[0], shape[1], shape[2], half});
        const mx::Array second = mx::slice(x, {0, 0, 0, half}, shape);
        const int dims = static_cast<int>(half);
        const auto theta = static_cast<float>(c.ropeTheta);
        return mx::concatenate({mx::fast::rope(first, dims, false, theta, 1.0f, columnPositions),
                                mx::fast::rope(second, dims, false, theta, 1.0f, rowPositions)},
                               3);
    };
    mx::fast::AttentionMask mask;
    // True lets a key take part. The shape broadcasts over heads and queries, so a padding row
    // still computes an output of its own, but no patch draws from it.
    mask.array = mx::Array(valid, {1, 1, 1, rows});

    const float eps = c.rmsNormEps;
    const auto& encoder = child<Encoder>(*this, "encoder");
    for (std::int64_t i = 0; i < c.layerCount; ++i) {
        const auto& layer = child<EncoderLayer>(encoder, "layers." + std::to_string(i));
        const auto& attention = child<Attention>(layer, "self_attn");
        const auto norm = [&](const mx::Module& owner, const char* key, const mx::Array& x) { return child<RMSNorm>(owner, key)(x, eps); };
        const auto weightOf = [&](const char* key) { return mx::astype(child<RMSNorm>(attention, key).parameter("weight"), mx::float32); };

        const mx::Array a = norm(layer, "input_layernorm", h);
        // The norm comes before the rotation, and the two do not commute: the learned weight
        // scales single channels, while the rotation mixes channels in pairs.
        const mx::Array queries = rotate(normedHeads(child<TowerLinear>(attention, "q_proj")(a), c.attentionHeads, c.headDimensions, weightOf("q_norm"), eps));
        const mx::Array keys = rotate(normedHeads(child<TowerLinear>(attention, "k_proj")(a), c.keyValueHeads, c.headDimensions, weightOf("k_norm"), eps));
        // The empty array stands for no weight. Values are not rotated, since position needs to
        // affect the scores and not the content that is summed.
        const mx::Array values = normedHeads(child<TowerLinear>(attention, "v_proj")(a), c.keyValueHeads, c.headDimensions, mx::Array(), eps);
        // The scale is 1 in place of the usual 1/√D, which leaves the size of the scores to the
        // query and key norms.
        const mx::Array attended = mx::fast::scaled_dot_product_attention(queries, keys, values, 1.0f, mask);
        const mx::Array merged = mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {1, rows, c.attentionHeads * c.headDimensions});
        // The second norm acts on the branch alone; the residual `h` is added as it is.
        h = mx::add(h, norm(layer, "post_attention_layernorm", child<TowerLinear>(attention, "o_proj")(merged)));

        const auto& mlp = child<MLP>(layer, "mlp");
        const mx::Array u = norm(layer, "pre_feedforward_layernorm", h);
        const mx::Array f = child<TowerLinear>(mlp, "down_proj")(mx::fast::geglu(child<TowerLinear>(mlp, "gate_proj")(u), child<TowerLinear>(mlp, "up_proj")(u)));
        h = mx::add(h, norm(layer, "post_feedforward_layernorm", f));
    }

    // Average each k × k window of real patches into its soft token; padding is left out.
    const std::int64_t outColumns = patchColumns / k;
    const std::int64_t count = (patchRows / k) * outColumns;
    const mx::Array encoded = mx::contiguous(mx::reshape(h, {rows, hidden}));
    mx::Array pooled = mx::Array::empty({count, hidden}, mx::float32);
    auto* sums = static_cast<float*>(pooled.mutable_data());
    std::fill(sums, sums + count * hidden, 0.0f);
    const float* source = encoded.data<float>();
    // The divisor is fixed at k², so the sum is a true mean when a window receives all of its
    // patches. With k = 3 each patch adds a ninth.
    const float share = 1.0f / static_cast<float>(k * k);
    for (std::int64_t r = 0; r < rows; ++r) {
        if (!valid[static_cast<std::size_t>(r)]) continue;
        // Windows are numbered row by row from the patch's position, so the order of the input
        // rows does not matter. With k = 3 and 12 patch columns there are 4 output columns, and a
        // patch at column 7, row 4 falls into window 7 / 3 + 4 · (4 / 3) = 2 + 4 = 6.
        const std::int64_t index = at[static_cast<std::size_t>(2 * r)] / k + outColumns * (at[static_cast<std::size_t>(2 * r + 1)] / k);
        for (std::int64_t j = 0; j < hidden; ++j) sums[index * hidden + j] += source[r * hidden + j] * share;
    }
    // This must precede the standardization, whose bias is subtracted from the already scaled
    // features.
    pooled = mx::multiply(pooled, static_cast<float>(std::sqrt(static_cast<double>(hidden))));
    if (c.standardize) {
        pooled = mx::multiply(mx::subtract(pooled, mx::astype(parameter("std_bias"), mx::float32)), mx::astype(parameter("std_scale"), mx::float32));
    }
    return pooled;
}

}  // namespace korvel::models
