/*
 * Refuses each schema it is given: compiling a root throws unsupported_json_schema without looking
 * at either argument.
 */
#include "KORVELCore/KORVELFlashError.h"
#include "KORVELCore/KORVELFlashJSONGrammar.h"

namespace korvel {

std::uint32_t KORVELFlashJSONGrammar::compileRoot(const KORVELFlashJSON&, const BaseRules&) {
    throw KORVELFlashError("unsupported_json_schema");
}

}  // namespace korvel
