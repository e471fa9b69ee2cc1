#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why Voice Chat could not copy the files it was given into its new Session; the description is
// the message itself.
class CompanionVoiceAttachmentError final : public Error {
public:
    enum class Case { invalid };

    static CompanionVoiceAttachmentError invalid(std::string message) { return CompanionVoiceAttachmentError(std::move(message)); }

    Case kind() const { return Case::invalid; }
    const std::string& message() const { return message_; }
    std::string description() const override { return message_; }

    friend bool operator==(const CompanionVoiceAttachmentError& a, const CompanionVoiceAttachmentError& b) {
        return a.message_ == b.message_;
    }

private:
    explicit CompanionVoiceAttachmentError(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

}  // namespace korvel
