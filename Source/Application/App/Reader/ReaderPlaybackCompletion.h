#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// How a reading ended: by itself, ended by a caller or a newer reading, or the speech driver did
// not speak a chunk to its end.
enum class ReaderPlaybackOutcome { finished, interrupted, failed };

// How the most recent reading ended. Every completion carries a new revision, so two readings of
// one source that end alike still differ and observers hear each.
struct ReaderPlaybackCompletion {
    using Outcome = ReaderPlaybackOutcome;

    std::uint64_t revision = 0;
    std::string sourceID;
    Outcome outcome = Outcome::finished;

    friend bool operator==(const ReaderPlaybackCompletion&, const ReaderPlaybackCompletion&) = default;
};

}  // namespace korvel
