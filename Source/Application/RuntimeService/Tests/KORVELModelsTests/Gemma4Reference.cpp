/*
 * Computes the network's results in plain double-precision loops, so that the tests have
 * independent numbers to hold the model against. The text pass embeds the tokens, lets each layer
 * add its attention and feed-forward output to the running rows, and ends in a head that reuses
 * the embedding table. Layers with experts ask the router for each row's choice on the way. The
 * image and audio methods turn their input into rows of the text network's hidden width, the shape
 * the text pass accepts in place of embedded tokens. Nothing is cached between calls: each reads
 * the configuration and tensors given at construction and starts from position 0.
 */
#include "Gemma4Reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>

namespace korvel::models::test {

namespace {

// A missing key throws here, so a required setting can't silently become a default.
std::int64_t integer(const nlohmann::json& c, const char* key) { return c.at(key).get<std::int64_t>(); }

// An explicit null counts as missing, so both forms give the fallback. The contains test must come
// first, because operator[] on a const json object requires the key to exist.
std::int64_t integerOr(const nlohmann::json& c, const char* key, std::int64_t fallback) {
    return c.contains(key) && !c[key].is_null() ? c[key].get<std::int64_t>() : fallback;
}

// √H rounded to the nearest bfloat16 (ties to even).
double bfloat16Root(std::int64_t hidden) {
    // The root is narrowed to float32 first, since bfloat16 is the upper 16 bits of that format
    // and the rounding below works on its bits.
    const auto value = static_cast<float>(std::sqrt(static_cast<double>(hidden)));
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Adding 0x7FFF carries into the upper half when the lower half is above 0x8000. At exactly
    // 0x8000 it carries only if the last kept bit is 1, which gives the even result. For a hidden
    // size of 128 the root 11.3137 becomes 11.3125.
    bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    float rounded = 0;
    std::memcpy(&rounded, &bits, sizeof rounded);
    return rounded;
}

// The attention sizes of one layer. They differ between full and sliding layers, so they are
// worked out per layer before the pass starts.
struct LayerShape {
    bool full = false;
    std::int64_t headSize = 0;
    // Key and value heads may be fewer than query heads, and must divide their number, because
    // equal groups of query heads share one.
    std::int64_t kvHeads = 0;
};

// Rotates each head of row t by position t, pairing feature i with feature i + D/2.
void rotate(ReferenceRows& x, std::int64_t heads, std::int64_t d, const std::vector<double>& frequencies) {
    const std::int64_t half = d / 2;
    for (std::size_t t = 0; t < x.size(); ++t) {
        for (std::int64_t h = 0; h < heads; ++h) {
            double* head = x[t].data() + h * d;
            for (std::int64_t i = 0; i < half; ++i) {
                // The row index itself is the position, so the rows must be the whole sequence
                // from its first token. A frequency of 0 gives angle 0 and leaves its pair
                // unchanged.
                const double angle = static_cast<double>(t) * frequencies[static_cast<std::size_t>(i)];
                // Both values are read before either is written, since each result needs the two
                // old ones.
                const double a = head[i];
                const double b = head[i + half];
                head[i] = a * std::cos(angle) - b * std::sin(angle);
                head[i + half] = b * std::cos(angle) + a * std::sin(angle);
            }
        }
    }
}

// The RMS norm of each head of each row.
void normHeads(ReferenceRows& x, std::int64_t heads, std::int64_t d, const std::vector<double>& weight, double eps) {
    for (auto& row : x) {
        for (std::int64_t h = 0; h < heads; ++h) {
            double squares = 0;
            for (std::int64_t i = 0; i < d; ++i) squares += row[static_cast<std::size_t>(h * d + i)] * row[static_cast<std::size_t>(h * d + i)];
            // The eps sits inside the root and keeps an all-zero head from dividing by zero. A
            // head {3, 4} has a mean square of 12.5, so it becomes about {0.849, 1.131} before the
            // weight.
            const double factor = 1.0 / std::sqrt(squares / static_cast<double>(d) + eps);
            for (std::int64_t i = 0; i < d; ++i) {
                // One weight of length d serves all heads. An empty weight means a norm without a
                // learned scale, as the values use it.
                row[static_cast<std::size_t>(h * d + i)] *= factor * (weight.empty() ? 1.0 : weight[static_cast<std::size_t>(i)]);
            }
        }
    }
}

// Adds in place. The shape of the target drives the loops, so x needs at least as many rows and
// columns.
void addInto(ReferenceRows& into, const ReferenceRows& x) {
    for (std::size_t t = 0; t < into.size(); ++t) {
        for (std::size_t j = 0; j < into[t].size(); ++j) into[t][j] += x[t][j];
    }
}

}  // namespace

// The tanh approximation of GELU, not the exact erf form; the two differ slightly, so a comparison
// at a tight tolerance needs this one. An input of 1 gives about 0.8412.
double referenceGelu(double x) {
    return 0.5 * x * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x)));
}

