#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELModels/Tokenizer.h"

namespace korvel::models {

// What a loaded model is and how its generations end. Made by the factory that loaded it and
// never changed afterwards.
struct ModelConfiguration {
    // The folder the model was loaded from.
    std::filesystem::path directory;
    // The published repository it came from, when the caller named one; the model registry is
    // consulted under it.
    std::optional<std::string> repository;
    // "model_type" of config.json.
    std::string modelType;
    // The model registry's extra stop tokens for the repository, as text.
    std::set<std::string> extraEOSTokens;
    // Every token id that ends a generation (see `stopTokenIDs`).
    std::set<std::int32_t> eosTokenIds;
};

// The stop ids of a model: "eos_token_id" of config.json (or, when it has none, of its
// "text_config"), a number or a list of numbers, ∪ that of generation_config.json (when there is
// one) ∪ the tokenizer's EOS ∪ the ids of `extraEOSTokens` the tokenizer knows. Entries that are
// not integers in the id range are ignored.
std::set<std::int32_t> stopTokenIDs(const nlohmann::json& configuration, const nlohmann::json* generationConfiguration,
                                    const Tokenizer& tokenizer, const std::set<std::string>& extraEOSTokens);

}  // namespace korvel::models
