#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a voice profile or a collection of them was refused; the description is the user message.
class ReaderVoiceProfileError final : public Error {
public:
    enum class Case {
        invalidName,
        duplicateName,
        invalidVoiceIdentifier,
        invalidPlaybackValues,
        duplicateIdentifier,
        profileNotFound,
        profileChanged,
        replacementVoiceUnavailable,
    };

    explicit ReaderVoiceProfileError(Case kind) : case_(kind) {}

    Case kind() const { return case_; }
    std::string description() const override;

    friend bool operator==(const ReaderVoiceProfileError& a, const ReaderVoiceProfileError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel
