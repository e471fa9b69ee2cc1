/*
 * Recomputes the model's layers with plain loops in double precision, as a reference to compare
 * results with. Weights are read from a parameter map by path and unpacked to dense row-major
 * matrices where they are quantized. A sequence is a list of rows, one per token, and a stream row
 * holds hcCount blocks of hiddenSize values side by side. The decoder layer ties the parts
 * together: optional per-layer embedding, mixing, attention, injection, then mixing, experts and
 * injection again. Choices of the k largest scores also record a test failure when the margin is
 * too small to trust.
 */
#include "BrightArcReference.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/Ops.h"

namespace korvel::brightarc::reference {

namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }
double dot(const double* a, const double* b, std::int64_t n) { return std::inner_product(a, a + n, b, 0.0); }

// A negative index means that the weight is not stacked and comes back whole. Otherwise the first
// axis is cut to one entry and dropped, so expert 2 of a {4, 8, 16} stack gives {8, 16}. Only axis
// 0 is squeezed, which keeps other axes of length 1.
mx::Array expertOf(const mx::Array& stack, std::int64_t expert) {
    if (expert < 0) return stack;
    mx::Shape start(static_cast<std::size_t>(stack.ndim()), 0), stop = stack.shape();
    start[0] = expert;
    stop[0] = expert + 1;
    return mx::squeeze(mx::slice(stack, start, stop), {0});
}

// Rotate-half over the first 64 channels at a text position (every slot turns by the same one).
void rotate(Vector& x, std::int64_t position) {
    // Channel j is paired with channel j + 32, and channels from 64 on stay as they are, so x
    // needs at least 64 entries. The angle is the position itself for j = 0 and about position /
    // 3162 for j = 16; position 0 changes nothing.
    for (std::int64_t j = 0; j < 32; ++j) {
        const double angle = static_cast<double>(position) / std::pow(1e7, 2.0 * static_cast<double>(j) / 64.0);
        // Both values are read before either is overwritten, because each result needs the two old
        // ones.
        const double a = x[static_cast<std::size_t>(j)], b = x[static_cast<std::size_t>(j + 32)];
        x[static_cast<std::size_t>(j)] = a * std::cos(angle) - b * std::sin(angle);
        x[static_cast<std::size_t>(j + 32)] = b * std::cos(angle) + a * std::sin(angle);
    }
}

Vector slice(const Vector& x, std::int64_t from, std::int64_t count) { return Vector(x.begin() + from, x.begin() + from + count); }

// W₃ (silu(W₁ x) · W₂ x), the gated unit of the experts.
Vector gatedUnit(const Weights& w, const std::string& gate, const std::string& up, const std::string& down, const Vector& x, std::int64_t expert) {
    const Vector g = w.matrix(gate, expert) * x;
    const Vector u = w.matrix(up, expert) * x;
    Vector hidden(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) hidden[i] = silu(g[i]) * u[i];
    return w.matrix(down, expert) * hidden;
}

// The indices of the k largest, asserting that the k-th beats the next by 1e-4 of the largest.
std::vector<std::int64_t> decidedTopK(const Vector& scores, std::int64_t k, const std::string& what) {
    std::vector<std::int64_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return scores[a] > scores[b]; });
    // With k equal to the number of scores there is no runner-up to compare. Otherwise a near tie
    // could fall the other way in lower precision, and the two results would differ for no real
    // reason. For scores 0.5, 0.3 and 0.2 with k = 1, the gap of 0.2 easily passes the limit of
    // 0.00005.
    if (k < static_cast<std::int64_t>(scores.size())) {
        double largest = 0;
        for (const double s : scores) largest = std::max(largest, std::abs(s));
        EXPECT_GE(scores[order[k - 1]] - scores[order[k]], 1e-4 * largest) << what << " is too close to call";
    }
    order.resize(static_cast<std::size_t>(k));
    return order;
}

}  // namespace

