#include "Attachments/AttachmentImportService.h"

#include "Attachments/AttachmentImageFacts.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"

namespace korvel {

PDFExtractionResult AttachmentImportService::extractPDF(const KORVELAttachmentInput& input, bool allowScannedPDF,
                                                        const AttachmentProbe& probe) {
    return ContentExtraction::pdf(input, probe.pdf(input.data, input.displayName), allowScannedPDF);
}

MediaExtractionResult AttachmentImportService::extractImage(const KORVELAttachmentInput& input) {
    return ContentExtraction::image(input, readImageFacts(input.data));
}

MediaExtractionResult AttachmentImportService::extractAudio(const KORVELAttachmentInput& input, const AttachmentProbe& probe) {
    return ContentExtraction::audio(input, probe.audio(input.data, input.displayName));
}

MediaExtractionResult AttachmentImportService::extractVideo(const KORVELAttachmentInput& input, const AttachmentProbe& probe) {
    return ContentExtraction::video(input, probe.video(input.data, input.displayName));
}

void StorageRootAttachmentImportService::removeManagedSessionCopies(const UUID& sessionID) {
    KORVELManagedAttachmentStorage::removeManagedSessionCopies(sessionID, storageRoot_);
}

void StorageRootAttachmentImportService::removePendingAttachmentCommit(
    const UUID& attachmentID, const UUID& sessionID, const std::optional<std::filesystem::path>& applicationSupportOverride) {
    KORVELManagedAttachmentStorage::removePendingAttachmentCommit(attachmentID, sessionID,
                                                                  applicationSupportOverride ? applicationSupportOverride : storageRoot_);
}

}  // namespace korvel
