#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "Reader/ReaderSpeechCue.h"

namespace korvel {

// Which of the Reader's speech cues the companion's mouth follows: the source that owns it now,
// the utterance of that source being spoken and whether it is heard, the highest cue revision
// seen, and when the last phoneme was accepted (system uptime seconds; −∞ for none).
struct NYLASpeechOwnership {
    std::optional<std::string> sourceID;
    std::optional<UUID> utteranceID;
    bool audible = false;
    std::uint64_t revision = 0;
    double phonemeTime = -std::numeric_limits<double>::infinity();

    using Sources = std::set<std::string>;

    // Whether `cue` is to be acted on. A cue not newer than `revision` changes nothing; a newer
    // one raises it. A cue of a source outside `sources` clears the owner. `queued` and `started`
    // take ownership (only `started` audibly); `paused`, `finished`, `cancelled` and `resumed` of
    // the owned utterance silence or resume it; `word` and `phoneme` count only while it is
    // audible, a phoneme stamping `phonemeTime`.
    bool accept(const ReaderSpeechCue& cue, const Sources& sources);

    // Starts from a cue that was already current: clears the owner, then, for a cue of one of
    // `sources`, owns its utterance at its revision, audibly unless it is queued, paused or over.
    void seed(const std::optional<ReaderSpeechCue>& cue, const Sources& sources);

    // No owner, nothing audible, no phoneme; the revision stays.
    void clear();

    friend bool operator==(const NYLASpeechOwnership&, const NYLASpeechOwnership&) = default;
};

}  // namespace korvel
