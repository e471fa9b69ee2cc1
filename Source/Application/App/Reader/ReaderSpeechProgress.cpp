/*
 * Numbers and time-stamps each cue, then sends it through a subject that starts out holding no
 * cue.
 */
#include "Reader/ReaderSpeechProgress.h"

#include <utility>

#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

// An empty `uptime` is replaced here because calling an empty std::function in `publish` would
// throw.
ReaderSpeechProgress::ReaderSpeechProgress(Executor& mainExecutor, std::function<double()> uptime)
    : subject_(mainExecutor, std::nullopt), uptime_(uptime ? std::move(uptime) : std::function<double()>(&systemUptime)) {}

void ReaderSpeechProgress::publish(std::string sourceID, const UUID& utteranceID, ReaderSpeechCue::Kind kind, float rate) {
    ++revision_;  // unsigned, so it would wrap rather than overflow
    subject_.send(ReaderSpeechCue{
        .revision = revision_,
        .sourceID = std::move(sourceID),
        .utteranceID = utteranceID,
        .kind = std::move(kind),
        .rate = rate,
        .uptime = uptime_(),
    });
}

}  // namespace korvel
