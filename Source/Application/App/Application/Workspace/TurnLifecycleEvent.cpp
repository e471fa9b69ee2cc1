/*
 * Checks raw kind numbers, and builds the text identifier and the hash of one event.
 */
#include "Application/Workspace/TurnLifecycleEvent.h"

#include <array>
#include <charconv>

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

std::optional<TurnLifecycleEvent::Kind> TurnLifecycleEvent::kindFromRawValue(int rawValue) {
    // The cast itself checks nothing, so this bound must follow the enum: 5 gives terminal, 6
    // gives none.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Kind>(rawValue);
}

std::string TurnLifecycleEvent::id() const {
    // The shortest round-trip form is at most 24 characters ("-1.2345678901234567e-308").
    std::array<char, 32> seconds{};
    const auto written = std::to_chars(seconds.data(), seconds.data() + seconds.size(), occurredAt.timeIntervalSinceReferenceDate);
    // to_chars writes no terminating null, so the text ends at written.ptr.
    return std::to_string(rawValue(kind)) + "-" + std::string(seconds.data(), written.ptr);
}

}  // namespace korvel

// Takes in the same four fields that equality compares.
std::size_t std::hash<korvel::TurnLifecycleEvent>::operator()(const korvel::TurnLifecycleEvent& event) const noexcept {
    return korvel::hashValues(event.kind, event.occurredAt, event.label, event.detail);
}
