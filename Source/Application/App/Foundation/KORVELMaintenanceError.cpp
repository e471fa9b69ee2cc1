/*
 * Builds the maintenance errors that carry a payload and words every case for the person who ran
 * the operation. Each factory fills only the fields its case needs and leaves the rest at zero or
 * empty, so equality over all fields compares just what matters. description() then reads the
 * fields that belong to the stored case, which means a new payload must be set in a factory and
 * read in the matching branch.
 */
#include "Foundation/KORVELMaintenanceError.h"

namespace korvel {

// text_ has two roles: the model's identifier here, the reason for stopping in the three partial
// cases.
KORVELMaintenanceError KORVELMaintenanceError::modelInstallationUnavailable(std::string modelID) {
    KORVELMaintenanceError error(Case::modelInstallationUnavailable);
    error.text_ = std::move(modelID);
    return error;
}

// The counts are copied as given, so they must already cover everything written before the stop.
KORVELMaintenanceError KORVELMaintenanceError::partialRestore(RestoreProgress progress, std::string reason) {
    KORVELMaintenanceError error(Case::partialRestore);
    error.restore_ = progress;
    error.text_ = std::move(reason);
    return error;
}

KORVELMaintenanceError KORVELMaintenanceError::partialClear(ClearProgress progress, std::string reason) {
    KORVELMaintenanceError error(Case::partialClear);
    error.clear_ = progress;
    error.text_ = std::move(reason);
    return error;
}

KORVELMaintenanceError KORVELMaintenanceError::partialFactoryReset(std::int64_t models, std::string reason) {
    KORVELMaintenanceError error(Case::partialFactoryReset);
    error.models_ = models;
    error.text_ = std::move(reason);
    return error;
}

// Counts are printed as plain numbers with "(s)", so one and many share a wording: a single folder
// reads "1 folder(s)". The reason comes last and gets no full stop added, so it supplies its own
// ending.
std::string KORVELMaintenanceError::description() const {
    switch (case_) {
    case Case::modelInstallationUnavailable: return "The managed installation directory for " + text_ + " is unavailable.";
    case Case::partialRestore:
        // The projects count is shown to people as notebooks.
        return "Restore stopped after writing " + std::to_string(restore_.projects) + " notebook(s), " + std::to_string(restore_.folders) +
               " folder(s), " + std::to_string(restore_.sessions) + " Session(s), and " + std::to_string(restore_.attachments) +
               " attachment file(s). Already written records were not rolled back. Reason: " + text_;
    case Case::partialClear:
        // Sessions that were kept but unassigned are counted apart from the deleted ones.
        return "Clearing stopped after deleting " + std::to_string(clear_.sessions) + " Session(s), " + std::to_string(clear_.folders) +
               " folder(s), and " + std::to_string(clear_.notebooks) + " notebook(s), and unassigning " +
               std::to_string(clear_.sessionsUnassigned) + " remaining Session(s). Completed changes were not rolled back. Reason: " + text_;
    case Case::partialFactoryReset:
        return "Factory reset stopped after removing " + std::to_string(models_) +
               " managed model installation(s). Removed models were not restored automatically. Preferences were not reset. Reason: " +
               text_;
    // From here on the messages are fixed and use no payload, so the public constructor with just
    // the case is enough to make these errors.
    case Case::activeRequest: return "Stop every active Local response before backup, restore, reset or deletion.";
    case Case::modelOperationInProgress:
        return "Wait for the current Local model operation or factory reset to finish before starting another reset.";
    case Case::repositoryUnavailable: return "The required KORVEL persistence repository is unavailable. Nothing was deleted.";
    case Case::persistenceUnavailable:
        return "Wait for Session storage, data maintenance or the current quit request to finish before editing saved data.";
    case Case::unsavedChanges:
        return "Some Session, Notebook or Folder changes could not be saved. Retry the affected edit before backup, restore, clearing "
               "data or quitting.";
    case Case::backupSelectionChanged: return "The installed model list changed. Review the model selection and confirm again.";
    case Case::unsupportedModelBackup: return "This model backup does not match an exact model revision in the controlled catalogue.";
    case Case::couldNotReleaseModels: return "KORVEL could not release every loaded model. No managed model files were removed.";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return {};
}

}  // namespace korvel
