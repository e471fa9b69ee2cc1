/*
 * Computes the logits of a Nemotron-H network in plain double loops, as the yardstick for the
 * model tests. Tokens go through one at a time: each is embedded, passes the layers named by the
 * pattern string, and ends in a final norm and the output head. Mamba and attention layers keep a
 * state per layer that carries earlier positions forward, so tokens must be run in order. Expert
 * layers also record how close the choice of experts was, which lets a caller leave out positions
 * where small rounding could change it.
 */
#include "NemotronHReference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

#include "ReferenceMath.h"

namespace korvel::models::test {

namespace {

using Vector = std::vector<double>;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// A weight as doubles, all leading axes flattened into rows of `columns`.
struct Weight {
    // Row-major values. A stack of per-expert matrices becomes one tall matrix, in which expert e
    // owns a block of consecutive rows.
    Vector values;
    std::int64_t columns = 0;

    const double* row(std::int64_t r) const { return values.data() + at(r * columns); }
};

Vector vectorOf(const mx::ParameterMap& tensors, const std::string& key) { return tensors.at(key).toVector<double>(); }

// w [rows, columns] · x, using `rows` rows from `first`.
Vector times(const Weight& w, const Vector& x, std::int64_t first = 0, std::int64_t rows = -1) {
    // A negative count means all rows from `first` to the end. An explicit range has to lie inside
    // the matrix, since only the column count is compared with x.
    if (rows < 0) rows = static_cast<std::int64_t>(w.values.size()) / w.columns - first;
    if (static_cast<std::int64_t>(x.size()) != w.columns) throw std::logic_error("reference product of mismatched sizes");
    Vector y(at(rows), 0.0);
    for (std::int64_t r = 0; r < rows; ++r) {
        const double* row = w.row(first + r);
        double sum = 0;
        for (std::int64_t i = 0; i < w.columns; ++i) sum += row[i] * x[at(i)];
        y[at(r)] = sum;
    }
    return y;
}

Vector rmsNorm(const Vector& x, const Vector& weight, double eps) {
    double squares = 0;
    for (const double v : x) squares += v * v;
    // `eps` sits under the root, so a vector of zeros gives zeros and not a division by zero.
    const double factor = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + eps);
    Vector y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * factor * weight[i];
    return y;
}

double sigmoid(double a) { return 1.0 / (1.0 + std::exp(-a)); }
double silu(double a) { return a * sigmoid(a); }
// Above 20 the exact value exceeds a by less than 3e-9, and returning a also avoids the overflow
// of exp for large input.
double softplus(double a) { return a > 20 ? a : std::log1p(std::exp(a)); }
double reluSquared(double a) { return a > 0 ? a * a : 0.0; }

std::int64_t integer(const nlohmann::json& c, const char* key) { return c.at(key).get<std::int64_t>(); }

// Both vectors start empty and are filled with zeros at the layer's first step. The history runs
// from the oldest row to the newest.
struct MambaState {
    std::vector<Vector> history;  // the last K − 1 pre-convolution xBC rows
    Vector state;                 // [H, P, N]
};

// Grows by one entry per token; entry j belongs to position j in both lists.
struct AttentionState {
    std::vector<Vector> keys;    // per position, [Hkv · D]
    std::vector<Vector> values;
};

// Keeps references to the configuration and the tensors, so both must outlive the object. The
// unpacked weights are cached in it, while the layer states are local to `run`, so a second run
// starts from an empty context.
class Reference {
public:
    Reference(const nlohmann::json& c, const mx::ParameterMap& tensors) : c_(c), tensors_(tensors) {
        pattern_ = c.at("hybrid_override_pattern").get<std::string>();
        eps_ = c.value("layer_norm_epsilon", 1e-5);
        hidden_ = integer(c, "hidden_size");
    }

