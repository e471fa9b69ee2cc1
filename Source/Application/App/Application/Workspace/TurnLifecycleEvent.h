#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// One milestone of an assistant turn, from the captured request to its terminal event, as the
// inspector's generation-lifecycle section lists it. Plain value; any thread.
struct TurnLifecycleEvent {
    // Raw values are fixed: they appear in `id`.
    enum class Kind { requestCaptured = 0, assistantTurnCreated = 1, generationStarted = 2, firstChunk = 3, lastChunk = 4, terminal = 5 };

    Kind kind = Kind::assistantTurnCreated;
    Date occurredAt;
    std::string label;
    std::string detail;

    static int rawValue(Kind kind) { return static_cast<int>(kind); }
    // None outside 0 to 5.
    static std::optional<Kind> kindFromRawValue(int rawValue);

    // The kind's raw value, "-", then `occurredAt` in seconds since 2001 in the shortest decimal
    // form that reads back to the same double: a first chunk 1.5 s after that instant is "3-1.5".
    std::string id() const;

    friend bool operator==(const TurnLifecycleEvent&, const TurnLifecycleEvent&) = default;
};

}  // namespace korvel

template <>
struct std::hash<korvel::TurnLifecycleEvent> {
    std::size_t operator()(const korvel::TurnLifecycleEvent& event) const noexcept;
};
