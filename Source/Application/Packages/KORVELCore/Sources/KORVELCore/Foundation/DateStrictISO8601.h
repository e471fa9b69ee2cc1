#pragma once

#include <optional>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// Reads exactly "YYYY-MM-DDTHH:MM:SSZ" with a real calendar date and a time of day up to
// 23:59:59: no fraction, no offset, nothing before or after; what `Date::iso8601()` writes. For
// formats whose dates must be exactly that (the lenient `Date::parseISO8601` stays for the rest).
std::optional<Date> parseStrictISO8601(std::string_view text);

}  // namespace korvel
