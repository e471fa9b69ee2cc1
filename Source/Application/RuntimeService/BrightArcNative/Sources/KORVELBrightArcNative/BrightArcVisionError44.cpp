/*
 * Describes an error by its case's number, so the enumeration's order matters.
 */
#include "KORVELBrightArcNative/BrightArcVisionError44.h"

namespace korvel::brightarc {

std::string BrightArcVisionError44::description() const {
    return genericErrorDescription("KORVELBrightArcNative", "BrightArcVisionError44", static_cast<int>(case_));
}

}  // namespace korvel::brightarc
