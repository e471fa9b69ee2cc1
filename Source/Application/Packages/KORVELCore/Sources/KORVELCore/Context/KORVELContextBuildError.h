#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why the context builder made no snapshot. The description is the user-facing text.
class KORVELContextBuildError final : public Error {
public:
    enum class Code { invalidPolicy, unsupportedScannedPDFModel, invalidNativePDFReference, unavailablePDFText };

    explicit KORVELContextBuildError(Code code) : code(code) {}
    std::string description() const override;

    Code code;

    friend bool operator==(const KORVELContextBuildError& a, const KORVELContextBuildError& b) { return a.code == b.code; }
};

}  // namespace korvel
