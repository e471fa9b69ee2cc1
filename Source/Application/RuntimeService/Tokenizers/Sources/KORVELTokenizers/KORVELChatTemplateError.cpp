/*
 * Turns an error's kind into one English sentence, adding the stored message for the three kinds
 * that carry a detail and the line number for syntax errors.
 */
#include "KORVELTokenizers/KORVELChatTemplateError.h"

namespace korvel {

namespace {
// Adds a full stop unless the text already ends a sentence: "bad role" becomes "bad role.", while
// "Stop!" stays as it is.
std::string sentence(std::string text) {
    if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text.push_back('.');
    return text;
}
}  // namespace

std::string KORVELChatTemplateError::description() const {
    switch (kind_) {
    case Kind::syntax:
        return sentence("The chat template has a syntax error on line " + std::to_string(line_) + ": " + message_);
    case Kind::render:
        return sentence("The chat template failed: " + message_);
    case Kind::raisedException:
        return sentence("The chat template refused the conversation: " + message_);
    case Kind::stepLimitExceeded:
        return "The chat template ran too long and was stopped.";
    case Kind::recursionLimitExceeded:
        return "The chat template nested too deeply and was stopped.";
    case Kind::outputLimitExceeded:
        return "The chat template produced too much text and was stopped.";
    }
    // Reached only when kind_ holds none of the enumerators above.
    return genericErrorDescription("KORVELTokenizers", "KORVELChatTemplateError", static_cast<int>(kind_));
}

}  // namespace korvel
