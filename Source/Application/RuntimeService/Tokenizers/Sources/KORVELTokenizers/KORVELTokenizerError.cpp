/*
 * Turns an error's kind, and for three of the kinds its detail, into one readable sentence.
 */
#include "KORVELTokenizers/KORVELTokenizerError.h"

namespace korvel {

std::string KORVELTokenizerError::description() const {
    switch (kind_) {
    case Kind::missingChatTemplate:
        return "The model’s tokenizer has no chat template.";
    case Kind::missingFile:
        return "The tokenizer file " + detail_ + " is missing or cannot be read.";
    case Kind::invalidConfiguration:
        return "The tokenizer configuration is invalid: " + detail_ + ".";
    case Kind::unsupportedComponent:
        return "The tokenizer uses a component that is not supported: " + detail_ + ".";
    }
    // Reached only when kind_ holds a value outside the enumerators, since each case above
    // returns.
    return genericErrorDescription("KORVELTokenizers", "KORVELTokenizerError", static_cast<int>(kind_));
}

}  // namespace korvel
