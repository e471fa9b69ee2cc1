#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/Gemma4Model.h"

namespace korvel::models::test {

// Tiny Gemma 4 configurations in which every path runs: six layers S, S, F, S, S, F, a window of
// 4 so that 16 tokens wrap it, rotary pairs that turn and pairs that do not, media ids inside a
// vocabulary of 512, 4-bit packing in groups of 64.
nlohmann::json gemma4UnifiedConfiguration();
// "gemma4" with a mixture of 4 experts (top 2) beside the dense block and an 8-bit router.
nlohmann::json gemma4ExpertsConfiguration();
// "gemma4", dense, with more query heads per key/value head on the full layers.
nlohmann::json gemma4DenseConfiguration();
// The configuration without its "quantization" section: every weight stays float.
nlohmann::json unpacked(nlohmann::json configuration);

// Checkpoint options that give the weights the spread the network is meant to see: norm weights,
// layer scalars and router scales around 1, per-expert scales from 0.5 to 2, and a final norm
// large enough that the logit soft-cap bends the logits. Query and key norm weights stay near
// 0.3: with an attention scale of 1 they set the size of the scores, which at 1 would be as
// large as the head size and would magnify the rounding of the packed products' int16 inputs
// far beyond what trained weights see. No tokenizer files.
fixtures::CheckpointOptions gemma4CheckpointOptions(std::uint32_t seed = 7);

// A model built from `configuration` and loaded from the checkpoint in `directory`.
std::shared_ptr<Gemma4Model> loadGemma4(const std::filesystem::path& directory, const nlohmann::json& configuration);

// Logits [L][vocabulary] of a [1, L, vocabulary] array.
std::vector<std::vector<double>> logitRows(const mx::Array& logits);

// Each row within `tolerance` × that row's largest |expected| of `expected`, with the same top
// token, or (`unlessNearTie`, for two computations of the model whose packed products round
// their inputs differently) a top token whose expected logit is within that tolerance of the top.
enum class TopToken { same, unlessNearTie };
void expectLogitsClose(const std::vector<std::vector<double>>& actual, const std::vector<std::vector<double>>& expected,
                       double tolerance, TopToken top = TopToken::same);

// Tokens [1, L] int32.
mx::Array tokenRow(const std::vector<std::int32_t>& tokens);

}  // namespace korvel::models::test