// The text settings are taken from c_, not from the moved-from parameter. Members are initialised
// in the order of their declaration, so c_ has to be declared before t_.
Gemma4Reference::Gemma4Reference(nlohmann::json configuration, const mx::ParameterMap& tensors)
    : c_(std::move(configuration)), t_(c_.at("text_config")), tensors_(tensors) {}

// Widens the tensor to doubles in its flat storage order; callers do the index arithmetic for
// tensors of more than one axis.
std::vector<double> Gemma4Reference::vector(const std::string& key) const { return tensors_.at(key).toVector<double>(); }

// Picks the k best experts for each row and their mixing weights. The rows come in without a norm,
// because the router applies its own here.
std::vector<Gemma4Reference::Routing> Gemma4Reference::route(std::int64_t layer, const ReferenceRows& x) const {
    const std::string p = "language_model.model.layers." + std::to_string(layer) + ".router.";
    const std::int64_t hidden = integer(t_, "hidden_size");
    const std::int64_t experts = integer(t_, "num_experts");
    const std::int64_t k = integer(t_, "top_k_experts");
    const double eps = t_.value("rms_norm_eps", 1e-6);
    std::vector<double> scale = vector(p + "scale");
    // The learned scale is divided by √hidden once, and then serves as the weight of the RMS norm
    // in front of the projection.
    for (double& s : scale) s /= std::sqrt(static_cast<double>(hidden));
    const ReferenceRows scores = referenceTimes(referenceRMSNorm(x, scale, eps), weight(p + "proj", hidden), experts);
    const std::vector<double> perExpert = vector(p + "per_expert_scale");
    std::vector<Routing> routings;
    for (const auto& s : scores) {
        // Subtracting the largest score leaves the softmax unchanged and keeps each exponent at or
        // below 0, so exp can't overflow.
        const double best = *std::max_element(s.begin(), s.end());
        std::vector<double> probabilities;
        double total = 0;
        for (const double v : s) total += std::exp(v - best);
        for (const double v : s) probabilities.push_back(std::exp(v - best) / total);
        std::vector<int> order(static_cast<std::size_t>(experts));
        std::iota(order.begin(), order.end(), 0);
        // The sort has to be stable: the order starts as 0, 1, 2 and so on, so equal probabilities
        // leave the lower expert first. With scores 8, 4, -4, 4 and k = 2 the choice is experts 0
        // and 1, not 0 and 3.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return probabilities[static_cast<std::size_t>(a)] > probabilities[static_cast<std::size_t>(b)]; });
        Routing routing;
        double chosen = 0;
        // The chosen probabilities are summed before any weight is written, as each weight is a
        // share of this sum. For chosen scores 8 and 4 the shares are about 0.982 and 0.018.
        for (std::int64_t j = 0; j < k; ++j) chosen += probabilities[static_cast<std::size_t>(order[static_cast<std::size_t>(j)])];
        for (std::int64_t j = 0; j < k; ++j) {
            const int e = order[static_cast<std::size_t>(j)];
            routing.experts.push_back(e);
            // The per-expert scale comes after the division by the sum, so the final weights need
            // not add up to 1. A share of 0.018 with a scale of 3 counts as 0.054.
            routing.weights.push_back(probabilities[static_cast<std::size_t>(e)] / chosen * perExpert[static_cast<std::size_t>(e)]);
        }
        routings.push_back(std::move(routing));
    }
    return routings;
}

