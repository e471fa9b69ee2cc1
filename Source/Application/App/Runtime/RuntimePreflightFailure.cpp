/*
 * Turns a refusal into one sentence for the user. The runtime's own text wins over the sentences
 * here, which are chosen by error code.
 */
#include "Runtime/RuntimePreflightFailure.h"

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

std::string RuntimePreflightFailure::errorDescription() const {
    // A message of spaces alone counts as absent: with insufficientMemory it yields the memory
    // sentence below.
    if (message && !unicode::isWhitespaceOnly(*message)) return *message;
    switch (code) {
        case RuntimeErrorCode::insufficientMemory:
            return "The Local runtime could not safely reserve enough memory for this request.";
        case RuntimeErrorCode::unsupportedModality:
            return "The selected Local model cannot process an attachment in this request.";
        case RuntimeErrorCode::invalidMediaReference:
            return "A managed attachment could not be read from this Session's attachment store.";
        case RuntimeErrorCode::mediaIntegrityMismatch:
            return "An attachment no longer matches the file recorded during import. Attach the original file again.";
        // Codes without a sentence of their own end here, so the raw value is included to tell
        // them apart.
        default:
            return "The Local runtime could not prepare this request (" + std::string(rawValue(code)) + ").";
    }
}

}  // namespace korvel
