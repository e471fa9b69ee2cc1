#pragma once

// Turns the kernel's pressure stall averages and the available memory into a pressure level.
// Pure; the monitor's hysteresis sits on top of it, the sampler uses it as is.

#include <cstdint>
#include <optional>

#include "KORVELCore/Memory/LocalMemoryCodes.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel::LocalMemoryPressureClassifier {

// Stall thresholds, in percent of the last 10 seconds. "some": at least one task waited on
// memory; "full": every non-idle task did, so the machine made no progress at all.
inline constexpr double highSomeAvg10 = 10.0;
inline constexpr double highFullAvg10 = 1.0;
inline constexpr double criticalFullAvg10 = 10.0;
// Critical when available memory falls below the smaller of these.
inline constexpr std::uint64_t criticalAvailablePercentOfPhysical = 5;
inline constexpr std::uint64_t criticalAvailableCeilingBytes = 1073741824ULL;

// Yields normal, high or critical only. Without stall figures (no PSI) only the available-memory
// rule applies.
LocalMemoryPressure classify(const std::optional<PressureStall>& stall, std::uint64_t availableBytes,
                             std::uint64_t physicalMemoryBytes);

}  // namespace korvel::LocalMemoryPressureClassifier