// Values are stored row by row, so row r starts at r * columns. The vector must have at least that
// many columns of entries, as its length is not checked.
Vector Weights::Matrix::operator*(const Vector& x) const {
    Vector out(static_cast<std::size_t>(rows), 0.0);
    for (std::int64_t r = 0; r < rows; ++r) out[r] = dot(&values[static_cast<std::size_t>(r * columns)], x.data(), columns);
    return out;
}

Weights::Matrix Weights::matrix(const std::string& path, std::int64_t expert) const {
    const std::string key = prefix + path;
    Matrix result;
    // The presence of scales decides whether a weight is packed. The eight-bit paths are tested
    // first and win over the expert packing, which in turn replaces the layer's own for switch_mlp
    // weights.
    if (map.count(key + ".scales") != 0) {
        std::optional<Qwen4ExpQuantizationSpec> packing = layer;
        if (test::isEightBitPath(path)) packing = Qwen4ExpQuantizationSpec::eightBit();
        else if (path.find("switch_mlp") != std::string::npos && experts) packing = experts;
        const mx::Array packed = expertOf(map.at(key + ".weight"), expert);
        result.values = test::unpackAffine(packed, expertOf(map.at(key + ".scales"), expert), expertOf(map.at(key + ".biases"), expert),
                                           packing->groupSize, packing->bits);
        // Packing shortens only the last axis, so the row count can be read from the packed array,
        // but the column count cannot.
        result.rows = packed.shape(0);
    } else {
        const mx::Array weight = expertOf(map.at(key + ".weight"), expert);
        result.values = weight.toVector<double>();
        result.rows = weight.shape(0);
    }
    // The width follows from the unpacked values: 512 values in 8 rows give 64 columns. This
    // serves both branches.
    result.columns = static_cast<std::int64_t>(result.values.size()) / result.rows;
    return result;
}

Vector Weights::vector(const std::string& key) const { return map.at(prefix + key).toVector<double>(); }

// Each run of group values is divided by its own root mean square. The stored weight is an offset
// from 1, so a weight of 0 leaves the normalised value alone: {3, 4} has mean square 12.5 and
// becomes about {0.849, 1.131}. The weight must be as long as x, and the length of x a multiple of
// group.
Vector rmsNorm(const Vector& x, const Vector& weight, std::int64_t group, double eps) {
    Vector out(x.size());
    for (std::size_t first = 0; first < x.size(); first += static_cast<std::size_t>(group)) {
        const double squares = dot(&x[first], &x[first], group);
        const double scale = 1.0 / std::sqrt(squares / static_cast<double>(group) + eps);
        for (std::int64_t i = 0; i < group; ++i) out[first + i] = x[first + i] * scale * (1.0 + weight[first + i]);
    }
    return out;
}

// Reduces the S streams of one token to a single vector for a branch, and computes how strongly
// the branch's output goes back into each stream.
HyperConnection hyperConnection(const Vector& streams, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text,
                                double eps) {
    const std::int64_t H = text.hiddenSize, S = text.hcCount;
    const Vector normed = rmsNorm(streams, w.vector(path + "hc_norm.weight"), H, eps);
    Vector down = w.matrix(path + "input_mix_weight_down") * normed;
    for (double& value : down) value = silu(value / static_cast<double>(S));
    const Vector gates = w.matrix(path + "input_mix_weight_up") * down;
    HyperConnection out{Vector(static_cast<std::size_t>(H), 0.0), {}};
    // Without this weight the injection stays empty. That suits a mixer that only reduces the
    // streams, but decoderLayer reads S entries and so needs the weight.
    if (w.has(path + "block_inject_weight.weight")) out.injection = w.matrix(path + "block_inject_weight") * normed;
    // The remainder folds the streams onto each other. With H = 4 and S = 2, c = 5 is channel 1 of
    // the second stream and adds half of its gated value to mixed[1].
    for (std::int64_t c = 0; c < S * H; ++c) out.mixed[c % H] += sigmoid(gates[c]) * normed[c] / static_cast<double>(S);
    // The factor lies between 0 and 2, and a raw value of 0 gives 1, which adds the branch
    // unchanged.
    for (double& value : out.injection) value = 2.0 * sigmoid(value / static_cast<double>(S));
    return out;
}

