#pragma once

#include <optional>
#include <string>

namespace korvel {

class ReaderService;

// The voice, rate, pitch and volume one reading keeps from its start, and whether the voice must
// be exactly that one. Callers obtain one from `ReaderService::playbackSettings` and hand it back
// to `toggleMessage`; they never build or read one.
class ReaderPlaybackSettings {
public:
    friend bool operator==(const ReaderPlaybackSettings&, const ReaderPlaybackSettings&) = default;

private:
    friend class ReaderService;
    std::optional<std::string> voiceIdentifier_;
    float rate_ = 0.5F;
    float pitch_ = 1.0F;
    float volume_ = 1.0F;
    bool requiresExactVoice_ = false;
};

}  // namespace korvel
