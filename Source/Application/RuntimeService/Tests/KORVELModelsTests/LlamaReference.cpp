#include "LlamaReference.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace korvel::models::test {

namespace {

using Matrix = std::vector<double>;  // row-major [rows, columns]

// The weight of module `path` as doubles [rows, columns]: unpacked from its codes when the
// checkpoint holds scales for it (value = scale · code + bias per group), else read as it is.
Matrix weightOf(const mx::ParameterMap& tensors, const std::string& path, std::int64_t rows, std::int64_t columns) {
    const mx::Array& weight = tensors.at(path + ".weight");
    const auto scalesFound = tensors.find(path + ".scales");
    if (scalesFound == tensors.end()) {
        if (weight.shape() != mx::Shape{rows, columns}) throw std::logic_error(path + " has an unexpected shape");
        return weight.toVector<double>();
    }
    const std::vector<std::uint32_t> words = weight.toVector<std::uint32_t>();
    const std::vector<double> scales = scalesFound->second.toVector<double>();
    const std::vector<double> biases = tensors.at(path + ".biases").toVector<double>();
    const std::int64_t wordsPerRow = weight.shape(1);
    const std::int64_t bits = wordsPerRow * 32 / columns;
    const std::int64_t groups = scalesFound->second.shape(1);
    const std::int64_t groupSize = columns / groups;
    Matrix values(static_cast<std::size_t>(rows * columns));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t i = 0; i < columns; ++i) {
            // A little-endian bit stream: code i starts at bit i · bits of the row.
            std::uint64_t code = 0;
            for (std::int64_t b = 0; b < bits; ++b) {
                const std::int64_t bit = i * bits + b;
                const std::uint32_t word = words[static_cast<std::size_t>(r * wordsPerRow + bit / 32)];
                code |= static_cast<std::uint64_t>((word >> (bit % 32)) & 1u) << b;
            }
            const auto group = static_cast<std::size_t>(r * groups + i / groupSize);
            values[static_cast<std::size_t>(r * columns + i)] = scales[group] * static_cast<double>(code) + biases[group];
        }
    }
    return values;
}

std::vector<double> normOf(const mx::ParameterMap& tensors, const std::string& path) {
    return tensors.at(path + ".weight").toVector<double>();
}

// x [L, in] · wᵀ for w [out, in]
std::vector<std::vector<double>> times(const std::vector<std::vector<double>>& x, const Matrix& w, std::int64_t out) {
    std::vector<std::vector<double>> y;
    for (const auto& row : x) {
        const auto in = static_cast<std::int64_t>(row.size());
        std::vector<double> result(static_cast<std::size_t>(out), 0.0);
        for (std::int64_t o = 0; o < out; ++o) {
            double sum = 0;
            for (std::int64_t i = 0; i < in; ++i) sum += row[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(o * in + i)];
            result[static_cast<std::size_t>(o)] = sum;
        }
        y.push_back(std::move(result));
    }
    return y;
}

std::vector<std::vector<double>> rmsNorm(const std::vector<std::vector<double>>& x, const std::vector<double>& weight, double eps) {
    std::vector<std::vector<double>> y = x;
    for (auto& row : y) {
        double squares = 0;
        for (const double v : row) squares += v * v;
        const double factor = 1.0 / std::sqrt(squares / static_cast<double>(row.size()) + eps);
        for (std::size_t j = 0; j < row.size(); ++j) row[j] *= factor * weight[j];
    }
    return y;
}

