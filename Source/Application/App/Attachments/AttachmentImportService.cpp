#include "Attachments/AttachmentImportService.h"

namespace korvel {

std::filesystem::path StorageRootAttachmentImportService::sessionFolder(const UUID& sessionID,
                                                                        const std::optional<std::filesystem::path>& rootOverride) const {
    return (rootOverride ? *rootOverride : storageRoot_) / "Sessions" / sessionID.uuidString();
}

void StorageRootAttachmentImportService::removeManagedSessionCopies(const UUID& sessionID) {
    // A link in place of the folder is removed as a link; its target is never followed.
    std::filesystem::remove_all(sessionFolder(sessionID, std::nullopt));
}

void StorageRootAttachmentImportService::removePendingAttachmentCommit(
    const UUID& attachmentID, const UUID& sessionID, const std::optional<std::filesystem::path>& applicationSupportOverride) {
    // A record that is not there is no error.
    std::filesystem::remove(sessionFolder(sessionID, applicationSupportOverride) / "AttachmentCommitJournal" /
                            (attachmentID.uuidString() + ".json"));
}

}  // namespace korvel