    std::vector<Vector> run(const std::vector<std::int32_t>& tokens, std::vector<double>* routingMargins) {
        // These references stay valid while later calls add weights, because inserting into a
        // `std::map` does not move its elements. A container that relocates them would leave the
        // references dangling.
        const Weight& embedding = weight("backbone.embeddings", hidden_);
        const Weight& head = weight("lm_head", hidden_);
        // One slot per layer of either kind, indexed by layer number; the slots of other layer
        // kinds stay empty.
        std::vector<MambaState> mamba(pattern_.size());
        std::vector<AttentionState> attention(pattern_.size());
        std::vector<Vector> logits;
        for (const std::int32_t token : tokens) {
            // Reset for each token, then lowered by its expert layers. It stays infinite when no
            // layer had to pass over an expert.
            margin_ = std::numeric_limits<double>::infinity();
            Vector h(embedding.row(token), embedding.row(token) + hidden_);
            for (std::size_t l = 0; l < pattern_.size(); ++l) {
                const std::string prefix = "backbone.layers." + std::to_string(l) + ".";
                // The layer reads the normalised vector, but its output is added to the
                // unnormalised h below.
                const Vector u = rmsNorm(h, vectorOf(tensors_, prefix + "norm.weight"), eps_);
                Vector out;
                switch (pattern_[l]) {
                case 'M': out = mambaStep(prefix + "mixer.", u, mamba[l]); break;
                case '*': out = attentionStep(prefix + "mixer.", u, attention[l]); break;
                case 'E': out = expertsStep(prefix + "mixer.", u); break;
                case '-': out = reluBlock(prefix + "mixer.", u); break;
                default: throw std::logic_error("unknown layer kind");
                }
                for (std::size_t i = 0; i < h.size(); ++i) h[i] += out[i];
            }
            logits.push_back(times(head, rmsNorm(h, vectorOf(tensors_, "backbone.norm_f.weight"), eps_)));
            if (routingMargins != nullptr) routingMargins->push_back(margin_);
        }
        return logits;
    }

private:
    // Each weight unpacked once per run; rows of `columns` values.
    const Weight& weight(const std::string& path, std::int64_t columns) {
        // The path alone is the key, so a given path must be asked for with the same `columns`
        // each time.
        auto found = weights_.find(path);
        if (found == weights_.end()) found = weights_.emplace(path, Weight{referenceWeight(tensors_, path, columns), columns}).first;
        return found->second;
    }

    // Advances one Mamba layer by one position: project, convolve over the last K rows, update the
    // state, gate, normalise and project back.
    Vector mambaStep(const std::string& p, const Vector& u, MambaState& s) {
        const std::int64_t H = integer(c_, "mamba_num_heads"), P = integer(c_, "mamba_head_dim"), N = integer(c_, "ssm_state_size");
        const std::int64_t G = integer(c_, "n_groups"), K = integer(c_, "conv_kernel");
        const std::int64_t inner = H * P, channels = inner + 2 * G * N;
        // One projection holds three parts in this order: the gate (`inner`), xBC (`channels`) and
        // one raw time step per head. With H = 4, P = 16, N = 16 and G = 2 that is 64 + 128 + 4 =
        // 196 values.
        const Vector r = times(weight(p + "in_proj", hidden_), u);
        if (static_cast<std::int64_t>(r.size()) != inner + channels + H) throw std::logic_error("in_proj rows");
        if (s.history.empty()) {
            s.history.assign(at(K - 1), Vector(at(channels), 0.0));
            s.state.assign(at(H * P * N), 0.0);
        }
        const Vector xbc(r.begin() + inner, r.begin() + inner + channels);
        // The convolution weight is [C, K, 1]: tap k of channel c at c·K + k; tap K − 1 meets the current row.
        const Vector taps = vectorOf(tensors_, p + "conv1d.weight");
        const Vector bias = vectorOf(tensors_, p + "conv1d.bias");
        Vector v(at(channels));
        for (std::int64_t ch = 0; ch < channels; ++ch) {
            double sum = bias[at(ch)];
            // Tap 0 meets the oldest row kept. For K = 4 the taps 0, 1 and 2 meet the rows three,
            // two and one positions back.
            for (std::int64_t k = 0; k < K - 1; ++k) sum += taps[at(ch * K + k)] * s.history[at(k)][at(ch)];
            sum += taps[at(ch * K + K - 1)] * xbc[at(ch)];
            v[at(ch)] = silu(sum);
        }
        if (K > 1) {
            // Done after the convolution, which still needs the oldest row. Dropping one and
            // adding one keeps the length at K − 1, and the row stored is the one before
            // convolution and SiLU.
            s.history.erase(s.history.begin());
            s.history.push_back(xbc);
        }
        const Vector dtBias = vectorOf(tensors_, p + "dt_bias");
        const Vector aLog = vectorOf(tensors_, p + "A_log");
        const Vector skip = vectorOf(tensors_, p + "D");
        Vector y(at(inner));
        for (std::int64_t h = 0; h < H; ++h) {
            // Neighbouring heads share a group's B and C: with 4 heads and 2 groups, heads 0 and 1
            // use group 0 and heads 2 and 3 use group 1.
            const std::int64_t g = h / (H / G);
            const double dt = softplus(r[at(inner + channels + h)] + dtBias[at(h)]);
            // The checkpoint stores log(−A), so the rate is −exp(A_log). It is negative and dt is
            // not, which keeps the decay between 0 and 1.
            const double decay = std::exp(dt * -std::exp(aLog[at(h)]));
            for (std::int64_t q = 0; q < P; ++q) {
                const double x = v[at(h * P + q)];
                double readout = 0;
                for (std::int64_t n = 0; n < N; ++n) {
                    // A reference, so the update stays in the layer's state for the next token.
                    double& entry = s.state[at((h * P + q) * N + n)];
                    // v holds x, then B for all groups, then C for all groups: B of group g starts
                    // at inner + g · N, C at G · N further on. The readout below uses the entry
                    // after this update, so the current token counts in its own output.
                    entry = decay * entry + dt * x * v[at(inner + g * N + n)];
                    readout += entry * v[at(inner + G * N + g * N + n)];
                }
                y[at(h * P + q)] = readout + skip[at(h)] * x;
            }
        }
        // Gate, then normalise each group of inner / G channels on its own.
        const Vector normWeight = vectorOf(tensors_, p + "norm.weight");
        Vector gated(at(inner));
        // The gate takes the first `inner` values of the projection, which did not go through the
        // convolution.
        for (std::int64_t i = 0; i < inner; ++i) gated[at(i)] = y[at(i)] * silu(r[at(i)]);
        const std::int64_t width = inner / G;
        for (std::int64_t g = 0; g < G; ++g) {
            double squares = 0;
            for (std::int64_t i = 0; i < width; ++i) squares += gated[at(g * width + i)] * gated[at(g * width + i)];
            const double factor = 1.0 / std::sqrt(squares / static_cast<double>(width) + eps_);
            // Mean square and factor are taken per group, but the learned weight is per channel.
            for (std::int64_t i = 0; i < width; ++i) gated[at(g * width + i)] *= factor * normWeight[at(g * width + i)];
        }
        return times(weight(p + "out_proj", inner), gated);
    }

