/*
 * Runs a token sequence through a Llama network held as one row of doubles per position. Token ids
 * pick embedding rows into h, each layer adds an attention result and then a gated feed-forward
 * result to h, and a last norm and projection turn h into logits. The rotary frequencies are
 * computed once from the configuration and reused by each layer for queries and keys. Nothing is
 * cached between calls, so positions count from zero each time.
 */
#include "LlamaReference.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "ReferenceMath.h"

namespace korvel::models::test {

namespace {

using Matrix = std::vector<double>;  // row-major [rows, columns]

// Norm weights are stored under the module's path plus ".weight"; a missing tensor throws from
// at() instead of giving an empty norm.
std::vector<double> normOf(const mx::ParameterMap& tensors, const std::string& path) {
    return tensors.at(path + ".weight").toVector<double>();
}

// Rotates each head of row t by position t, pairing feature i with feature i + D/2.
void rotateHalves(std::vector<std::vector<double>>& x, std::int64_t heads, std::int64_t dimensions, const std::vector<double>& frequencies) {
    // With 8 features per head, feature 0 pairs with 4, 1 with 5, and so on; frequencies must hold
    // at least this many entries.
    const std::int64_t half = dimensions / 2;
    for (std::size_t t = 0; t < x.size(); ++t) {
        for (std::int64_t h = 0; h < heads; ++h) {
            double* head = x[t].data() + h * dimensions;
            for (std::int64_t i = 0; i < half; ++i) {
                // Row 0 has angle 0 and is left as it was; later rows turn in proportion to their
                // index.
                const double angle = static_cast<double>(t) * frequencies[static_cast<std::size_t>(i)];
                // Both old values are read before either is written, as each new value needs both.
                const double a = head[i];
                const double b = head[i + half];
                head[i] = a * std::cos(angle) - b * std::sin(angle);
                head[i + half] = a * std::sin(angle) + b * std::cos(angle);
            }
        }
    }
}

std::int64_t integer(const nlohmann::json& c, const char* key) { return c.at(key).get<std::int64_t>(); }

}  // namespace

// Sorts pairs by wavelength into three bands: short ones keep their frequency, long ones are
// divided by factor, and those between are blended. With factor 8, low 1, high 4 and an original
// context of 8192, the limits are 2048 and 8192 positions.
std::vector<double> referenceLlama3Frequencies(std::int64_t headDimensions, double base, double factor, double low, double high,
                                               double originalContext) {
    std::vector<double> frequencies;
    for (std::int64_t i = 0; i < headDimensions / 2; ++i) {
        const double omega = std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(headDimensions));
        const double wavelength = 2 * std::numbers::pi / omega;
        if (wavelength < originalContext / high) {
            frequencies.push_back(omega);
        } else if (wavelength > originalContext / low) {
            frequencies.push_back(omega / factor);
        } else {
            // s is 1 at the short limit and 0 at the long one, so the blend meets both
            // neighbouring bands without a jump. With the numbers above, a wavelength of 4096
            // gives s = (2 - 1) / 3 = 1/3 and a frequency of 5/12 omega.
            const double s = (originalContext / wavelength - low) / (high - low);
            frequencies.push_back((1 - s) * omega / factor + s * omega);
        }
    }
    return frequencies;
}

