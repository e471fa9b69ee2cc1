#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The error of the BrightArc engine and its structured output: one snake_case code, e.g.
// "invalid_json_number" or "schema_output_mismatch".
class KORVELFlashError final : public Error {
public:
    explicit KORVELFlashError(std::string code) : code(std::move(code)) {}
    std::string description() const override;

    std::string code;

    friend bool operator==(const KORVELFlashError& a, const KORVELFlashError& b) { return a.code == b.code; }
};

}  // namespace korvel
