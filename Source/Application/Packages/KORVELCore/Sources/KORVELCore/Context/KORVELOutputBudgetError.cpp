/*
 * Maps the stored error code to one fixed sentence, so the text depends on the code alone and
 * carries none of the rejected numbers.
 */
#include "KORVELCore/Context/KORVELOutputBudgetError.h"

namespace korvel {

std::string KORVELOutputBudgetError::description() const {
    switch (code) {
    case Code::invalidRequestedMaximum:
        return "The requested maximum output token value cannot be negative.";
    case Code::invalidExactPromptTokens:
        return "The exact prompt-token count is invalid.";
    case Code::invalidModelContext:
        return "The selected model context-window value is invalid.";
    case Code::invalidRuntimeCap:
        return "The Local runtime output cap is invalid.";
    case Code::invalidMemoryCap:
        return "The request-specific memory output cap is invalid.";
    case Code::contextExhausted:
        return "The prompt fills the selected model's context window, so no output tokens remain. Shorten the "
               "conversation or its attachments, or choose a model with a larger context window.";
    }
    // With no default above, compilers that check enum switches can point out a code without a
    // sentence. Only a value outside the enumeration gets here, and it gives empty text.
    return {};
}

}  // namespace korvel
