/*
 * Describes a failure by its enumerator's position, so reordering `Code` changes the text.
 */
#include "Providers/ProviderURLError.h"

namespace korvel {

std::string ProviderURLError::description() const {
    return genericErrorDescription("KORVELTessary", "ProviderURLError", static_cast<int>(code_));
}

}  // namespace korvel