    // Needs no mask: only the current and earlier positions have been stored when a token is
    // scored. Key and value are stored before the scoring so that the token also attends to
    // itself.
    Vector attentionStep(const std::string& p, const Vector& u, AttentionState& s) {
        const std::int64_t heads = integer(c_, "num_attention_heads"), kvHeads = integer(c_, "num_key_value_heads");
        const std::int64_t D = integer(c_, "head_dim");
        const Vector q = times(weight(p + "q_proj", hidden_), u);
        s.keys.push_back(times(weight(p + "k_proj", hidden_), u));
        s.values.push_back(times(weight(p + "v_proj", hidden_), u));
        Vector merged(at(heads * D), 0.0);
        for (std::int64_t h = 0; h < heads; ++h) {
            // Several query heads share one key/value head: with 4 heads and 2 key/value heads,
            // heads 0 and 1 read 0 and heads 2 and 3 read 1.
            const std::int64_t kv = h / (heads / kvHeads);
            Vector scores;
            for (const Vector& key : s.keys) {
                double dot = 0;
                for (std::int64_t d = 0; d < D; ++d) dot += q[at(h * D + d)] * key[at(kv * D + d)];
                scores.push_back(dot / std::sqrt(static_cast<double>(D)));
            }
            // Subtracting the largest score leaves the softmax unchanged and makes every exponent
            // at most 0, so exp cannot overflow and the total is at least 1.
            const double largest = *std::max_element(scores.begin(), scores.end());
            double total = 0;
            // Replaces each score by its exponential and sums it in the same step.
            for (double& score : scores) total += (score = std::exp(score - largest));
            for (std::size_t j = 0; j < scores.size(); ++j) {
                for (std::int64_t d = 0; d < D; ++d) merged[at(h * D + d)] += scores[j] / total * s.values[j][at(kv * D + d)];
            }
        }
        return times(weight(p + "o_proj", heads * D), merged);
    }

