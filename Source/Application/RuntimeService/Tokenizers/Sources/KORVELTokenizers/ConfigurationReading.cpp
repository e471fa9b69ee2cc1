/*
 * Reads typed values out of parsed JSON and turns a wrong shape into an invalidConfiguration error
 * whose text names the component or key. The required readers throw on a missing or mistyped
 * value, optionalBool accepts absence, and tokenText leaves the decision to its caller by
 * returning nothing.
 */
#include "KORVELTokenizers/ConfigurationReading.h"

#include "KORVELTokenizers/KORVELTokenizerError.h"

namespace korvel::tokenizers {

namespace {
// Being noreturn, it lets the readers dereference their iterator right after the check.
[[noreturn]] void malformed(const std::string& what) {
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, what);
}
}  // namespace

// The limit itself already throws, so the deepest level that passes is maximumComponentNesting -
// 1.
void checkNesting(int depth, const char* what) {
    if (depth >= maximumComponentNesting) {
        malformed(std::string("a Sequence ") + what + " nests deeper than " + std::to_string(maximumComponentNesting) + " levels");
    }
}

std::string componentType(const nlohmann::json& description, const char* what) {
    if (!description.is_object()) malformed(std::string("a ") + what + " is not an object");
    const auto type = description.find("type");
    if (type == description.end() || !type->is_string()) malformed(std::string("a ") + what + " has no type");
    return type->get<std::string>();
}

std::string requiredString(const nlohmann::json& object, const char* key, const char* what) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_string()) malformed(std::string("the ") + what + " has no string \"" + key + "\"");
    return value->get<std::string>();
}

// Returns a reference into the given object, not a copy, so that object must outlive its use; the
// same holds for requiredArray.
const nlohmann::json& requiredObject(const nlohmann::json& object, const char* key, const char* what) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_object()) malformed(std::string("the ") + what + " has no object \"" + key + "\"");
    return *value;
}

const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key, const char* what) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_array()) malformed(std::string("the ") + what + " has no array \"" + key + "\"");
    return *value;
}

// Null counts as absent and gives the fallback, but a value such as "true" in quotes or 1 throws
// instead of being converted.
bool optionalBool(const nlohmann::json& object, const char* key, bool fallback) {
    const auto value = object.find(key);
    if (value == object.end() || value->is_null()) return fallback;
    if (!value->is_boolean()) malformed(std::string("\"") + key + "\" is not a Boolean");
    return value->get<bool>();
}

// Accepts both spellings of a token: "x" and {"content": "x"} give the same text. Other shapes
// yield nothing and do not throw.
std::optional<std::string> tokenText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        const auto content = value.find("content");
        if (content != value.end() && content->is_string()) return content->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace korvel::tokenizers