// Linear attention written as a recurrence: each value head keeps a Dv by Dk matrix that is
// decayed, corrected and read once per token. The state carries over between tokens, so they must
// be taken in order.
Rows gatedDeltaNet(const Rows& x, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text, double eps) {
    const std::int64_t Hk = text.linearNumKeyHeads, Hv = text.linearNumValueHeads, Dk = text.linearKeyHeadDim, Dv = text.linearValueHeadDim;
    const std::int64_t K = text.linearConvKernelDim, keyDim = Hk * Dk, valueDim = Hv * Dv, convDim = 2 * keyDim + valueDim;
    const std::string gateType = text.outputGateType.value_or(text.hiddenAct.value_or("silu"));
    const auto wqkv = w.matrix(path + "in_proj_qkv"), wz = w.matrix(path + "in_proj_z"), wb = w.matrix(path + "in_proj_b"),
               wa = w.matrix(path + "in_proj_a"), wout = w.matrix(path + "out_proj");
    const Vector conv = w.vector(path + "conv1d.weight"), dtBias = w.vector(path + "dt_bias"), aLog = w.vector(path + "A_log");
    const Vector normW = w.vector(path + "norm.weight");
    const std::int64_t T = static_cast<std::int64_t>(x.size());
    Rows qkv(T), result;
    // The whole sequence is projected first because the convolution at token t also reads the
    // projections of up to K - 1 earlier tokens.
    for (std::int64_t t = 0; t < T; ++t) qkv[t] = wqkv * x[t];
    Vector state(static_cast<std::size_t>(Hv * Dv * Dk), 0.0);
    for (std::int64_t t = 0; t < T; ++t) {
        Vector u(static_cast<std::size_t>(convDim), 0.0);
        for (std::int64_t ch = 0; ch < convDim; ++ch) {
            for (std::int64_t tap = 0; tap < K; ++tap) {
                // The last tap falls on token t itself, so nothing later is read. With K = 4 and t
                // = 1 the sources are -2, -1, 0 and 1, and the negative ones count as zeros.
                const std::int64_t source = t - (K - 1) + tap;
                if (source >= 0) u[ch] += conv[ch * K + tap] * qkv[source][ch];
            }
            u[ch] = silu(u[ch]);
        }
        // Scales one head's slice of u to unit length, with 1e-6 against division by zero. In u
        // the queries come first, the keys start at keyDim and the values at 2 * keyDim.
        const auto normalised = [&](std::int64_t from, double scale) {
            const double squares = dot(&u[from], &u[from], Dk);
            Vector out(static_cast<std::size_t>(Dk));
            for (std::int64_t i = 0; i < Dk; ++i) out[i] = u[from + i] / std::sqrt(squares + 1e-6) * scale;
            return out;
        };
        const Vector z = wz * x[t], bb = wb * x[t], aa = wa * x[t];
        Vector y(static_cast<std::size_t>(valueDim));
        for (std::int64_t h = 0; h < Hv; ++h) {
            // Several value heads can share a key head: with Hv = 4 and Hk = 2, heads 0 and 1 use
            // key head 0 and heads 2 and 3 use key head 1. Hv must be a multiple of Hk.
            const std::int64_t kh = h / (Hv / Hk);
            const Vector q = normalised(kh * Dk, 1.0 / std::sqrt(static_cast<double>(Dk)));
            const Vector k = normalised(keyDim + kh * Dk, 1.0);
            // The exponent is minus a positive rate times a softplus, so the decay g lies between
            // 0 and 1.
            const double g = std::exp(-std::exp(aLog[h]) * std::log1p(std::exp(aa[h] + dtBias[h])));
            const double beta = sigmoid(bb[h]);
            Vector o(static_cast<std::size_t>(Dv));
            for (std::int64_t i = 0; i < Dv; ++i) {
                double* s = &state[static_cast<std::size_t>((h * Dv + i) * Dk)];
                double predicted = 0;
                for (std::int64_t j = 0; j < Dk; ++j) predicted += g * s[j] * k[j];
                // The correction is the gap between the new value and what the decayed state
                // already returns for this key, scaled by beta. The prediction needs the full old
                // row, so it is summed before the next loop starts to overwrite that row.
                const double delta = (u[2 * keyDim + h * Dv + i] - predicted) * beta;
                o[i] = 0;
                for (std::int64_t j = 0; j < Dk; ++j) {
                    s[j] = g * s[j] + k[j] * delta;
                    // The output reads the state after its update, so a token's own value already
                    // counts in its result.
                    o[i] += s[j] * q[j];
                }
            }
            // Each head is normalised separately, but the heads share the same Dv norm weights.
            // These multiply directly here, without the offset of 1 that rmsNorm adds.
            const double factor = 1.0 / std::sqrt(dot(o.data(), o.data(), Dv) / static_cast<double>(Dv) + eps);
            for (std::int64_t i = 0; i < Dv; ++i) {
                const double gate = z[h * Dv + i];
                y[h * Dv + i] = o[i] * factor * normW[i] * (gateType == "sigmoid" ? sigmoid(gate) : silu(gate));
            }
        }
        result.push_back(wout * y);
    }
    return result;
}

