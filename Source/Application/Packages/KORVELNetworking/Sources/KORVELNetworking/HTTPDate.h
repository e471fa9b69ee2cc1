#pragma once

#include <optional>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// Reads an HTTP date in any of its three forms, tried in this order, with English day and month
// names, UTC:
//   "Fri, 18 Dec 2026 10:01:30 GMT"     (the preferred form)
//   "Friday, 18-Dec-26 10:01:30 GMT"    (the obsolete long form)
//   "Fri Dec 18 10:01:30 2026"          (the C library form; the day may be padded with a space)
// The zone of the first two must be "GMT" or "UTC". Day names must be real names but are not
// checked against the date. A two-digit year is the nearest year with those digits that lies at
// most 50 years after `now`'s year. Anything else, including a date that does not exist or
// surrounding spaces, gives none. Pure; any thread.
std::optional<Date> parseHTTPDate(std::string_view text, Date now);

}  // namespace korvel
