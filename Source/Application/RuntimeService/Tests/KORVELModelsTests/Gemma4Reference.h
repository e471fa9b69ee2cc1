#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"
#include "ReferenceMath.h"

namespace korvel::models::test {

// A slow Gemma 4 text decoder in double precision, written from the network's description alone
// and sharing no code with the model: its own unpacking of packed words, its own reading of
// config.json, rotary frequencies, masks, routing and soft-cap, in plain loops. `tensors` are a
// checkpoint's tensors in the library's layout ("language_model.model.…"); `configuration` its
// config.json.
class Gemma4Reference {
public:
    Gemma4Reference(nlohmann::json configuration, const mx::ParameterMap& tensors);

    // The logits [L][vocabulary] of a fresh sequence of `tokens`. Rows of `replacedRows` (by
    // position) take the place of those positions' scaled embeddings, as media soft tokens do.
    ReferenceRows logits(const std::vector<std::int32_t>& tokens, const std::map<std::size_t, std::vector<double>>& replacedRows = {}) const;

    // The experts (best first) and weights the router of `layer` gives each row of `x`.
    struct Routing {
        std::vector<int> experts;
        std::vector<double> weights;
    };
    std::vector<Routing> route(std::int64_t layer, const ReferenceRows& x) const;

    // The unified model's soft tokens of image tiles at (column, row), and of audio frames.
    ReferenceRows unifiedImageRows(const ReferenceRows& tiles, const std::vector<std::pair<int, int>>& positions) const;
    ReferenceRows unifiedAudioRows(const ReferenceRows& frames) const;
    // The vision tower's soft tokens of one image's patches at (column, row) ((−1, −1) for
    // padding), the image covering patchRows × patchColumns patches.
    ReferenceRows towerImageRows(const ReferenceRows& patches, const std::vector<std::pair<int, int>>& positions, std::int64_t patchRows,
                                 std::int64_t patchColumns) const;

    std::vector<double> weight(const std::string& path, std::int64_t columns) const { return referenceWeight(tensors_, path, columns); }
    std::vector<double> vector(const std::string& key) const;

private:
    nlohmann::json c_;
    nlohmann::json t_;
    const mx::ParameterMap& tensors_;
};

// 0.5x(1 + tanh(√(2/π)(x + 0.044715x³)))
double referenceGelu(double x);

}  // namespace korvel::models::test