// Attention that keeps only the best-scoring blocks of past tokens once more blocks are complete
// than the budget allows. A small indexer scores the blocks; the usual queries, keys and values
// then attend to the tokens that remain.
Rows sparseAttention(const Rows& x, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text, double eps,
                     std::int64_t budget, std::int64_t ratio, bool normalise, bool* sawSparse) {
    const std::int64_t heads = text.numAttentionHeads, kvHeads = text.numKeyValueHeads, D = text.headDim;
    const std::int64_t indexerHeads = text.indexerNHeads, indexerDim = text.indexerHeadDim;
    // Division rounds down: 10 tokens at ratio 4 make f = 2 full blocks, and the last two tokens
    // belong to none. A budget of 8 tokens then allows V = 2 blocks.
    const std::int64_t T = static_cast<std::int64_t>(x.size()), c = ratio, f = T / c, V = budget / c, group = heads / kvHeads;
    const auto wq = w.matrix(path + "q_proj"), wk = w.matrix(path + "k_proj"), wv = w.matrix(path + "v_proj"), wo = w.matrix(path + "o_proj");
    const auto wi = w.matrix(path + "indexer.index_qk_proj");
    const Vector qNorm = w.vector(path + "q_norm.weight"), kNorm = w.vector(path + "k_norm.weight");
    const Vector iqNorm = w.vector(path + "indexer.q_layernorm.weight"), ikNorm = w.vector(path + "indexer.k_layernorm.weight");
    std::vector<std::vector<Vector>> q(T), k(T), v(T), iq(T);
    Rows gate(T), rawKey(T);
    for (std::int64_t t = 0; t < T; ++t) {
        const Vector qp = wq * x[t], kp = wk * x[t], vp = wv * x[t], ip = wi * x[t];
        for (std::int64_t h = 0; h < heads; ++h) {
            // The query projection holds D query values and then D gate values for each head,
            // hence the step of 2 * D. The gate half is neither normalised nor rotated.
            const Vector query = slice(qp, h * 2 * D, D);
            Vector normed = normalise ? rmsNorm(query, qNorm, D, eps) : query;
            rotate(normed, t);
            q[t].push_back(normed);
            const Vector g = slice(qp, h * 2 * D + D, D);
            gate[t].insert(gate[t].end(), g.begin(), g.end());
        }
        for (std::int64_t h = 0; h < kvHeads; ++h) {
            const Vector key = slice(kp, h * D, D);
            Vector normed = normalise ? rmsNorm(key, kNorm, D, eps) : key;
            rotate(normed, t);
            k[t].push_back(normed);
            v[t].push_back(slice(vp, h * D, D));
        }
        for (std::int64_t h = 0; h < indexerHeads; ++h) {
            Vector normed = rmsNorm(slice(ip, h * indexerDim, indexerDim), iqNorm, indexerDim, eps);
            rotate(normed, t);
            iq[t].push_back(normed);
        }
        // One indexer key per token follows the query heads in the same projection, and all
        // indexer heads score against it. It stays raw here because it is averaged over a block
        // before the norm.
        rawKey[t] = slice(ip, indexerHeads * indexerDim, indexerDim);
    }
    Rows pooled(static_cast<std::size_t>(f));
    for (std::int64_t block = 0; block < f; ++block) {
        Vector mean(static_cast<std::size_t>(indexerDim), 0.0);
        for (std::int64_t t = block * c; t < (block + 1) * c; ++t) {
            for (std::int64_t d = 0; d < indexerDim; ++d) mean[d] += rawKey[t][d] / static_cast<double>(c);
        }
        // The order matters: average, normalise, then rotate at the position of the block's first
        // token. Normalising each token before averaging would give a different key.
        pooled[block] = rmsNorm(mean, ikNorm, indexerDim, eps);
        rotate(pooled[block], block * c);
    }
    Rows result;
    for (std::int64_t t = 0; t < T; ++t) {
        std::vector<bool> allowed(static_cast<std::size_t>(T), false);
        for (std::int64_t j = 0; j <= t; ++j) allowed[j] = true;
        // A block counts only when its last token is at or before t. With c = 4 and t = 6, 7 / 4
        // gives one visible block, so no score depends on later tokens.
        const std::int64_t visible = std::min((t + 1) / c, f);
        if (f > V && visible > V) {
            if (sawSparse != nullptr) *sawSparse = true;
            Vector scores(static_cast<std::size_t>(visible), 0.0);
            for (std::int64_t block = 0; block < visible; ++block) {
                // Negative matches are cut to zero for each head before summing, so one head
                // cannot cancel another's support for a block.
                for (std::int64_t h = 0; h < indexerHeads; ++h) scores[block] += std::max(0.0, dot(iq[t][h].data(), pooled[block].data(), indexerDim));
                scores[block] /= std::sqrt(static_cast<double>(indexerDim));
            }
            std::fill(allowed.begin(), allowed.end(), false);
            for (const std::int64_t block : decidedTopK(scores, V, "the block choice of query " + std::to_string(t))) {
                for (std::int64_t j = block * c; j < (block + 1) * c && j <= t; ++j) allowed[j] = true;
            }
            // Tokens after the last complete block have no score and stay visible: for c = 4 and t
            // = 6 these are 4, 5 and 6. When t ends a block, the range is empty.
            for (std::int64_t j = visible * c; j <= t; ++j) allowed[j] = true;
        }
        Vector gated(static_cast<std::size_t>(heads * D), 0.0);
        for (std::int64_t h = 0; h < heads; ++h) {
            const std::int64_t kv = h / group;
            Vector weight(static_cast<std::size_t>(T), 0.0);
            double highest = -INFINITY, total = 0;
            for (std::int64_t j = 0; j < T; ++j) {
                if (!allowed[j]) continue;
                weight[j] = dot(q[t][h].data(), k[j][kv].data(), D) / std::sqrt(static_cast<double>(D));
                highest = std::max(highest, weight[j]);
            }
            for (std::int64_t j = 0; j < T; ++j) {
                if (!allowed[j]) continue;
                // Subtracting the highest score keeps exp from overflowing and does not change the
                // ratios. The best position gets weight 1.
                weight[j] = std::exp(weight[j] - highest);
                total += weight[j];
            }
            for (std::int64_t d = 0; d < D; ++d) {
                double value = 0;
                for (std::int64_t j = 0; j < T; ++j) {
                    if (allowed[j]) value += weight[j] * v[j][kv][d];
                }
                gated[h * D + d] = value / total * sigmoid(gate[t][h * D + d]);
            }
        }
        result.push_back(wo * gated);
    }
    return result;
}

