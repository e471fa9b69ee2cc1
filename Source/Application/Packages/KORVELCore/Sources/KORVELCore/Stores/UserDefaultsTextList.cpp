// The text lists of every user-defaults store, coded as JSON arrays of strings over the raw value.
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

std::optional<std::vector<std::string>> UserDefaults::textList(std::string_view key) const {
    const std::optional<std::string> raw = rawValue(key);
    if (!raw) return std::nullopt;
    const JSON value = JSON::parse(*raw, nullptr, false);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const JSON& element : value) {
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

void UserDefaults::setTextList(std::string_view key, const std::vector<std::string>& values) {
    setRawValue(key, JSON(values).dump(-1, ' ', false, JSON::error_handler_t::replace));
}

}  // namespace korvel