    // Ranks all experts by sigmoid plus correction bias, runs the best k and adds their outputs,
    // weighted by the sigmoid without the bias.
    Vector expertsStep(const std::string& p, const Vector& u) {
        const std::int64_t E = integer(c_, "n_routed_experts"), k = integer(c_, "num_experts_per_tok");
        const std::int64_t I = integer(c_, "moe_intermediate_size");
        const Vector logits = times(weight(p + "gate", hidden_), u);
        const Vector bias = vectorOf(tensors_, p + "gate.e_score_correction_bias");
        std::vector<std::int64_t> order(at(E));
        std::iota(order.begin(), order.end(), 0);
        // The stable sort puts the lower index first among equal scores, so a tie gives the same
        // choice on each run.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t a, std::int64_t b) { return sigmoid(logits[at(a)]) + bias[at(a)] > sigmoid(logits[at(b)]) + bias[at(b)]; });
        // With k = E no expert is passed over, so there is no margin to record.
        if (k < E) {
            const auto score = [&](std::int64_t e) { return sigmoid(logits[at(e)]) + bias[at(e)]; };
            double largest = 0;
            for (const double logit : logits) largest = std::max(largest, std::abs(logit));
            // The gap between the last expert chosen and the first passed over, relative to the
            // largest |logit|. Logits 0, 0.2, 0.1 and −0.3 with k = 2 and no bias give (0.525 −
            // 0.5) / 0.3 ≈ 0.083. The smallest gap over the token's expert layers is kept, and the
            // floor of 1e-30 covers logits that are all 0.
            margin_ = std::min(margin_, (score(order[at(k - 1)]) - score(order[at(k)])) / std::max(largest, 1e-30));
        }
        double total = 0;
        // Sums the chosen experts only, so normalised shares add up to about 1 before the scaling
        // factor.
        for (std::int64_t j = 0; j < k; ++j) total += sigmoid(logits[at(order[at(j)])]);
        const Weight& up = weight(p + "switch_mlp.fc1", hidden_);
        const Weight& down = weight(p + "switch_mlp.fc2", I);
        Vector out(u.size(), 0.0);
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int64_t e = order[at(j)];
            double share = sigmoid(logits[at(e)]);
            // A single expert keeps its plain sigmoid, since normalising would turn any value into
            // 1.
            if (c_.value("norm_topk_prob", true) && k > 1) share /= total + 1e-20;
            share *= c_.value("routed_scaling_factor", 1.0);
            // Picks the rows of expert e out of the stacked matrix: with I = 4, expert 2 uses rows
            // 8 to 11. The way down has `hidden_` rows per expert instead.
            Vector hidden = times(up, u, e * I, I);
            for (double& value : hidden) value = reluSquared(value);
            const Vector expert = times(down, hidden, e * hidden_, hidden_);
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += share * expert[i];
        }
        // The shared block sees the same input as the experts and is added in full, without a
        // routing share or scaling factor. A missing key and a null both mean there is none.
        if (c_.contains("n_shared_experts") && !c_["n_shared_experts"].is_null()) {
            const Vector shared = reluBlock(p + "shared_experts.", u);
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += shared[i];
        }
        return out;
    }

    // Serves both the plain feed-forward layers and the shared experts. The inner width is read
    // off the first product and not from the configuration, so the two may differ in size.
    Vector reluBlock(const std::string& p, const Vector& u) {
        Vector hidden = times(weight(p + "up_proj", hidden_), u);
        for (double& value : hidden) value = reluSquared(value);
        return times(weight(p + "down_proj", static_cast<std::int64_t>(hidden.size())), hidden);
    }

    const nlohmann::json& c_;
    const mx::ParameterMap& tensors_;
    std::string pattern_;
    double eps_ = 1e-5;
    double margin_ = 0;  // the current position's smallest routing margin so far
    std::int64_t hidden_ = 0;
    std::map<std::string, Weight> weights_;
};

}  // namespace

std::vector<std::vector<double>> referenceNemotronHLogits(const nlohmann::json& configuration, const mx::ParameterMap& tensors,
                                                          const std::vector<std::int32_t>& tokens, std::vector<double>* routingMargins) {
    // Builds a new object per call, so neither cached weights nor states pass from one call to the
    // next. With a null `routingMargins` the logits are the same and the margins are dropped.
    return Reference(configuration, tensors).run(tokens, routingMargins);
}

}  // namespace korvel::models::test
