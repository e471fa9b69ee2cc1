#include "Attachments/AttachmentImportService.h"

#include "KORVELPlatform/FileManager.h"

namespace korvel {

void StorageRootAttachmentImportService::removeManagedSessionCopies(const UUID& sessionID) {
    const auto folder = storageRoot_ / "Attachments" / "Sessions" / sessionID.uuidString();
    FileManager& files = FileManager::defaultManager();
    if (!files.itemExists(folder)) return;
    files.removeItem(folder);
}

}  // namespace korvel
