#pragma once

#include <filesystem>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The attachment import service as clearing Local data uses it: removing the managed copies a
// Session owns. Blocking; thread-safe.
class AttachmentImportService {
public:
    virtual ~AttachmentImportService() = default;

    // Removes "Sessions/<Session UUID>" under the managed attachment root with everything in it;
    // a missing folder is no error. Failures are thrown as the system reports them.
    virtual void removeManagedSessionCopies(const UUID& sessionID) = 0;
};

// Managed copies under "<root>/Attachments".
class StorageRootAttachmentImportService final : public AttachmentImportService {
public:
    explicit StorageRootAttachmentImportService(std::filesystem::path storageRoot) : storageRoot_(std::move(storageRoot)) {}
    void removeManagedSessionCopies(const UUID& sessionID) override;

private:
    std::filesystem::path storageRoot_;
};

}  // namespace korvel
