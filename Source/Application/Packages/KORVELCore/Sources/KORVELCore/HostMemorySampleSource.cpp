/*
 * Supplies host memory readings from /proc/meminfo and holds the one source the process uses by
 * default. A mutex guards the shared pointer, not the sampling: callers receive their own
 * shared_ptr and sample after the lock is released, so a replaced source lives on until its last
 * holder lets go.
 */
#include "KORVELCore/HostMemorySampleSource.h"

#include <time.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace korvel {

namespace {

double bootTimeSeconds() {
    timespec now{};
    // CLOCK_BOOTTIME also counts time spent suspended. A failed read gives -1.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class MeminfoSampleSource final : public HostMemorySampleSource {
public:
    std::optional<HostMemoryReading> sample() const override {
        std::ifstream file("/proc/meminfo");
        if (!file) return std::nullopt;
        std::optional<std::uint64_t> total;
        std::optional<std::uint64_t> available;
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string name;
            std::uint64_t kibibytes = 0;
            std::string unit;
            if (!(fields >> name >> kibibytes >> unit) || unit != "kB") continue;
            // Guards the multiplication by 1024 below, which would otherwise wrap round to a small
            // number.
            if (kibibytes > UINT64_MAX / 1024) return std::nullopt;
            if (name == "MemTotal:") total = kibibytes * 1024;
            if (name == "MemAvailable:") available = kibibytes * 1024;
        }
        // Both values are required; a reading with only one of them is never returned.
        if (!total || !available) return std::nullopt;
        return HostMemoryReading{bootTimeSeconds(), *total, *available, HostMemoryPressure::normal};
    }

    double currentUptime() const override { return bootTimeSeconds(); }
};

std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const HostMemorySampleSource>& installedSource() {
    static std::shared_ptr<const HostMemorySampleSource> source = std::make_shared<MeminfoSampleSource>();
    return source;
}

}  // namespace

std::shared_ptr<const HostMemorySampleSource> defaultHostMemorySampleSource() {
    std::lock_guard lock(sourceMutex());
    return installedSource();
}

void setDefaultHostMemorySampleSource(std::shared_ptr<const HostMemorySampleSource> source) {
    std::lock_guard lock(sourceMutex());
    // Null restores the built-in source, so the installed pointer is never empty.
    installedSource() = source ? std::move(source) : std::make_shared<MeminfoSampleSource>();
}

}  // namespace korvel
