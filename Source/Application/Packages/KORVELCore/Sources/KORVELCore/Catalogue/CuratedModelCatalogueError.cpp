/*
 * Builds the error's text from its type name and case number; the model id is not passed on.
 */
#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"

namespace korvel {

std::string CuratedModelCatalogueError::description() const {
    return genericErrorDescription("KORVELCore", "CuratedModelCatalogueError", static_cast<int>(case_));
}

}  // namespace korvel
