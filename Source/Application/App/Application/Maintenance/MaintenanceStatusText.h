#pragma once

#include <optional>
#include <string>

#include "Backup/KORVELMaintenanceProgress.h"

namespace korvel {

// The count line under a determinate bar: "1.5 MB of 3 MB" for bytes, "7 of 5 files" for the
// other units (plain digits, always the plural word); empty when a count or the unit is missing.
std::string progressCountText(const KORVELMaintenanceProgress& progress);

// The bar's value, completed ÷ total capped at 1; none (an indeterminate bar) unless both counts
// are there and the total is above 0.
std::optional<double> progressFraction(const KORVELMaintenanceProgress& progress);

// "H:MM:SS" with the hours always shown; elapsed time rounds down, a countdown up. Negative
// spans read as zero.
std::string elapsedTimeText(double seconds);
std::string countdownText(double seconds);

}  // namespace korvel
