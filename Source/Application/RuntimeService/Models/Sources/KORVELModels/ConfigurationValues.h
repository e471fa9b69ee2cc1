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
