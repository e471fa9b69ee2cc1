#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why Private Mode refused a Client operation.
class PrivateModeError final : public Error {
public:
    enum class Case {
        localModelsOnly,       // Private Mode is on
        operationInvalidated,  // Private Mode changed after the operation began
    };

    explicit PrivateModeError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;

    friend bool operator==(const PrivateModeError& a, const PrivateModeError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel
