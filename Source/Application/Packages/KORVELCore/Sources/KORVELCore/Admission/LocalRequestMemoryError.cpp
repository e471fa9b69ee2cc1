/*
 * Maps each error code to one fixed English sentence, with no request details mixed in.
 */
#include "KORVELCore/Admission/LocalRequestMemoryError.h"

namespace korvel {

std::string LocalRequestMemoryError::description() const {
    switch (code) {
    case Code::requestCancelled:
        return "The request was cancelled before Local memory admission completed.";
    case Code::duplicateRequest:
        return "A Local memory reservation already exists for this request.";
    case Code::invalidProfile:
        return "The selected model does not provide a valid request-memory profile.";
    case Code::arithmeticOverflow:
        return "The request-memory calculation exceeded its safe arithmetic range.";
    }
    // Reached only if code holds a value outside the four enumerators; the description is then
    // empty.
    return {};
}

}  // namespace korvel
