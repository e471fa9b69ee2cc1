/*
 * Adds up block lengths to keep a clock of accepted audio, and weighs the current quiet against
 * the time since the text last changed. The owner feeds it text and audio levels separately; the
 * audio call gives the verdict.
 */
#include "Companion/CompanionVoiceEndpointDetector.h"

#include <cmath>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

void CompanionVoiceEndpointDetector::updateTranscript(std::string_view text) {
    const std::string_view trimmed = unicode::trimmingWhitespace(text);
    // A repeated text must not restart the settling time.
    if (trimmed == recognizedText) return;
    // Speech has begun: the quiet before it does not count towards the end of the turn.
    if (recognizedText.empty() && !trimmed.empty()) quiet = 0;
    recognizedText = std::string(trimmed);
    transcriptChangedAt = elapsed;
}

CompanionVoiceEndpointDetector::Decision CompanionVoiceEndpointDetector::receive(float rms, double duration) {
    if (!std::isfinite(rms) || rms < 0 || !std::isfinite(duration) || duration <= 0 || duration > 3.0) return Decision::keepListening;
    elapsed += duration;
    if (rms >= policy.speechThresholdRMS) {
        quiet = 0;
    } else {
        quiet += duration;
    }
    // Loud blocks count here as well, so steady noise without words does not postpone giving up.
    if (recognizedText.empty()) return elapsed >= policy.noSpeechDuration ? Decision::noSpeech : Decision::keepListening;
    // With the defaults, quiet from 5.2 s reaches 1.2 s at 6.4 s. If the text last changed at 6.3
    // s, the turn ends only at about 6.9 s.
    const bool settled = elapsed - transcriptChangedAt >= policy.transcriptSettlingDuration;
    return quiet >= policy.silenceDuration && settled ? Decision::endOfTurn : Decision::keepListening;
}

}  // namespace korvel
