#include "Companion/OskaSpriteAtlas.h"

namespace korvel {

std::string OskaSpriteAtlasError::description() const {
    return genericErrorDescription("KORVELTessary", "OskaSpriteAtlasError", static_cast<int>(code_));
}

OskaSpriteAtlas::Outcome OskaSpriteAtlas::bundled(KORVELCompanionCharacter, CompanionDressColour, CompanionTarinOutfit) {
    return Outcome::failure(OskaSpriteAtlasError(OskaSpriteAtlasError::Code::sheetUnavailable));
}

}  // namespace korvel
