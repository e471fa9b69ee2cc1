/*
 * Gives the text for each reason Private Mode refuses an operation.
 */
#include "Providers/PrivateModeError.h"

namespace korvel {

std::string PrivateModeError::description() const {
    switch (case_) {
        case Case::localModelsOnly: return "Private Mode is on. Provider requests are disabled.";
        case Case::operationInvalidated:
            return "Private Mode changed during this provider operation. Start it again when provider access is allowed.";
    }
    // Reached only if case_ holds a value outside the two enumerators.
    return "Private Mode is on. Provider requests are disabled.";
}

}  // namespace korvel
