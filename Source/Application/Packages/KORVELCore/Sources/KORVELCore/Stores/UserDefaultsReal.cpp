// The real numbers of every user-defaults store, coded as JSON numbers over the raw value.
#include <cmath>
#include <stdexcept>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

std::optional<double> UserDefaults::real(std::string_view key) const {
    const std::optional<std::string> raw = rawValue(key);
    if (!raw) return std::nullopt;
    const JSON value = JSON::parse(*raw, nullptr, false);
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

void UserDefaults::setReal(std::string_view key, double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("a user default cannot hold a number that is not finite");
    setRawValue(key, JSON(value).dump());
}

}  // namespace korvel
