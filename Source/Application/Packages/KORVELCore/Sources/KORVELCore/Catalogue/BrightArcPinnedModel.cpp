/*
 * Builds the production pins once, on first call, and hands each caller a reference to that same
 * constant object.
 */
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"

namespace korvel {

const BrightArcPinnedModel& BrightArcPinnedModel::production() {
    static const BrightArcPinnedModel pins = [] {
        BrightArcPinnedModel model;
        model.revision = std::string(40, '0');
        model.configurationSHA256 = std::string(64, '0');
        return model;
    }();
    return pins;
}

}  // namespace korvel