// Returns one row of vocabulary scores per token. Rows in replacedRows, keyed by token position,
// take the place of that token's embedding and must have the hidden width.
ReferenceRows Gemma4Reference::logits(const std::vector<std::int32_t>& tokens, const std::map<std::size_t, std::vector<double>>& replacedRows) const {
    const nlohmann::json& t = t_;
    const std::int64_t vocabulary = integer(t, "vocab_size");
    const std::int64_t d = integer(t, "hidden_size");
    const std::int64_t layers = integer(t, "num_hidden_layers");
    const std::int64_t heads = integer(t, "num_attention_heads");
    const std::int64_t window = integer(t, "sliding_window");
    const double eps = t.value("rms_norm_eps", 1e-6);
    const bool keyIsValue = t.value("attention_k_eq_v", false);
    const bool moe = t.value("enable_moe_block", false);
    const bool bidirectional = t.contains("use_bidirectional_attention") && t["use_bidirectional_attention"] == "vision";
    const auto length = static_cast<std::int64_t>(tokens.size());

    // Media blocks: maximal runs of image or video soft tokens.
    std::vector<std::int64_t> block(tokens.size(), -1);
    // Without this setting each block entry stays -1 and the sliding layers are purely causal.
    if (bidirectional) {
        std::int64_t next = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const bool media = tokens[i] == integerOr(c_, "image_token_id", -1) || tokens[i] == integerOr(c_, "video_token_id", -1);
            // A media token joins the block of its left neighbour, or opens a new one. Soft tokens
            // at positions 5 to 10 all get block 0, and a later run after some text gets block 1.
            // Image and video tokens that touch share a block.
            if (media) block[i] = i > 0 && block[i - 1] >= 0 ? block[i - 1] : next++;
        }
    }

    std::vector<LayerShape> shapes;
    for (std::int64_t l = 0; l < layers; ++l) {
        LayerShape shape;
        // If the configuration lists no layer types, each sixth layer is full, and so is the last
        // one. With 8 layers that makes 5 and 7 full, counted from 0.
        shape.full = t.contains("layer_types") ? t["layer_types"][static_cast<std::size_t>(l)] == "full_attention"
                                               : ((l + 1) % 6 == 0 || l == layers - 1);
        shape.headSize = shape.full ? integerOr(t, "global_head_dim", 512) : integer(t, "head_dim");
        shape.kvHeads = shape.full ? integerOr(t, "num_global_key_value_heads", integer(t, "num_key_value_heads"))
                                   : integer(t, "num_key_value_heads");
        // Entries here override the head sizes chosen above, so a configuration may give the sizes
        // in either form. Keys are compared as numbers, which lets "02" match layer 2.
        if (t.contains("per_layer_config")) {
            for (const auto& [key, entry] : t["per_layer_config"].items()) {
                if (std::stoll(key) == l) {
                    shape.headSize = entry.at("head_dim").get<std::int64_t>();
                    shape.kvHeads = entry.at("num_key_value_heads").get<std::int64_t>();
                }
            }
        }
        shapes.push_back(shape);
    }

    const std::vector<double> embedding = weight("language_model.model.embed_tokens", d);
    // The rounded root is used in place of the exact one, since the difference would otherwise
    // scale each embedded row.
    const double scale = bfloat16Root(d);
    ReferenceRows h;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (const auto replaced = replacedRows.find(i); replaced != replacedRows.end()) {
            // A replaced row goes in as it is, without the embedding scale, so the caller must
            // supply it in its final magnitude.
            h.push_back(replaced->second);
            continue;
        }
        std::vector<double> row(embedding.begin() + tokens[i] * d, embedding.begin() + (tokens[i] + 1) * d);
        for (double& v : row) v *= scale;
        h.push_back(std::move(row));
    }

    for (std::int64_t l = 0; l < layers; ++l) {
        const LayerShape& s = shapes[static_cast<std::size_t>(l)];
        const std::string p = "language_model.model.layers." + std::to_string(l) + ".";
        const std::int64_t hd = s.headSize;

        // Rotary frequencies of this layer's type.
        const char* type = s.full ? "full_attention" : "sliding_attention";
        // A missing rope section for this layer type gives an empty object, and the defaults below
        // then apply: a larger theta and a partial rotation for full layers.
        const nlohmann::json rope = t.contains("rope_parameters") ? t["rope_parameters"].value(type, nlohmann::json::object())
                                                                  : nlohmann::json::object();
        const double theta = rope.value("rope_theta", s.full ? 1e6 : 1e4);
        const double partial = rope.value("partial_rotary_factor", s.full ? 0.25 : 1.0);
        const double factor = rope.value("factor", 1.0);
        std::vector<double> frequencies;
        for (std::int64_t i = 0; i < hd / 2; ++i) {
            // Only the leading share of the pairs turns. With a head size of 32 and a factor of
            // 0.25, pairs 0 to 3 of 16 rotate and the other 12 get frequency 0. The exponent still
            // divides by the whole head size, not by the turning part.
            const bool turns = i < static_cast<std::int64_t>(std::floor(partial * static_cast<double>(hd) / 2));
            frequencies.push_back(turns ? std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(hd)) / factor : 0.0);
        }

        const ReferenceRows a = referenceRMSNorm(h, vector(p + "input_layernorm.weight"), eps);
        ReferenceRows q = referenceTimes(a, weight(p + "self_attn.q_proj", d), heads * hd);
        ReferenceRows k = referenceTimes(a, weight(p + "self_attn.k_proj", d), s.kvHeads * hd);
        // When keys double as values, the copy must be made here, before the keys are normed with
        // their weight and rotated. The values get their own norm without a weight and no
        // rotation.
        ReferenceRows v = s.full && keyIsValue ? k : referenceTimes(a, weight(p + "self_attn.v_proj", d), s.kvHeads * hd);
        normHeads(q, heads, hd, vector(p + "self_attn.q_norm.weight"), eps);
        normHeads(k, s.kvHeads, hd, vector(p + "self_attn.k_norm.weight"), eps);
        normHeads(v, s.kvHeads, hd, {}, eps);
        rotate(q, heads, hd, frequencies);
        rotate(k, s.kvHeads, hd, frequencies);

        ReferenceRows attended(static_cast<std::size_t>(length), std::vector<double>(static_cast<std::size_t>(heads * hd), 0.0));
        const std::int64_t group = heads / s.kvHeads;
        for (std::int64_t i = 0; i < length; ++i) {
            for (std::int64_t head = 0; head < heads; ++head) {
                // Neighbouring query heads share a key head: with 4 heads and 2 key heads, heads 0
                // and 1 read key head 0, and heads 2 and 3 read key head 1.
                const std::int64_t kvHead = head / group;
                std::vector<double> scores;
                std::vector<std::int64_t> seen;
                for (std::int64_t j = 0; j < length; ++j) {
                    bool visible = j <= i;
                    if (!s.full) {
                        const bool sameBlock = block[static_cast<std::size_t>(i)] >= 0 &&
                                               block[static_cast<std::size_t>(i)] == block[static_cast<std::size_t>(j)];
                        // The window limits only how far back a row sees; inside its own block it
                        // also sees all later positions. With a window of 4 and a block at 5 to
                        // 10, row 8 sees 5 to 10 and row 10 sees 7 to 10.
                        visible = j > i - window && (j <= i || sameBlock);
                    }
                    if (!visible) continue;
                    double score = 0;
                    for (std::int64_t e = 0; e < hd; ++e) {
                        // The plain dot product is the score, with no division by √head size,
                        // because queries and keys were normed just before.
                        score += q[static_cast<std::size_t>(i)][static_cast<std::size_t>(head * hd + e)] *
                                 k[static_cast<std::size_t>(j)][static_cast<std::size_t>(kvHead * hd + e)];
                    }
                    scores.push_back(score);
                    seen.push_back(j);
                }
                // The list is never empty for a window of at least 1, since each row sees itself.
                const double best = *std::max_element(scores.begin(), scores.end());
                double total = 0;
                // Replaces each score with its exponential while summing, so the loop below has
                // only to divide by the total.
                for (double& score : scores) total += (score = std::exp(score - best));
                for (std::size_t n = 0; n < seen.size(); ++n) {
                    for (std::int64_t e = 0; e < hd; ++e) {
                        // The scores hold visible positions only, so seen maps the n-th score back
                        // to the row of its value.
                        attended[static_cast<std::size_t>(i)][static_cast<std::size_t>(head * hd + e)] +=
                            scores[n] / total * v[static_cast<std::size_t>(seen[n])][static_cast<std::size_t>(kvHead * hd + e)];
                    }
                }
            }
        }
        const ReferenceRows o = referenceTimes(attended, weight(p + "self_attn.o_proj", heads * hd), d);
        // The norm is applied to the attention output before the addition; the running rows
        // themselves are never normed between layers.
        addInto(h, referenceRMSNorm(o, vector(p + "post_attention_layernorm.weight"), eps));

        // A gated feed-forward step: the GELU of one projection multiplies the other, element by
        // element, before the projection back to the hidden size.
        const auto mlp = [&](const ReferenceRows& u, const std::string& prefix, std::int64_t width) {
            const ReferenceRows gate = referenceTimes(u, weight(prefix + "gate_proj", d), width);
            const ReferenceRows up = referenceTimes(u, weight(prefix + "up_proj", d), width);
            ReferenceRows hidden = gate;
            for (std::size_t r = 0; r < hidden.size(); ++r) {
                for (std::size_t j = 0; j < hidden[r].size(); ++j) hidden[r][j] = referenceGelu(gate[r][j]) * up[r][j];
            }
            return referenceTimes(hidden, weight(prefix + "down_proj", width), d);
        };
        ReferenceRows f = mlp(referenceRMSNorm(h, vector(p + "pre_feedforward_layernorm.weight"), eps), p + "mlp.", integer(t, "intermediate_size"));
        if (moe) {
            const std::int64_t width = integer(t, "moe_intermediate_size");
            const std::int64_t experts = integer(t, "num_experts");
            // The router gets the rows before any feed-forward norm, while the experts read the
            // normed copy below. Swapping the two inputs would change both choice and weights.
            const std::vector<Routing> routings = route(l, h);
            const ReferenceRows u = referenceRMSNorm(h, vector(p + "pre_feedforward_layernorm_2.weight"), eps);
            const std::vector<double> gates = weight(p + "experts.switch_glu.gate_proj", d);
            const std::vector<double> ups = weight(p + "experts.switch_glu.up_proj", d);
            const std::vector<double> downs = weight(p + "experts.switch_glu.down_proj", width);
            // The experts' matrices are stacked along the first axis, so expert e occupies the
            // values from e * size up to (e + 1) * size.
            const auto part = [](const std::vector<double>& all, std::int64_t expert, std::int64_t size) {
                return std::vector<double>(all.begin() + expert * size, all.begin() + (expert + 1) * size);
            };
            (void)experts;
            ReferenceRows e(static_cast<std::size_t>(length), std::vector<double>(static_cast<std::size_t>(d), 0.0));
            for (std::int64_t r = 0; r < length; ++r) {
                const Routing& routing = routings[static_cast<std::size_t>(r)];
                for (std::size_t j = 0; j < routing.experts.size(); ++j) {
                    const std::int64_t expert = routing.experts[j];
                    const ReferenceRows row{u[static_cast<std::size_t>(r)]};
                    const ReferenceRows gate = referenceTimes(row, part(gates, expert, width * d), width);
                    const ReferenceRows up = referenceTimes(row, part(ups, expert, width * d), width);
                    ReferenceRows hidden = gate;
                    for (std::size_t n = 0; n < hidden[0].size(); ++n) hidden[0][n] = referenceGelu(gate[0][n]) * up[0][n];
                    const ReferenceRows out = referenceTimes(hidden, part(downs, expert, d * width), d);
                    for (std::int64_t n = 0; n < d; ++n) {
                        e[static_cast<std::size_t>(r)][static_cast<std::size_t>(n)] += routing.weights[j] * out[0][static_cast<std::size_t>(n)];
                    }
                }
            }
            // The dense branch and the expert branch each have their own norm before they are
            // summed. The sum then passes through the common norm below, like a plain layer's
            // output.
            ReferenceRows dense = referenceRMSNorm(f, vector(p + "post_feedforward_layernorm_1.weight"), eps);
            addInto(dense, referenceRMSNorm(e, vector(p + "post_feedforward_layernorm_2.weight"), eps));
            f = dense;
        }
        addInto(h, referenceRMSNorm(f, vector(p + "post_feedforward_layernorm.weight"), eps));
        // The scalar multiplies the whole running row, including what earlier layers put in, and
        // so has to follow the addition above.
        const double scalar = vector(p + "layer_scalar").at(0);
        for (auto& row : h) {
            for (double& value : row) value *= scalar;
        }
    }

    ReferenceRows logits = referenceTimes(referenceRMSNorm(h, vector("language_model.model.norm.weight"), eps), embedding, vocabulary);
    // A missing setting means a cap of 30, while an explicit null turns the cap off. The null test
    // also keeps value() from throwing on a null it can't convert.
    if (!t.contains("final_logit_softcapping") || !t["final_logit_softcapping"].is_null()) {
        const double cap = t.value("final_logit_softcapping", 30.0);
        for (auto& row : logits) {
            // Squeezes each logit between -cap and cap without changing their order: with a cap of
            // 30, a logit of 30 becomes about 22.85.
            for (double& value : row) value = cap * std::tanh(value / cap);
        }
    }
    return logits;
}

