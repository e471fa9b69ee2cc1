#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// An output budget asked for with inputs that cannot form one; the description is the
// user-facing text.
class KORVELOutputBudgetError final : public Error {
public:
    // `contextExhausted`: the prompt leaves no output token in the validated context window,
    // whatever the memory.
    enum class Code {
        invalidRequestedMaximum,
        invalidExactPromptTokens,
        invalidModelContext,
        invalidRuntimeCap,
        invalidMemoryCap,
        contextExhausted,
    };

    explicit KORVELOutputBudgetError(Code code) : code(code) {}
    std::string description() const override;

    Code code;

    friend bool operator==(const KORVELOutputBudgetError& a, const KORVELOutputBudgetError& b) { return a.code == b.code; }
};

}  // namespace korvel
