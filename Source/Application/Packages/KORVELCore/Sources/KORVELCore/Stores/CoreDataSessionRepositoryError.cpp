/*
 * Builds the errors that carry a session identifier or field name, and gives each case its
 * user-facing text. The text depends on the case alone, so the identifier and field are available
 * only through their accessors.
 */
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"

namespace korvel {

CoreDataSessionRepositoryError CoreDataSessionRepositoryError::corruptSessionPayload(std::optional<UUID> sessionID, std::string field) {
    return CoreDataSessionRepositoryError(Case::corruptSessionPayload, sessionID, std::move(field));
}

CoreDataSessionRepositoryError CoreDataSessionRepositoryError::sessionPayloadEncodingFailed(UUID sessionID, std::string field) {
    return CoreDataSessionRepositoryError(Case::sessionPayloadEncodingFailed, sessionID, std::move(field));
}

CoreDataSessionRepositoryError CoreDataSessionRepositoryError::staleSessionRevision(UUID sessionID) {
    return CoreDataSessionRepositoryError(Case::staleSessionRevision, sessionID);
}

// Two errors about different sessions compare unequal yet read the same.
std::string CoreDataSessionRepositoryError::description() const { return description(case_); }

std::string CoreDataSessionRepositoryError::description(Case kind) {
    switch (kind) {
    case Case::corruptSessionPayload:
        return "A stored Session could not be read because its content is invalid or unsupported. Its saved data has been preserved.";
    // The promise that nothing changed rests on callers encoding payloads before they call
    // performWrite, as save and applyDataSnapshot do.
    case Case::sessionPayloadEncodingFailed:
        return "The Session could not be saved because some content could not be encoded. No saved data was changed.";
    case Case::staleSessionRevision:
        return "This Session changed in another workspace or application copy. KORVEL did not overwrite the newer saved content. "
               "Reload saved data before editing it again.";
    case Case::unsupportedStoreModel:
        return "The stored Session database uses an unsupported format and could not be opened.";
    case Case::restoreRevisionConflict:
        return "Saved data changed while restore was being prepared. KORVEL did not commit the restore.";
    case Case::invalidRestoreSnapshot:
        return "The saved data contains invalid or inconsistent records. KORVEL preserved the original store.";
    }
    // Every enumerator returns above, so only a value outside the enumeration gets this empty
    // text.
    return {};
}

}  // namespace korvel