namespace {

// Unlike the RMS norm this subtracts the mean and adds a bias. The variance divides by the full
// count, so {1, 3} has variance 1 and becomes about {-1, 1} before weight and bias.
ReferenceRows layerNorm(const ReferenceRows& x, const std::vector<double>& weight, const std::vector<double>& bias, double eps) {
    ReferenceRows y = x;
    for (auto& row : y) {
        double mean = 0;
        for (const double v : row) mean += v;
        mean /= static_cast<double>(row.size());
        double variance = 0;
        for (const double v : row) variance += (v - mean) * (v - mean);
        variance /= static_cast<double>(row.size());
        const double factor = 1.0 / std::sqrt(variance + eps);
        for (std::size_t j = 0; j < row.size(); ++j) row[j] = (row[j] - mean) * factor * weight[j] + bias[j];
    }
    return y;
}

}  // namespace

// Needs at least one tile and one position per tile. The tile width is taken from the first row,
// so all rows must share it.
ReferenceRows Gemma4Reference::unifiedImageRows(const ReferenceRows& tiles, const std::vector<std::pair<int, int>>& positions) const {
    const nlohmann::json& v = c_.at("vision_config");
    const std::int64_t hidden = t_.at("hidden_size").get<std::int64_t>();
    const std::int64_t width = v.value("mm_embed_dim", hidden);
    const std::int64_t tileValues = static_cast<std::int64_t>(tiles.at(0).size());
    const std::string p = "vision_embedder.";
    ReferenceRows h = layerNorm(tiles, vector(p + "patch_ln1.weight"), vector(p + "patch_ln1.bias"), 1e-5);
    h = referenceTimes(h, weight(p + "patch_dense", tileValues), width);
    const std::vector<double> bias = vector(p + "patch_dense.bias");
    for (auto& row : h) {
        for (std::int64_t j = 0; j < width; ++j) row[static_cast<std::size_t>(j)] += bias[static_cast<std::size_t>(j)];
    }
    h = layerNorm(h, vector(p + "patch_ln2.weight"), vector(p + "patch_ln2.bias"), 1e-5);
    const std::vector<double> table = vector(p + "pos_embedding");  // [positions][axis][width]
    for (std::size_t r = 0; r < h.size(); ++r) {
        const auto [x, y] = positions[r];
        for (std::int64_t j = 0; j < width; ++j) {
            // The two axes alternate for each position in this table. With a width of 4, x = 3
            // starts at value 24 and y = 2 at value 20.
            h[r][static_cast<std::size_t>(j)] += table[static_cast<std::size_t>((x * 2 + 0) * width + j)] +
                                                  table[static_cast<std::size_t>((y * 2 + 1) * width + j)];
        }
    }
    h = layerNorm(h, vector(p + "pos_norm.weight"), vector(p + "pos_norm.bias"), 1e-5);
    return referenceTimes(referenceRMSNorm(h, {}, v.value("rms_norm_eps", 1e-6)), weight("embed_vision.embedding_projection", width), hidden);
}