// Rotates each head of row t by position t, pairing feature i with feature i + D/2.
void rotateHalves(std::vector<std::vector<double>>& x, std::int64_t heads, std::int64_t dimensions, const std::vector<double>& frequencies) {
    const std::int64_t half = dimensions / 2;
    for (std::size_t t = 0; t < x.size(); ++t) {
        for (std::int64_t h = 0; h < heads; ++h) {
            double* head = x[t].data() + h * dimensions;
            for (std::int64_t i = 0; i < half; ++i) {
                const double angle = static_cast<double>(t) * frequencies[static_cast<std::size_t>(i)];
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
    const bool tied = c.value("tie_word_embeddings", true);
    const nlohmann::json& scaling = c.at("rope_scaling");
    const std::vector<double> frequencies = referenceLlama3Frequencies(
        headSize, c.at("rope_theta").get<double>(), scaling.at("factor").get<double>(), scaling.at("low_freq_factor").get<double>(),
        scaling.at("high_freq_factor").get<double>(), scaling.at("original_max_position_embeddings").get<double>());

    const Matrix embedding = weightOf(tensors, "model.embed_tokens", vocabulary, d);
    std::vector<std::vector<double>> h;
    for (const std::int32_t token : tokens) {
        h.emplace_back(embedding.begin() + token * d, embedding.begin() + (token + 1) * d);
    }
    const auto length = static_cast<std::int64_t>(tokens.size());
    const std::int64_t group = heads / kvHeads;

    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        const auto a = rmsNorm(h, normOf(tensors, p + "input_layernorm"), eps);
        auto q = times(a, weightOf(tensors, p + "self_attn.q_proj", heads * headSize, d), heads * headSize);
        auto k = times(a, weightOf(tensors, p + "self_attn.k_proj", kvHeads * headSize, d), kvHeads * headSize);
        const auto v = times(a, weightOf(tensors, p + "self_attn.v_proj", kvHeads * headSize, d), kvHeads * headSize);
        rotateHalves(q, heads, headSize, frequencies);
        rotateHalves(k, kvHeads, headSize, frequencies);

        std::vector<std::vector<double>> attended(static_cast<std::size_t>(length), std::vector<double>(static_cast<std::size_t>(heads * headSize)));
        for (std::int64_t t = 0; t < length; ++t) {
            for (std::int64_t head = 0; head < heads; ++head) {
                const std::int64_t kvHead = head / group;
                std::vector<double> scores;
                for (std::int64_t s = 0; s <= t; ++s) {
                    double dot = 0;
                    for (std::int64_t i = 0; i < headSize; ++i) {
                        dot += q[static_cast<std::size_t>(t)][static_cast<std::size_t>(head * headSize + i)] *
                               k[static_cast<std::size_t>(s)][static_cast<std::size_t>(kvHead * headSize + i)];
                    }
                    scores.push_back(dot / std::sqrt(static_cast<double>(headSize)));
                }
                double highest = scores[0];
                for (const double score : scores) highest = std::max(highest, score);
                double total = 0;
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
        const auto o = times(attended, weightOf(tensors, p + "self_attn.o_proj", d, heads * headSize), d);
        for (std::size_t t = 0; t < h.size(); ++t) {
            for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += o[t][j];
        }

        const auto m = rmsNorm(h, normOf(tensors, p + "post_attention_layernorm"), eps);
        const auto gate = times(m, weightOf(tensors, p + "mlp.gate_proj", hidden, d), hidden);
        const auto up = times(m, weightOf(tensors, p + "mlp.up_proj", hidden, d), hidden);
        std::vector<std::vector<double>> gated = gate;
        for (std::size_t t = 0; t < gated.size(); ++t) {
            for (std::size_t j = 0; j < gated[t].size(); ++j) {
                const double g = gate[t][j];
                gated[t][j] = g / (1 + std::exp(-g)) * up[t][j];
            }
        }
        const auto down = times(gated, weightOf(tensors, p + "mlp.down_proj", d, hidden), d);
        for (std::size_t t = 0; t < h.size(); ++t) {
            for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += down[t][j];
        }
    }
    const auto final = rmsNorm(h, normOf(tensors, "model.norm"), eps);
    return times(final, tied ? embedding : weightOf(tensors, "lm_head", vocabulary, d), vocabulary);
}

}  // namespace korvel::models::test
