#pragma once

// Why an image could not be encoded or the vision tower loaded. A plain enumeration: the cases
// carry no text and describe themselves with the generic description.

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

class BrightArcVisionError44 final : public Error {
public:
    enum class Case {
        invalidConfiguration,
        invalidPixelShape,
        invalidImage,
        invalidDimensions,
        cannotCreateContext,
        contextExceeded,
        markerMismatch,
        invalidVideoMetadata,
    };

    explicit BrightArcVisionError44(Case kind) : case_(kind) {}
    std::string description() const override;
    Case kind() const { return case_; }

    friend bool operator==(const BrightArcVisionError44& a, const BrightArcVisionError44& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel::brightarc
