/*
 * Supplies the fixed text that goes with each restore recovery failure.
 */
#include "Backup/KORVELRestoreRecoveryError.h"

namespace korvel {

std::string KORVELRestoreRecoveryError::description(Case kind) {
    switch (kind) {
    case Case::invalidJournal:
        return "A pending restore journal could not be verified. Saved data remains protected. Export recovery data before retrying.";
    case Case::rollbackIncomplete:
        return "KORVEL could not finish restoring the previous saved data. Editing remains disabled; the restore journal and original "
               "files have been preserved.";
    case Case::sourceChanged: return "A saved attachment changed while restore was being prepared. KORVEL did not overwrite it.";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new one has no text.
    return {};
}

}  // namespace korvel
