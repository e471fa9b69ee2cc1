/*
 * Grades memory pressure from two independent signals, scarce available memory and stall averages,
 * testing the critical rules before the milder ones so the worst match wins.
 */
#include "KORVELCore/Memory/LocalMemoryPressureClassifier.h"

#include <algorithm>

namespace korvel::LocalMemoryPressureClassifier {

LocalMemoryPressure classify(const std::optional<PressureStall>& stall, std::uint64_t availableBytes,
                             std::uint64_t physicalMemoryBytes) {
    // Dividing before multiplying keeps huge sizes from overflowing. For 16 GiB this gives
    // 858993459 bytes; from 20 GiB up the 1 GiB ceiling applies.
    const std::uint64_t criticalFloor =
        std::min(physicalMemoryBytes / 100 * criticalAvailablePercentOfPhysical +
                     physicalMemoryBytes % 100 * criticalAvailablePercentOfPhysical / 100,
                 criticalAvailableCeilingBytes);
    if (availableBytes < criticalFloor) return LocalMemoryPressure::critical;
    if (!stall) return LocalMemoryPressure::normal;
    if (stall->fullAvg10 >= criticalFullAvg10) return LocalMemoryPressure::critical;
    if (stall->someAvg10 >= highSomeAvg10 || stall->fullAvg10 >= highFullAvg10) return LocalMemoryPressure::high;
    return LocalMemoryPressure::normal;
}

}  // namespace korvel::LocalMemoryPressureClassifier
