#include "Reader/ReaderSpeechProgress.h"

#include <utility>

#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

void ReaderSpeechProgress::publish(std::string sourceID, const UUID& utteranceID, ReaderSpeechCue::Kind kind, float rate) {
    ++revision_;  // unsigned, so it would wrap rather than overflow
    subject_.send(ReaderSpeechCue{
        .revision = revision_,
        .sourceID = std::move(sourceID),
        .utteranceID = utteranceID,
        .kind = std::move(kind),
        .rate = rate,
        .uptime = systemUptime(),
    });
}

}  // namespace korvel