// Looks up each token's n-gram embeddings, gates them by how well they match the streams, and adds
// a dilated causal convolution over the gated rows. The caller adds the result to the streams.
Rows perLayerEmbedding(const Rows& streams, const std::vector<std::vector<std::int64_t>>& ids, const std::vector<std::int64_t>& shardSizes,
                       const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text) {
    const std::int64_t H = text.hiddenSize, S = text.hcCount, C = H * S, K = text.pleConvKernelSize, dilation = text.ngramSize;
    // The convolution reaches (K - 1) * dilation tokens back, so that many zero rows go in front
    // of the window. K = 3 with dilation 2 gives 4.
    const std::int64_t history = std::max<std::int64_t>(K - 1, 0) * dilation, T = static_cast<std::int64_t>(streams.size());
    std::vector<Weights::Matrix> shards;
    std::vector<std::int64_t> offsets{0};
    for (std::size_t s = 0; s < shardSizes.size(); ++s) {
        shards.push_back(w.matrix(path + "ple_embedding.ngram_embedding.shards." + std::to_string(s)));
        offsets.push_back(offsets.back() + shardSizes[s]);
    }
    const auto keyW = w.matrix(path + "key_proj"), valueW = w.matrix(path + "value_proj");
    const Vector nk = w.vector(path + "norm_key.weight"), nq = w.vector(path + "norm_query.weight"), nc = w.vector(path + "norm_conv.weight");
    const Vector conv = w.vector(path + "conv1d.weight");
    Rows gatedRows, window(static_cast<std::size_t>(history), Vector(static_cast<std::size_t>(C), 0.0));
    for (std::int64_t t = 0; t < T; ++t) {
        Vector e;
        for (const std::int64_t id : ids[t]) {
            // Ids run on through the shards. Sizes 5 and 7 give offsets 0, 5 and 12; id 6 has its
            // upper bound at 12, index 2, so it is row 1 of shard 1. Ids must lie below the last
            // offset.
            const std::int64_t s = std::upper_bound(offsets.begin(), offsets.end(), id) - offsets.begin() - 1;
            const Weights::Matrix& shard = shards[s];
            const std::int64_t row = id - offsets[s];
            e.insert(e.end(), shard.values.begin() + row * shard.columns, shard.values.begin() + (row + 1) * shard.columns);
        }
        // The key has one block of H per stream, while the value is a single block of H that the
        // streams share, each with its own gate.
        const Vector k = rmsNorm(keyW * e, nk, H, 1e-6), v = valueW * e, q = rmsNorm(streams[t], nq, H, 1e-6);
        Vector gated(static_cast<std::size_t>(C));
        for (std::int64_t s = 0; s < S; ++s) {
            const double score = dot(&k[s * H], &q[s * H], H) / std::sqrt(static_cast<double>(H));
            // A square root that keeps the sign: 0.25 gives 0.5 and -0.25 gives -0.5. Tiny nonzero
            // scores are raised to a magnitude of 0.001, and exactly 0 stays 0, for a gate of one
            // half.
            const double root = (score > 0 ? 1 : score < 0 ? -1 : 0) * std::sqrt(std::max(std::abs(score), 1e-6));
            for (std::int64_t h = 0; h < H; ++h) gated[s * H + h] = sigmoid(root) * v[h];
        }
        gatedRows.push_back(gated);
        window.push_back(rmsNorm(gated, nc, H, 1e-6));
    }
    Rows result;
    for (std::int64_t t = 0; t < T; ++t) {
        Vector out(static_cast<std::size_t>(C));
        for (std::int64_t ch = 0; ch < C; ++ch) {
            double sum = 0;
            // Token t sits at index history + t of the window, which is where the last tap lands.
            // The earlier taps step back by the dilation, so no later token is read.
            for (std::int64_t tap = 0; tap < K; ++tap) sum += conv[ch * K + tap] * window[t + tap * dilation][ch];
            out[ch] = gatedRows[t][ch] + silu(sum);
        }
        result.push_back(out);
    }
    return result;
}

