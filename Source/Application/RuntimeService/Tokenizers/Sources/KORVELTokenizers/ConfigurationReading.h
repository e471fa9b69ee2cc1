#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Typed reads from tokenizer.json with errors that say which component was malformed.
namespace korvel::tokenizers {

// How many Sequence components may nest inside one another: far more than any real tokenizer
// uses, and few enough that building them recursively stays well inside a thread's stack.
inline constexpr int maximumComponentNesting = 64;
// Refuses a Sequence `what` ("normalizer", "decoder") found at `depth` when it would nest its
// steps deeper than `maximumComponentNesting`.
void checkNesting(int depth, const char* what);

// The "type" string of a component object; `what` names the stage ("normalizer", "decoder").
std::string componentType(const nlohmann::json& description, const char* what);
std::string requiredString(const nlohmann::json& object, const char* key, const char* what);
const nlohmann::json& requiredObject(const nlohmann::json& object, const char* key, const char* what);
const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key, const char* what);
bool optionalBool(const nlohmann::json& object, const char* key, bool fallback);
// A string or an {"content": string} object (how tokenizer_config.json writes special tokens).
std::optional<std::string> tokenText(const nlohmann::json& value);

}  // namespace korvel::tokenizers
