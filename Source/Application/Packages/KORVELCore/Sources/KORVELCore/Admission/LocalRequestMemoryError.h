#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// What a request reservation throws; the description is the user-facing text.
class LocalRequestMemoryError final : public Error {
public:
    enum class Code { requestCancelled, duplicateRequest, invalidProfile, arithmeticOverflow };

    explicit LocalRequestMemoryError(Code code) : code(code) {}
    std::string description() const override;

    Code code;

    friend bool operator==(const LocalRequestMemoryError& a, const LocalRequestMemoryError& b) {
        return a.code == b.code;
    }
};

}  // namespace korvel
