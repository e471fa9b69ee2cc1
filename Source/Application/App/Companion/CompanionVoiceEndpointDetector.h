#pragma once

#include <string>
#include <string_view>

namespace korvel {

// When a spoken turn is over.
struct CompanionVoiceEndpointPolicy {
    double silenceDuration = 1.2;             // seconds of continuous quiet that end a turn
    double transcriptSettlingDuration = 0.6;  // seconds the recognised text must have stayed unchanged
    double noSpeechDuration = 30;             // seconds of audio after which a run that recognised nothing gives up
    float speechThresholdRMS = 0.01F;         // level at or above which a block counts as sound

    friend bool operator==(const CompanionVoiceEndpointPolicy&, const CompanionVoiceEndpointPolicy&) = default;
};

// Decides, block by block of microphone audio, whether a turn goes on, is over, or never began.
// One per recording run.
struct CompanionVoiceEndpointDetector {
    enum class Decision { keepListening, endOfTurn, noSpeech };

    CompanionVoiceEndpointPolicy policy;
    double elapsed = 0;              // seconds of accepted audio
    double quiet = 0;                // seconds of continuous audio below the threshold
    double transcriptChangedAt = 0;  // `elapsed` at the last change of the recognised text
    std::string recognizedText;      // the last recognised text, trimmed

    // Takes the run's whole text so far.
    void updateTranscript(std::string_view text);
    // Takes one block's level and length. A block with a level that is not a finite number of at
    // least 0, or a length outside (0, 3] seconds, is ignored and keeps the turn going.
    Decision receive(float rms, double duration);
};

}  // namespace korvel
