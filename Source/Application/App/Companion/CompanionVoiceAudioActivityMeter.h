#pragma once

#include <optional>

#include "Companion/PcmBuffer.h"

namespace korvel {

// Turns converted microphone audio into level samples for end-of-turn detection: one sample, the
// duration-weighted RMS over every channel and sample, once at least 0.1 s of audio came in.
// One per run's conversion task.
struct CompanionVoiceAudioActivityMeter {
    struct Activity {
        float rms = 0;        // 0 to 1
        double duration = 0;  // seconds covered, at least 0.1
    };

    double accumulatedEnergy = 0;    // mean square × seconds since the last sample
    double accumulatedDuration = 0;  // seconds since the last sample

    // Takes one buffer; a sample when 0.1 s or more has gathered. Throws
    // `CompanionVoiceInputError`: `audioUnavailable` for a frame length outside 1…393,280, a rate
    // outside 8,000–192,000 Hz or 1–8 channels; `audioConversion` for planes that do not hold
    // the format's samples, a sample format other than 16/32-bit integers or 32/64-bit floats, or
    // a sample that is not a finite number.
    std::optional<Activity> consume(const PcmBuffer& buffer);
};

}  // namespace korvel