Vector mixtureOfExperts(const Vector& x, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text, std::int64_t topK) {
    const Vector logits = w.matrix(path + "gate") * x;
    const double highest = *std::max_element(logits.begin(), logits.end());
    Vector probabilities(logits.size());
    double total = 0;
    // The highest logit is subtracted so that exp cannot overflow; the softmax is the same.
    for (std::size_t e = 0; e < logits.size(); ++e) total += (probabilities[e] = std::exp(logits[e] - highest));
    for (double& p : probabilities) p /= total;
    const std::vector<std::int64_t> chosen = decidedTopK(probabilities, topK, "the expert choice");
    double chosenTotal = 0;
    for (const std::int64_t e : chosen) chosenTotal += probabilities[e];
    Vector out(static_cast<std::size_t>(text.hiddenSize), 0.0);
    for (const std::int64_t e : chosen) {
        const Vector y = gatedUnit(w, path + "switch_mlp.gate_proj", path + "switch_mlp.up_proj", path + "switch_mlp.down_proj", x, e);
        // The chosen probabilities are rescaled to sum to 1. With 0.5, 0.3 and 0.2 and the best
        // two chosen, the experts count 0.625 and 0.375.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += probabilities[e] / chosenTotal * y[i];
    }
    const double sharedGate = sigmoid((w.matrix(path + "shared_expert_gate") * x)[0]);
    // The shared expert is a single unstacked set of weights, hence the index -1. Its own sigmoid
    // gate scales it, outside the shares of the chosen experts.
    const Vector shared = gatedUnit(w, path + "shared_expert.gate_proj", path + "shared_expert.up_proj", path + "shared_expert.down_proj", x, -1);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += sharedGate * shared[i];
    return out;
}

