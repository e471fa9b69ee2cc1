#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel::brightarc {

// How hot the machine runs, from cool to too hot to go on.
enum class KORVELFlashThermalState { nominal, fair, serious, critical };

// The thermal state read from the kernel's thermal zones (sys/class/thermal/thermal_zone*/ below
// `root`): a zone whose `temp` is at or above a "critical" or "hot" trip point is critical, a
// "passive" one serious, an "active" one fair; the machine is as hot as its hottest zone, and
// nominal without zones. A trip at or below 0 is unset and ignored; a value that does not read as
// an integer, or a failed read, counts as absent.
//
// The zones (at most `maximumZones`, 32 trip points each) are found and their files opened when
// the reader is made, and read again from their start at most once per `refreshSeconds` of
// `clock`: a temperature read can take milliseconds on ACPI firmware. Safe on any thread.
class KORVELFlashThermalReader final {
public:
    static constexpr std::size_t maximumZones = 64;
    static constexpr std::size_t maximumTripPoints = 32;
    static constexpr double refreshSeconds = 1.0;

    KORVELFlashThermalReader(const std::filesystem::path& root, std::function<double()> clock);

    KORVELFlashThermalState state();

    // The state of one zone's readings: its temperature and its trips as (type, temperature).
    static KORVELFlashThermalState classify(std::optional<std::int64_t> temperature,
                                            const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>>& trips);

private:
    struct Trip {
        OpenKernelFile type;
        OpenKernelFile temperature;
    };
    struct Zone {
        OpenKernelFile temperature;
        std::vector<Trip> trips;
    };
    KORVELFlashThermalState readZones();

    std::function<double()> clock_;
    std::mutex mutex_;
    std::vector<Zone> zones_;
    std::optional<double> readAt_;
    KORVELFlashThermalState state_ = KORVELFlashThermalState::nominal;
    std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> scratch_;
};

}  // namespace korvel::brightarc
