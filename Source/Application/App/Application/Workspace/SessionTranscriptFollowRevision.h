#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// A summary of the end of a Session's transcript that changes whenever new visible content
// arrives; the transcript follows the newest content when it changes. Plain value; any thread.
struct SessionTranscriptFollowRevision {
    UUID sessionID;
    std::int64_t turnCount = 0;
    std::optional<UUID> latestTurnID;
    std::optional<KORVELTurnState> latestTurnState;
    std::int64_t latestOutputUTF8Count = 0;  // the last turn's complete model output
    std::int64_t latestErrorUTF8Count = 0;   // the last turn's error message

    // Lengths are 0 without a turn or without a message.
    static SessionTranscriptFollowRevision of(const KORVELSession& session);

    friend bool operator==(const SessionTranscriptFollowRevision&, const SessionTranscriptFollowRevision&) = default;
};

}  // namespace korvel

template <>
struct std::hash<korvel::SessionTranscriptFollowRevision> {
    std::size_t operator()(const korvel::SessionTranscriptFollowRevision& revision) const noexcept;
};