Rows decoderLayer(const Rows& streams, const Weights& w, const Qwen4ExpTextConfiguration& text, std::int64_t layerIndex, double eps,
                  const std::vector<std::vector<std::int64_t>>& ids, const std::vector<std::int64_t>& shardSizes, bool* sawSparse) {
    const std::int64_t H = text.hiddenSize, S = text.hcCount, T = static_cast<std::int64_t>(streams.size());
    const bool linear = text.layerTypes[static_cast<std::size_t>(layerIndex)] == Qwen4ExpTextConfiguration::LayerType::linearAttention;
    Rows h = streams;
    // The weights decide whether this step runs; without them, ids and shardSizes are not used. It
    // comes before the mixing so that attention already sees the added embedding.
    if (w.has("ple.key_proj.weight")) {
        const Rows added = perLayerEmbedding(h, ids, shardSizes, w, "ple.", text);
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::size_t c = 0; c < h[t].size(); ++c) h[t][c] += added[t][c];
        }
    }
    // A branch returns one vector of H per token. It is added to each of the S streams, scaled by
    // that stream's injection factor, so the streams receive the same direction in different
    // amounts.
    const auto inject = [&](Rows& target, const Rows& branch, const std::vector<HyperConnection>& mixing) {
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::int64_t s = 0; s < S; ++s) {
                for (std::int64_t i = 0; i < H; ++i) target[t][s * H + i] += mixing[t].injection[s] * branch[t][i];
            }
        }
    };
    std::vector<HyperConnection> attention;
    Rows mixed;
    // Attention needs the whole mixed sequence, so all rows are mixed before the branch runs. The
    // experts below work on one token at a time and can run inside their loop.
    for (const Vector& row : h) {
        attention.push_back(hyperConnection(row, w, "attn_hyper_connection.", text, eps));
        mixed.push_back(attention.back().mixed);
    }
    const Rows branch = linear ? gatedDeltaNet(mixed, w, "linear_attn.", text, eps)
                               : sparseAttention(mixed, w, "self_attn.", text, eps, text.indexerBudget, text.indexerCompressRatio, true, sawSparse);
    inject(h, branch, attention);
    std::vector<HyperConnection> experts;
    Rows expertBranch;
    // By now h includes the attention output, so this mixing must not move above the first
    // injection.
    for (const Vector& row : h) {
        experts.push_back(hyperConnection(row, w, "mlp_hyper_connection.", text, eps));
        expertBranch.push_back(mixtureOfExperts(experts.back().mixed, w, "mlp.", text, text.numExpertsPerToken));
    }
    inject(h, expertBranch, experts);
    return h;
}

