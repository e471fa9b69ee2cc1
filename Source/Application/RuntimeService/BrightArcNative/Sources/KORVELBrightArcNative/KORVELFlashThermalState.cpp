/*
 * Opens the temperature and trip point files of the thermal zones once, then turns their texts
 * into one cached state. A call to state() takes the lock, asks the clock whether the cached value
 * has aged out, and if so rereads the zones, classifies each one and keeps the hottest result.
 * Text that fails to parse becomes an empty optional and so does not raise the state.
 */
#include "KORVELBrightArcNative/KORVELFlashThermalState.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace korvel::brightarc {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

std::optional<std::int64_t> integerIn(const Result<std::string_view, int>& text) {
    if (!text) return std::nullopt;
    const std::string_view digits = trimmed(text.value());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first foreign character, so the end is compared too: "45000" with a
    // newline reads as 45000 after trimming, "45 C" counts as absent.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The zone number of a "thermal_zone<n>" folder name.
std::optional<std::uint64_t> zoneNumber(std::string_view name) {
    constexpr std::string_view prefix = "thermal_zone";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return number;
}

}  // namespace

KORVELFlashThermalReader::KORVELFlashThermalReader(const fs::path& root, std::function<double()> clock)
    : clock_(std::move(clock)) {
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    std::error_code error;
    // A missing or unreadable folder sets error and ends the loop without throwing; the zones
    // found until then are kept.
    for (fs::directory_iterator it(root / "sys/class/thermal", error), end; !error && it != end; it.increment(error)) {
        if (const auto number = zoneNumber(it->path().filename().string())) found.emplace_back(*number, it->path());
    }
    // Directory order is unspecified. Sorting by number, not by name, puts zone 2 before zone 10
    // and makes the cut below keep the lowest numbers.
    std::sort(found.begin(), found.end());
    if (found.size() > maximumZones) found.resize(maximumZones);
    for (const auto& [number, folder] : found) {
        Zone zone{OpenKernelFile(folder / "temp"), {}};
        if (!zone.temperature.isOpen()) continue;
        for (std::size_t k = 0; k < maximumTripPoints; ++k) {
            const std::string trip = "trip_point_" + std::to_string(k);
            Trip entry{OpenKernelFile(folder / (trip + "_type")), OpenKernelFile(folder / (trip + "_temp"))};
            // A trip needs both files; a gap in the numbering skips that index and does not end
            // the search.
            if (entry.type.isOpen() && entry.temperature.isOpen()) zone.trips.push_back(std::move(entry));
        }
        zones_.push_back(std::move(zone));
    }
}

KORVELFlashThermalState KORVELFlashThermalReader::classify(
    std::optional<std::int64_t> temperature,
    const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>>& trips) {
    auto state = KORVELFlashThermalState::nominal;
    if (!temperature) return state;
    for (const auto& [type, tripTemperature] : trips) {
        // With trips passive 80000 and critical 100000, a temperature of 85000 gets past this test
        // only for the first and yields serious.
        if (!tripTemperature || *tripTemperature <= 0 || *temperature < *tripTemperature) continue;
        auto reached = KORVELFlashThermalState::nominal;
        if (type == "critical" || type == "hot") {
            reached = KORVELFlashThermalState::critical;
        } else if (type == "passive") {
            reached = KORVELFlashThermalState::serious;
        } else if (type == "active") {
            reached = KORVELFlashThermalState::fair;
        }
        // Relies on the enumerators being declared from coolest to hottest.
        state = std::max(state, reached);
    }
    return state;
}

KORVELFlashThermalState KORVELFlashThermalReader::readZones() {
    auto hottest = KORVELFlashThermalState::nominal;
    for (Zone& zone : zones_) {
        const auto temperature = integerIn(zone.temperature.read());
        scratch_.clear();
        for (Trip& trip : zone.trips) {
            // The type's text lives in its file's buffer until that file is read again.
            const auto type = trip.type.read();
            scratch_.emplace_back(type ? trimmed(type.value()) : std::string_view(), integerIn(trip.temperature.read()));
        }
        hottest = std::max(hottest, classify(temperature, scratch_));
    }
    return hottest;
}

KORVELFlashThermalState KORVELFlashThermalReader::state() {
    // Held during the reading too, since the files' buffers, scratch_ and the cached state are
    // shared by all callers.
    const std::lock_guard lock(mutex_);
    const double now = clock_();
    // The negated comparison also rereads when the difference is NaN; a gap of exactly
    // refreshSeconds counts as expired.
    if (!readAt_ || !(now - *readAt_ < refreshSeconds)) {
        state_ = readZones();
        readAt_ = now;
    }
    return state_;
}

}  // namespace korvel::brightarc
