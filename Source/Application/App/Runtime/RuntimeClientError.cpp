/*
 * Passes the case on as its integer, so reordering the enumerators changes the description.
 */
#include "Runtime/RuntimeClientError.h"

namespace korvel {

std::string RuntimeClientError::description() const {
    return genericErrorDescription("KORVELTessary", "RuntimeClientError", static_cast<int>(case_));
}

}  // namespace korvel
