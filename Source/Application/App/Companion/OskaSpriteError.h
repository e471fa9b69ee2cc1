/*
 * Defines an exception that carries just a code, from which its text is derived on demand.
 */
#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a bundled sprite sheet was refused.
class OskaSpriteError final : public Error {
public:
    enum class Code { missingResource, invalidManifest, invalidData, integrityMismatch };

    explicit OskaSpriteError(Code code) : code_(code) {}
    Code code() const { return code_; }
    std::string description() const override;

    // Only the codes are compared, so two different sheets refused alike give equal errors.
    friend bool operator==(const OskaSpriteError& a, const OskaSpriteError& b) { return a.code_ == b.code_; }

private:
    Code code_;
};

}  // namespace korvel
