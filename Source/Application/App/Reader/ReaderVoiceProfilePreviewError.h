#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why the voice-profile editor's sample could not start; the description is the user message.
class ReaderVoiceProfilePreviewError final : public Error {
public:
    enum class Case { voiceUnavailable, invalidPlaybackValues, otherReadingActive, voiceInputActive };

    explicit ReaderVoiceProfilePreviewError(Case kind) : case_(kind) {}

    Case kind() const { return case_; }
    std::string description() const override;

    friend bool operator==(const ReaderVoiceProfilePreviewError& a, const ReaderVoiceProfilePreviewError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel
