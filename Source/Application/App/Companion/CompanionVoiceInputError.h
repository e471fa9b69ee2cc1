#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why recognition or its microphone audio cannot go on; the description is shown to the user.
class CompanionVoiceInputError final : public Error {
public:
    enum class Kind { microphoneDenied, unavailable, unsupportedLocale, audioUnavailable, audioOverflow, audioConversion };

    explicit CompanionVoiceInputError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const override;

private:
    Kind kind_;
};

}  // namespace korvel
