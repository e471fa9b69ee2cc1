#pragma once

#include <optional>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// Dates of the announcement history's JSON form: "YYYY-MM-DDTHH:MM:SSZ" as `Date::iso8601()`
// writes it, read by the strict reader only (a fraction or an offset is a decoding error with the
// key in its path). A null reads as absent, like every optional of the record coding.
Date requiredStrictDate(const JSONObjectReader& reader, std::string_view key);
std::optional<Date> optionalStrictDate(const JSONObjectReader& reader, std::string_view key);

}  // namespace korvel
