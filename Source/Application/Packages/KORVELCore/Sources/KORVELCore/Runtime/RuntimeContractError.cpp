/*
 * Describes a contract error by its case number, which follows the order the cases are declared
 * in.
 */
#include "KORVELCore/Runtime/RuntimeContractError.h"

namespace korvel {

std::string RuntimeContractError::description() const {
    return genericErrorDescription("KORVELCore", "RuntimeContractError", static_cast<int>(case_));
}

}  // namespace korvel
