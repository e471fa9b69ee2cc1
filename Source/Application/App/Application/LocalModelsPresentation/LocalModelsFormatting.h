#pragma once

// The number, size and date texts of the Local models views, formatted by ICU for the locale
// given (a name such as "en_US" or "de_DE"; views pass QLocale().name()). Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"

namespace korvel::LocalModelsFormatting {

// The integer with the locale's grouping: "131,072" in en_US.
std::string groupedInteger(std::int64_t value, std::string_view locale);
// A fraction (0.42) as a whole percentage: "42%" in en_US. The caller holds it to 0…1.
std::string percent(double fraction, std::string_view locale);
// Bytes divided by 1,073,741,824 with exactly one fraction digit, ties to even, and " GiB":
// "4.0 GiB".
std::string binaryGiB(std::int64_t bytes, std::string_view locale);
// A figure with exactly one fraction digit, ties to even: "4.5" in en_US, "4,5" in de_DE.
std::string oneFractionDigit(double value, std::string_view locale);
// A figure with 0 to `maximumFractionDigits` fraction digits, ties to even, no trailing zeros:
// "1.5" and "8" in en_US, "1,5" in de_DE.
std::string decimal(double value, int maximumFractionDigits, std::string_view locale);
// A token count in short form: from 1,000,000 millions with up to one fraction digit and "M",
// from 1,000 thousands the same way with "K", below that the integer. "131.1K", "1M", "512".
std::string compactTokens(std::int64_t tokens, std::string_view locale);
// A byte count in 1,024-based units, the binary sibling of the backup messages' file sizes:
// counts above 9223372036854775807 are held there; 0 is "Zero KB", 1 "1 byte", below 1,024
// "N bytes"; otherwise the largest of KB, MB, GB, TB, PB and EB that reaches 1, with up to 0
// (KB), 1 (MB) or 2 (GB and up) fraction digits and no trailing zeros; a value that rounds to
// 1,024 moves up a unit. "1.5 MB", "8 EB".
std::string binaryByteCount(std::uint64_t bytes, std::string_view locale);
// `target` relative to `now` in the long style with named forms ("tomorrow", "in 2 minutes",
// "2 minutes ago"): seconds under a minute's distance, minutes under an hour, hours under a
// day, else days, each counted towards zero.
std::string relativeDate(Date target, Date now, std::string_view locale);

}  // namespace korvel::LocalModelsFormatting
