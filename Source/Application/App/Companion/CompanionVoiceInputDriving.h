#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Companion/CompanionVoiceInputEvent.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// A recognition driver: captures the microphone and turns it into text for the voice input.
class CompanionVoiceInputDriving {
public:
    using Events = std::function<void(CompanionVoiceInputEvent)>;

    virtual ~CompanionVoiceInputDriving() = default;

    // The locale identifiers on-device recognition supports; none means it is unavailable.
    virtual Task<std::vector<std::string>> supportedLocaleIdentifiers() = 0;
    // Prepares recognition for the locale and starts capturing; returns once audio flows into
    // recognition. From the call on the driver reports through `events`, on the main thread only.
    // A failure thrown here ends the run.
    virtual Task<void> start(std::string localeIdentifier, Events events) = 0;
    // Stops capturing and returns once the final results of all captured audio were reported.
    virtual Task<void> finish() = 0;
    // Stops everything at once and discards the run; harmless when nothing runs.
    virtual void cancel() = 0;
};

}  // namespace korvel
