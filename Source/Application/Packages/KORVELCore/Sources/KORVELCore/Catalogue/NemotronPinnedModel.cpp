#include "KORVELCore/Catalogue/NemotronPinnedModel.h"

namespace korvel {

const NemotronPinnedModel& NemotronPinnedModel::production() {
    // Revision and digest stay unset until the checkpoint is pinned.
    static const NemotronPinnedModel pins;
    return pins;
}

}  // namespace korvel