std::vector<std::vector<double>> referenceLlamaLogits(const nlohmann::json& c, const mx::ParameterMap& tensors,
                                                      const std::vector<std::int32_t>& tokens) {
    const std::int64_t vocabulary = integer(c, "vocab_size");
    const std::int64_t d = integer(c, "hidden_size");
    const std::int64_t layers = integer(c, "num_hidden_layers");
    const std::int64_t heads = integer(c, "num_attention_heads");
    const std::int64_t kvHeads = integer(c, "num_key_value_heads");
    const std::int64_t headSize = integer(c, "head_dim");
    const std::int64_t hidden = integer(c, "intermediate_size");
    const double eps = c.at("rms_norm_eps").get<double>();
    // A configuration without this key counts as tied; the sizes above have no default and throw
    // when absent.
    const bool tied = c.value("tie_word_embeddings", true);
    // The scaling block is required here: at() throws for a configuration without one.
    const nlohmann::json& scaling = c.at("rope_scaling");
    const std::vector<double> frequencies = referenceLlama3Frequencies(
        headSize, c.at("rope_theta").get<double>(), scaling.at("factor").get<double>(), scaling.at("low_freq_factor").get<double>(),
        scaling.at("high_freq_factor").get<double>(), scaling.at("original_max_position_embeddings").get<double>());

    const Matrix embedding = referenceWeight(tensors, "model.embed_tokens", d);
    std::vector<std::vector<double>> h;
    for (const std::int32_t token : tokens) {
        // Token n takes the values from n * d up to (n + 1) * d, so each id must lie within the
        // embedding's rows.
        h.emplace_back(embedding.begin() + token * d, embedding.begin() + (token + 1) * d);
    }
    const auto length = static_cast<std::int64_t>(tokens.size());
    // Query heads per key/value head: with 4 heads and 2 key/value heads, group is 2, so heads 0
    // and 1 read pair 0, and heads 2 and 3 read pair 1. kvHeads must divide heads.
    const std::int64_t group = heads / kvHeads;

    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        // The norm goes into a separate value; h itself stays unnormalised, as the results are
        // added to it below.
        const auto a = referenceRMSNorm(h, normOf(tensors, p + "input_layernorm"), eps);
        auto q = referenceTimes(a, referenceWeight(tensors, p + "self_attn.q_proj", d), heads * headSize);
        auto k = referenceTimes(a, referenceWeight(tensors, p + "self_attn.k_proj", d), kvHeads * headSize);
        const auto v = referenceTimes(a, referenceWeight(tensors, p + "self_attn.v_proj", d), kvHeads * headSize);
        // Only queries and keys carry position; values are summed unrotated.
        rotateHalves(q, heads, headSize, frequencies);
        rotateHalves(k, kvHeads, headSize, frequencies);

        std::vector<std::vector<double>> attended(static_cast<std::size_t>(length), std::vector<double>(static_cast<std::size_t>(heads * headSize)));
        for (std::int64_t t = 0; t < length; ++t) {
            for (std::int64_t head = 0; head < heads; ++head) {
                const std::int64_t kvHead = head / group;
                std::vector<double> scores;
                // Stopping at t is the causal mask: a position sees itself and earlier ones, so
                // scores is never empty.
                for (std::int64_t s = 0; s <= t; ++s) {
                    double dot = 0;
                    for (std::int64_t i = 0; i < headSize; ++i) {
                        dot += q[static_cast<std::size_t>(t)][static_cast<std::size_t>(head * headSize + i)] *
                               k[static_cast<std::size_t>(s)][static_cast<std::size_t>(kvHead * headSize + i)];
                    }
                    scores.push_back(dot / std::sqrt(static_cast<double>(headSize)));
                }
                // Subtracting the highest score makes the largest exponent 0, so exp cannot
                // overflow for finite scores and total is at least 1.
                double highest = scores[0];
                for (const double score : scores) highest = std::max(highest, score);
                double total = 0;
                // The assignment inside the sum replaces each score by its exponential, which the
                // weights below read.
                for (double& score : scores) total += (score = std::exp(score - highest));
                for (std::int64_t s = 0; s <= t; ++s) {
                    const double weight = scores[static_cast<std::size_t>(s)] / total;
                    for (std::int64_t i = 0; i < headSize; ++i) {
                        attended[static_cast<std::size_t>(t)][static_cast<std::size_t>(head * headSize + i)] +=
                            weight * v[static_cast<std::size_t>(s)][static_cast<std::size_t>(kvHead * headSize + i)];
                    }
                }
            }
        }
        // Projects the joined heads back to width d so that they can be added to h.
        const auto o = referenceTimes(attended, referenceWeight(tensors, p + "self_attn.o_proj", heads * headSize), d);
        for (std::size_t t = 0; t < h.size(); ++t) {
            for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += o[t][j];
        }

        // This norm reads h after the attention result was added, so the order of the two halves
        // matters.
        const auto m = referenceRMSNorm(h, normOf(tensors, p + "post_attention_layernorm"), eps);
        const auto gate = referenceTimes(m, referenceWeight(tensors, p + "mlp.gate_proj", d), hidden);
        const auto up = referenceTimes(m, referenceWeight(tensors, p + "mlp.up_proj", d), hidden);
        std::vector<std::vector<double>> gated = gate;
        for (std::size_t t = 0; t < gated.size(); ++t) {
            for (std::size_t j = 0; j < gated[t].size(); ++j) {
                const double g = gate[t][j];
                // The gate passes through SiLU, g times the sigmoid of g, before it scales up: g =
                // 0 gives 0, and g = 2 gives about 1.76.
                gated[t][j] = g / (1 + std::exp(-g)) * up[t][j];
            }
        }
        const auto down = referenceTimes(gated, referenceWeight(tensors, p + "mlp.down_proj", hidden), d);
        for (std::size_t t = 0; t < h.size(); ++t) {
            for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += down[t][j];
        }
    }
    const auto final = referenceRMSNorm(h, normOf(tensors, "model.norm"), eps);
    // A tied model projects with the embedding itself, whose rows of width d already have the
    // shape of an output head, so lm_head is not looked up.
    return referenceTimes(final, tied ? embedding : referenceWeight(tensors, "lm_head", d), vocabulary);
}

}  // namespace korvel::models::test