// Frames need no encoder layers here: one norm without a weight and one projection lead straight
// to the hidden size. At least one frame is required, as its length gives the input width.
ReferenceRows Gemma4Reference::unifiedAudioRows(const ReferenceRows& frames) const {
    const std::int64_t hidden = t_.at("hidden_size").get<std::int64_t>();
    const double eps = c_.at("audio_config").value("rms_norm_eps", 1e-6);
    return referenceTimes(referenceRMSNorm(frames, {}, eps), weight("embed_audio.embedding_projection", static_cast<std::int64_t>(frames.at(0).size())),
                          hidden);
}

// Runs the patches through a full encoder and pools each k by k square into one output row. A
// negative x in a position marks a padding patch.
ReferenceRows Gemma4Reference::towerImageRows(const ReferenceRows& patches, const std::vector<std::pair<int, int>>& positions,
                                              std::int64_t patchRows, std::int64_t patchColumns) const {
    const nlohmann::json& v = c_.at("vision_config");
    const std::int64_t width = v.at("hidden_size").get<std::int64_t>();
    const std::int64_t heads = v.at("num_attention_heads").get<std::int64_t>();
    const std::int64_t kvHeads = v.value("num_key_value_heads", heads);
    const std::int64_t hd = v.at("head_dim").get<std::int64_t>();
    const std::int64_t inner = v.at("intermediate_size").get<std::int64_t>();
    const std::int64_t k = v.at("pooling_kernel_size").get<std::int64_t>();
    const std::int64_t table = v.at("position_embedding_size").get<std::int64_t>();
    const double eps = v.value("rms_norm_eps", 1e-6);
    const double theta = v.contains("rope_parameters") ? v["rope_parameters"].value("rope_theta", 100.0) : 100.0;
    const auto rows = static_cast<std::int64_t>(patches.size());
    const std::string p = "vision_tower.";

    ReferenceRows input = patches;
    for (auto& row : input) {
        // Moves values from the range 0 to 1 into -1 to 1 ahead of the projection.
        for (double& value : row) value = 2 * value - 1;
    }
    ReferenceRows h = referenceTimes(input, weight(p + "patch_embedder.input_proj", static_cast<std::int64_t>(patches.at(0).size())), width);
    const std::vector<double> positionTable = vector(p + "patch_embedder.position_embedding_table");  // [axis][position][width]
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto [x, y] = positions[static_cast<std::size_t>(r)];
        // Padding gets no position embedding. It still passes through the layers as a query, but
        // no other row reads it and the pooling drops it.
        if (x < 0) continue;
        for (std::int64_t j = 0; j < width; ++j) {
            // This table holds all x positions first and all y positions after them, so y is
            // offset by the table size, and both must stay below that size.
            h[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] +=
                positionTable[static_cast<std::size_t>((0 * table + x) * width + j)] + positionTable[static_cast<std::size_t>((1 * table + y) * width + j)];
        }
    }

    // Each head's first half turns by the column, its second half by the row: pairs (i, i + hd/4).
    const auto rotate2D = [&](ReferenceRows& x, std::int64_t headCount) {
        const std::int64_t half = hd / 2;
        // Each half is rotated on its own in pairs a quarter apart, so the head size must be a
        // multiple of 4 for every feature to take part.
        const std::int64_t quarter = hd / 4;
        for (std::int64_t r = 0; r < rows; ++r) {
            const auto [column, line] = positions[static_cast<std::size_t>(r)];
            for (std::int64_t head = 0; head < headCount; ++head) {
                for (int part = 0; part < 2; ++part) {
                    double* values = x[static_cast<std::size_t>(r)].data() + head * hd + part * half;
                    const double position = part == 0 ? column : line;
                    for (std::int64_t i = 0; i < quarter; ++i) {
                        // The exponent divides by half the head size, as each half has its own
                        // frequency series. With a head size of 32 and a theta of 100, pair 1
                        // turns by about 0.562 per step.
                        const double angle = position * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(half));
                        const double a = values[i];
                        const double b = values[i + quarter];
                        values[i] = a * std::cos(angle) - b * std::sin(angle);
                        values[i + quarter] = b * std::cos(angle) + a * std::sin(angle);
                    }
                }
            }
        }
    };

    for (std::int64_t l = 0; l < v.at("num_hidden_layers").get<std::int64_t>(); ++l) {
        const std::string q = p + "encoder.layers." + std::to_string(l) + ".";
        const ReferenceRows a = referenceRMSNorm(h, vector(q + "input_layernorm.weight"), eps);
        ReferenceRows queries = referenceTimes(a, weight(q + "self_attn.q_proj.linear", width), heads * hd);
        ReferenceRows keys = referenceTimes(a, weight(q + "self_attn.k_proj.linear", width), kvHeads * hd);
        ReferenceRows values = referenceTimes(a, weight(q + "self_attn.v_proj.linear", width), kvHeads * hd);
        normHeads(queries, heads, hd, vector(q + "self_attn.q_norm.weight"), eps);
        normHeads(keys, kvHeads, hd, vector(q + "self_attn.k_norm.weight"), eps);
        normHeads(values, kvHeads, hd, {}, eps);
        rotate2D(queries, heads);
        rotate2D(keys, kvHeads);
        ReferenceRows attended(static_cast<std::size_t>(rows), std::vector<double>(static_cast<std::size_t>(heads * hd), 0.0));
        for (std::int64_t i = 0; i < rows; ++i) {
            for (std::int64_t head = 0; head < heads; ++head) {
                const std::int64_t kvHead = head / (heads / kvHeads);
                std::vector<double> scores;
                std::vector<std::int64_t> seen;
                for (std::int64_t j = 0; j < rows; ++j) {
                    // Patches see each other in both directions, with no causal limit; only
                    // padding is left out as a key. At least one patch must be real, or the
                    // maximum below would have no element to read.
                    if (positions[static_cast<std::size_t>(j)].first < 0) continue;
                    double score = 0;
                    for (std::int64_t e = 0; e < hd; ++e) {
                        score += queries[static_cast<std::size_t>(i)][static_cast<std::size_t>(head * hd + e)] *
                                 keys[static_cast<std::size_t>(j)][static_cast<std::size_t>(kvHead * hd + e)];
                    }
                    scores.push_back(score);
                    seen.push_back(j);
                }
                const double best = *std::max_element(scores.begin(), scores.end());
                double total = 0;
                for (double& score : scores) total += (score = std::exp(score - best));
                for (std::size_t n = 0; n < seen.size(); ++n) {
                    for (std::int64_t e = 0; e < hd; ++e) {
                        attended[static_cast<std::size_t>(i)][static_cast<std::size_t>(head * hd + e)] +=
                            scores[n] / total * values[static_cast<std::size_t>(seen[n])][static_cast<std::size_t>(kvHead * hd + e)];
                    }
                }
            }
        }
        addInto(h, referenceRMSNorm(referenceTimes(attended, weight(q + "self_attn.o_proj.linear", heads * hd), width),
                                    vector(q + "post_attention_layernorm.weight"), eps));
        const ReferenceRows u = referenceRMSNorm(h, vector(q + "pre_feedforward_layernorm.weight"), eps);
        const ReferenceRows gate = referenceTimes(u, weight(q + "mlp.gate_proj.linear", width), inner);
        const ReferenceRows up = referenceTimes(u, weight(q + "mlp.up_proj.linear", width), inner);
        ReferenceRows hidden = gate;
        for (std::size_t r = 0; r < hidden.size(); ++r) {
            for (std::size_t j = 0; j < hidden[r].size(); ++j) hidden[r][j] = referenceGelu(gate[r][j]) * up[r][j];
        }
        addInto(h, referenceRMSNorm(referenceTimes(hidden, weight(q + "mlp.down_proj.linear", inner), width),
                                    vector(q + "post_feedforward_layernorm.weight"), eps));
    }

    const std::int64_t outColumns = patchColumns / k;
    ReferenceRows pooled(static_cast<std::size_t>((patchRows / k) * outColumns), std::vector<double>(static_cast<std::size_t>(width), 0.0));
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto [x, y] = positions[static_cast<std::size_t>(r)];
        if (x < 0) continue;
        // Integer division finds the square. With k = 3 and 6 patch columns there are 2 output
        // columns, so the patch at x = 1, y = 4 goes to row 0 + 2 * 1 = 2.
        auto& target = pooled[static_cast<std::size_t>(x / k + outColumns * (y / k))];
        // The divisor is always k * k, whatever number of patches lands in the square, so the
        // result is a true mean only for a full one.
        for (std::int64_t j = 0; j < width; ++j) target[static_cast<std::size_t>(j)] += h[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] / static_cast<double>(k * k);
    }
    const bool standardize = v.value("standardize", false);
    // These tensors are looked up only when the setting is on, so a checkpoint without them still
    // works otherwise.
    const std::vector<double> bias = standardize ? vector(p + "std_bias") : std::vector<double>();
    const std::vector<double> scale = standardize ? vector(p + "std_scale") : std::vector<double>();
    for (auto& row : pooled) {
        for (std::int64_t j = 0; j < width; ++j) {
            double& value = row[static_cast<std::size_t>(j)];
            // The scaling by √width comes before the standardisation, whose bias and scale apply
            // to the enlarged values.
            value *= std::sqrt(static_cast<double>(width));
            if (standardize) value = (value - bias[static_cast<std::size_t>(j)]) * scale[static_cast<std::size_t>(j)];
        }
    }
    const std::int64_t hidden = t_.at("hidden_size").get<std::int64_t>();
    return referenceTimes(referenceRMSNorm(pooled, {}, eps), weight("embed_vision.embedding_projection", width), hidden);
}

}  // namespace korvel::models::test
