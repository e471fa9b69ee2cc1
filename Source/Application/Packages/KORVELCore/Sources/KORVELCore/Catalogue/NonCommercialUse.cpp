#include "KORVELCore/Catalogue/NonCommercialUse.h"

#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

bool statesNonCommercialUse(std::string_view commercialUse) {
    // Folding then composing lets a decomposed letter elsewhere in the text not matter; the
    // needle is ASCII and already in its folded form.
    const std::string folded = unicode::nfc(unicode::caseFolded(commercialUse));
    return folded.find("non-commercial") != std::string::npos;
}

}  // namespace korvel
