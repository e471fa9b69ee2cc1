#include "KORVELModels/ConfigurationValues.h"

#include <cmath>
#include <limits>

#include "KORVELModels/ModelLoadingError.h"

namespace korvel::models::configuration {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

[[noreturn]] void refuseMissing(const std::string& section, const std::string& key) { refuse(keyName(section, key) + " is missing"); }

std::int64_t integer(const nlohmann::json& object, const std::string& key, const std::string& section,
                     std::optional<std::int64_t> fallback, std::int64_t minimum, const char* what) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        if (fallback) return *fallback;
        refuseMissing(section, key);
    }
    if (!value->is_number_integer() || (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) ||
        value->get<std::int64_t>() < minimum) {
        refuse(keyName(section, key) + " must be " + what + ", not " + value->dump());
    }
    return value->get<std::int64_t>();
}

}  // namespace

void refuse(const std::string& detail) { throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json", detail); }

std::string keyName(const std::string& section, const std::string& key) {
    return "\"" + (section.empty() ? key : section + "." + key) + "\"";
}

bool has(const nlohmann::json& object, const std::string& key) { return member(object, key) != nullptr; }

std::int64_t positiveInteger(const nlohmann::json& object, const std::string& key, const std::string& section,
                             std::optional<std::int64_t> fallback) {
    return integer(object, key, section, fallback, 1, "a positive integer");
}

std::int64_t nonNegativeInteger(const nlohmann::json& object, const std::string& key, const std::string& section,
                                std::optional<std::int64_t> fallback) {
    return integer(object, key, section, fallback, 0, "a non-negative integer");
}

double positiveNumber(const nlohmann::json& object, const std::string& key, const std::string& section, std::optional<double> fallback) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        if (fallback) return *fallback;
        refuseMissing(section, key);
    }
    if (!value->is_number() || !(value->get<double>() > 0) || !std::isfinite(value->get<double>())) {
        refuse(keyName(section, key) + " must be a positive number, not " + value->dump());
    }
    return value->get<double>();
}

bool flag(const nlohmann::json& object, const std::string& key, const std::string& section, bool fallback) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) refuse(keyName(section, key) + " must be true or false, not " + value->dump());
    return value->get<bool>();
}

std::string text(const nlohmann::json& object, const std::string& key, const std::string& section, std::optional<std::string> fallback) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        if (fallback) return *fallback;
        refuseMissing(section, key);
    }
    if (!value->is_string()) refuse(keyName(section, key) + " must be a string, not " + value->dump());
    return value->get<std::string>();
}

std::optional<std::int32_t> tokenID(const nlohmann::json& object, const std::string& key, const std::string& section) {
    if (member(object, key) == nullptr) return std::nullopt;
    const std::int64_t id = nonNegativeInteger(object, key, section);
    if (id > std::numeric_limits<std::int32_t>::max()) refuse(keyName(section, key) + " is not a token id");
    return static_cast<std::int32_t>(id);
}

}  // namespace korvel::models::configuration
