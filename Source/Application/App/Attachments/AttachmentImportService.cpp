#include "Attachments/AttachmentImportService.h"

#include "Attachments/KORVELManagedAttachmentStorage.h"

namespace korvel {

void StorageRootAttachmentImportService::removeManagedSessionCopies(const UUID& sessionID) {
    KORVELManagedAttachmentStorage::removeManagedSessionCopies(sessionID, storageRoot_);
}

void StorageRootAttachmentImportService::removePendingAttachmentCommit(
    const UUID& attachmentID, const UUID& sessionID, const std::optional<std::filesystem::path>& applicationSupportOverride) {
    KORVELManagedAttachmentStorage::removePendingAttachmentCommit(attachmentID, sessionID,
                                                                  applicationSupportOverride ? applicationSupportOverride : storageRoot_);
}

}  // namespace korvel
