#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// What the transcript asks of the reader, as a set of callbacks, so the cards and controls work
// with whichever reader the window was given. Messages are named by their source identifier.
// Every callback may be empty; an empty one answers "not reading", "no label" or does nothing.
// Main thread only.
struct MessageReaderActions {
    // The reader is on this source: speaking it or waiting for more of its text.
    std::function<bool(const std::string& sourceID)> isReading;
    // The reader is on this source and paused.
    std::function<bool(const std::string& sourceID)> isPaused;
    // "Paused", "Waiting for more text", "Reading as response arrives", "Speaking 2 of 5"; none
    // when the source is not active.
    std::function<std::optional<std::string>(const std::string& sourceID)> progressLabel;
    // Stops reading when the reader is on the source; otherwise reads the text, following it as
    // it grows when the message streams, with the stored voice settings.
    std::function<void(const std::string& sourceID, const std::string& text, bool isStreaming)> toggleMessage;
    // The same with the playback settings of a reader voice profile (none: the reader's own
    // settings); when empty, `toggleMessage` serves.
    std::function<void(const std::string& sourceID, const std::string& text, bool isStreaming, const std::optional<UUID>& voiceProfileID)>
        toggleMessageWithVoice;
    // Pauses the reading of the source, or resumes it when it is paused: true when the reader
    // did, false when it refused.
    std::function<bool(const std::string& sourceID)> pauseOrResume;
    // Told after the reader's activity changed; none when the reader never changes.
    ChangeNotifier* changes = nullptr;

    bool reading(const std::string& sourceID) const { return isReading && isReading(sourceID); }
    bool paused(const std::string& sourceID) const { return isPaused && isPaused(sourceID); }
    void toggle(const std::string& sourceID, const std::string& text, bool isStreaming, const std::optional<UUID>& voiceProfileID) const {
        if (toggleMessageWithVoice) {
            toggleMessageWithVoice(sourceID, text, isStreaming, voiceProfileID);
        } else if (toggleMessage) {
            toggleMessage(sourceID, text, isStreaming);
        }
    }
    std::optional<std::string> label(const std::string& sourceID) const {
        return progressLabel ? progressLabel(sourceID) : std::nullopt;
    }
};

}  // namespace korvel
