#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel::models::configuration {

// Readers of config.json members for the network configurations. Each refuses a member of the
// wrong type or range with ModelLoadingError (`invalidFile`, naming config.json, the detail
// naming the key); a member that is absent or null takes the fallback when one is given and is
// refused as missing otherwise. `section` is the name of the enclosing object for the message
// ("text_config"), or empty at the top level.

[[noreturn]] void refuse(const std::string& detail);

// The bounds of the size members, checked by the integer readers below whatever the section:
// "num_hidden_layers"; "vocab_size"; "hidden_size" and the other widths; "intermediate_size" and
// the expert widths; the head counts ("num_attention_heads", "num_key_value_heads", …); the head
// widths ("head_dim", "global_head_dim", …); the expert counts ("num_experts", …).
inline constexpr std::int64_t maximumLayerCount = 1024;
inline constexpr std::int64_t maximumVocabularySize = std::int64_t{1} << 22;
inline constexpr std::int64_t maximumHiddenSize = 65536;
inline constexpr std::int64_t maximumIntermediateSize = std::int64_t{1} << 20;
inline constexpr std::int64_t maximumHeadCount = 1024;
inline constexpr std::int64_t maximumHeadDimensions = 8192;
inline constexpr std::int64_t maximumExpertCount = 4096;

// "\"text_config.hidden_size\"" (or "\"hidden_size\"" without a section).
std::string keyName(const std::string& section, const std::string& key);

// Whether the member is there and not null.
bool has(const nlohmann::json& object, const std::string& key);

std::int64_t positiveInteger(const nlohmann::json& object, const std::string& key, const std::string& section = {},
                             std::optional<std::int64_t> fallback = std::nullopt);
std::int64_t nonNegativeInteger(const nlohmann::json& object, const std::string& key, const std::string& section = {},
                                std::optional<std::int64_t> fallback = std::nullopt);
double positiveNumber(const nlohmann::json& object, const std::string& key, const std::string& section = {},
                      std::optional<double> fallback = std::nullopt);
bool flag(const nlohmann::json& object, const std::string& key, const std::string& section = {}, bool fallback = false);
std::string text(const nlohmann::json& object, const std::string& key, const std::string& section = {},
                 std::optional<std::string> fallback = std::nullopt);
// A token id: an integer from 0 to 2³¹ − 1; none when absent or null.
std::optional<std::int32_t> tokenID(const nlohmann::json& object, const std::string& key, const std::string& section = {});

}  // namespace korvel::models::configuration