// Hashes the 2-gram and 3-gram ending at each token into ids for the sharded embedding. The result
// is one flat list with 2 * headsPerNgram ids per token, row after row.
std::vector<std::int64_t> ngramIDs(const std::vector<std::vector<std::int64_t>>& tokens, std::int64_t eos, std::int64_t headsPerNgram,
                                   const std::vector<std::uint64_t>& multipliers, const std::vector<std::int64_t>& primes) {
    std::vector<std::int64_t> ids;
    for (const auto& row : tokens) {
        // A 3-gram looks two tokens back, so two end marks in front give the first token a full
        // history. The loop starts at 2 to skip them.
        std::vector<std::int64_t> ext{eos, eos};
        ext.insert(ext.end(), row.begin(), row.end());
        for (std::size_t t = 2; t < ext.size(); ++t) {
            std::int64_t start = 0;
            for (std::size_t p = 0; p < t; ++p) {
                // The segment starts after the last end mark before t. The token at t is not
                // examined, so an end mark still belongs to the segment it closes.
                if (ext[p] == eos) start = static_cast<std::int64_t>(p) + 1;
            }
            const auto back = [&](std::int64_t i) {
                const std::int64_t at = static_cast<std::int64_t>(t) - i;
                // A look back past the segment's start yields the end mark. For tokens 7, eos, 9
                // the last token sits at t = 4 with start = 4, so its predecessors both read as
                // eos and the 7 does not leak in.
                return at >= 0 && static_cast<std::int64_t>(t) - start >= i ? ext[static_cast<std::size_t>(at)] : eos;
            };
            std::int64_t offset = 0;
            std::vector<std::int64_t> headsOfPosition;
            for (std::int64_t g = 2; g <= 3; ++g) {
                std::uint64_t hash = 0;
                // The products are unsigned, so overflow wraps modulo 2^64 and is well defined.
                // The XOR combines them into one hash that the heads of this n-gram length share.
                for (std::int64_t i = 0; i < g; ++i) hash ^= static_cast<std::uint64_t>(back(i)) * multipliers[static_cast<std::size_t>(i)];
                for (std::int64_t h = 0; h < headsPerNgram; ++h) {
                    const std::int64_t size = primes[static_cast<std::size_t>((g - 2) * headsPerNgram + h)];
                    std::int64_t remainder = static_cast<std::int64_t>(hash) % size;
                    // The hash is read as a signed number, so the remainder can be negative: -3
                    // for size 5 becomes 2, which puts it in the range 0 to 4.
                    if (remainder < 0) remainder += size;
                    headsOfPosition.push_back(remainder + offset);
                    // The running offset gives each head its own range of ids. With sizes 5 and 7,
                    // the first head uses 0 to 4 and the second 5 to 11. It starts again at 0 for
                    // the next token.
                    offset += size;
                }
            }
            ids.insert(ids.end(), headsOfPosition.begin(), headsOfPosition.end());
        }
    }
    return ids;
}

// Only the last axis is kept as the row width and the others run together, so {2, 3, 4} gives 6
// rows of 4. The width must not be 0, or the loop would not advance.
Rows rowsOf(const mx::Array& x) {
    const Vector values = x.toVector<double>();
    const std::int64_t width = x.shape(-1);
    Rows rows;
    for (std::size_t first = 0; first < values.size(); first += static_cast<std::size_t>(width)) {
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(first), values.begin() + static_cast<std::ptrdiff_t>(first + width));
    }
    return rows;
}

// Puts the rows back in the order rowsOf read them. The row widths are lost, so a caller has to
// know them to restore the shape.
Vector flatten(const Rows& rows) {
    Vector out;
    for (const Vector& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

}  // namespace korvel::brightarc::reference
