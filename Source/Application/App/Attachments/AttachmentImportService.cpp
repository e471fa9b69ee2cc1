/*
 * Answers for the attachments of a session: it reads the facts of an offered file, removes managed
 * copies and checks that recorded copies are still intact. The base service refuses each import
 * and reports copies as unavailable, while the storage-root service works against a folder on
 * disk. Its checks bundle their inputs, hop to an executor and run a synchronous function there,
 * so the awaiting coroutine does no file work itself. An override root given by the caller wins
 * over the service's own `storageRoot_`.
 */
#include "Attachments/AttachmentImportService.h"

#include <sys/stat.h>

#include <vector>

#include "Attachments/AttachmentImageFacts.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Attachments/ManagedStorageListing.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELCore/Attachments/KORVELBoundedFileHashSession.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

// The probe only reads the PDF. Whether a scanned one is acceptable is decided afterwards in
// ContentExtraction, so the probe is never told of `allowScannedPDF`.
PDFExtractionResult AttachmentImportService::extractPDF(const KORVELAttachmentInput& input, bool allowScannedPDF,
                                                        const AttachmentProbe& probe) {
    return ContentExtraction::pdf(input, probe.pdf(input.data, input.displayName), allowScannedPDF);
}

// Unlike its siblings this takes no probe: the facts come straight from the input's bytes.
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

// When neither the override nor `storageRoot_` is set, the storage receives an empty optional, not
// an empty path.
void StorageRootAttachmentImportService::removePendingAttachmentCommit(
    const UUID& attachmentID, const UUID& sessionID, const std::optional<std::filesystem::path>& applicationSupportOverride) {
    KORVELManagedAttachmentStorage::removePendingAttachmentCommit(attachmentID, sessionID,
                                                                  applicationSupportOverride ? applicationSupportOverride : storageRoot_);
}

// Refuses every file, one entry each in the order given, and an empty list gives an empty result.
// Each refusal gets a fresh id, so "/a/x.pdf" and "/b/x.pdf" yield two entries that share the name
// "x.pdf" but stay distinguishable.
Task<KORVELAttachmentImportResult> AttachmentImportService::importFiles(std::vector<std::filesystem::path> files, UUID,
                                                                       std::vector<KORVELAcceptedAttachment>,
                                                                       std::set<KORVELModelInputModality>, std::optional<std::string>,
                                                                       bool, std::optional<std::filesystem::path>) {
    KORVELAttachmentImportResult result;
    for (const std::filesystem::path& file : files) {
        result.rejected.push_back({UUID::random(), file.filename().string(), KORVELAttachmentReason::unreadableContent,
                                   "KORVEL cannot import attachments in this build."});
    }
    co_return result;
}

// The answer is `unavailable`, not `missing`: nothing was looked up, so nothing can be said about
// the copy.
Task<KORVELManagedAttachmentVerification> AttachmentImportService::verifyManagedCopy(KORVELAttachmentReference,
                                                                                   UUID, std::optional<std::filesystem::path>) {
    co_return KORVELManagedAttachmentVerification::unavailable("This store keeps no managed attachment copies.");
}

Task<KORVELManagedAttachmentVerification> StorageRootAttachmentImportService::verifyManagedCopy(
    KORVELAttachmentReference reference, UUID sessionID, std::optional<std::filesystem::path> applicationSupportOverride) {
    Executor& executor = verificationExecutor_ != nullptr ? *verificationExecutor_ : applicationBackgroundExecutor();
    // The inputs travel behind one pointer: the check's closure stays a plain copyable value.
    struct Inputs {
        KORVELAttachmentReference reference;
        UUID sessionID;
        std::optional<std::filesystem::path> root;
    };
    // The root is settled here, before the hop, and the lambda captures only `inputs`. The work on
    // the executor therefore reads no member of the service.
    auto inputs = std::make_shared<const Inputs>(
        Inputs{std::move(reference), sessionID, applicationSupportOverride ? std::move(applicationSupportOverride) : storageRoot_});
    // The task is made before the await: with the capturing lambda a temporary inside the co_await
    // expression, GCC 12 released `inputs` while the check still read it.
    Task<KORVELManagedAttachmentVerification> check =
        runOn(executor, [inputs] { return verifyManagedCopyNow(inputs->reference, inputs->sessionID, inputs->root); });
    co_return co_await std::move(check);
}

Task<KORVELAttachmentStorageAudit> AttachmentImportService::auditManagedSessionStorage(
    std::vector<KORVELAttachmentReference> references, UUID sessionID, std::optional<std::filesystem::path> applicationSupportOverride) {
    KORVELAttachmentStorageAudit audit;
    for (KORVELAttachmentReference& reference : references) {
        // Taken before the reference is moved into the check, since the id is needed again as the
        // map key.
        const UUID id = reference.id;
        KORVELManagedAttachmentVerification result = co_await verifyManagedCopy(std::move(reference), sessionID, applicationSupportOverride);
        // Counts references, not distinct ids. For the ids A, A, B the count ends at 3 while
        // `verifications` holds two entries, the later result for A replacing the earlier one.
        ++audit.recordedAttachmentCount;
        if (result.kind == KORVELManagedAttachmentVerification::Kind::verified) ++audit.verifiedAttachmentCount;
        audit.verifications.insert_or_assign(id, std::move(result));
    }
    co_return audit;
}

// Runs the whole list as one job on the executor, where the base version awaits one check per
// reference.
Task<KORVELAttachmentStorageAudit> StorageRootAttachmentImportService::auditManagedSessionStorage(
    std::vector<KORVELAttachmentReference> references, UUID sessionID, std::optional<std::filesystem::path> applicationSupportOverride) {
    Executor& executor = verificationExecutor_ != nullptr ? *verificationExecutor_ : applicationBackgroundExecutor();
    struct Inputs {
        std::vector<KORVELAttachmentReference> references;
        UUID sessionID;
        std::optional<std::filesystem::path> root;
    };
    auto inputs = std::make_shared<const Inputs>(
        Inputs{std::move(references), sessionID, applicationSupportOverride ? std::move(applicationSupportOverride) : storageRoot_});
    // Made before the await, as in verifyManagedCopy.
    Task<KORVELAttachmentStorageAudit> audit =
        runOn(executor, [inputs] { return auditManagedSessionStorageNow(inputs->references, inputs->sessionID, inputs->root); });
    co_return co_await std::move(audit);
}

// Goes from cheap to costly: resolve the root, list the folder, then hash the file. `missing`
// means the folder does not hold exactly one regular file, `unavailable` that resolving the root
// or reading the file threw, and `digestMismatch` that the bytes were read in full but differ from
// the record.
KORVELManagedAttachmentVerification StorageRootAttachmentImportService::verifyManagedCopyNow(
    const KORVELAttachmentReference& reference, const UUID& sessionID, const std::optional<std::filesystem::path>& storageRoot) {
    using Verification = KORVELManagedAttachmentVerification;
    std::filesystem::path root;
    try {
        root = KORVELManagedAttachmentStorage::applicationRoot(storageRoot, false);
    } catch (...) {
        return Verification::unavailable(errorDescription(std::current_exception()));
    }
    // Kept relative to the root, because the listing and the hash session both take the root
    // separately and resolve this path beneath it.
    const std::filesystem::path folder = std::filesystem::path("Sessions") / sessionID.uuidString() / "Attachments" / reference.id.uuidString();

    // Exactly one visible entry, a regular file; the folder and the file reached without a link.
    const std::optional<std::vector<ManagedStorageEntry>> entries = listManagedStorageFolder(root, folder);
    // Two entries count as missing just like none, as nothing here could tell which of them is the
    // recorded copy.
    if (!entries || entries->size() != 1) return Verification::missing();
    const ManagedStorageEntry& copy = entries->front();
    // An entry whose type is not known is treated like a non-regular file and is never opened.
    if (!copy.type || *copy.type != S_IFREG) return Verification::missing();

    // Hashed in bounded steps beneath the root, the file's identity compared at the end.
    std::string digest;
    std::int64_t byteCount = 0;
    try {
        KORVELBoundedFileHashSession session(root, folder / copy.name);
        // The body is empty because the session hashes each chunk as it reads it. The loop must
        // run to its end before `finalize`, or the digest would cover only part of the file.
        while (session.readNextChunk()) {
        }
        digest = session.finalize();
        byteCount = static_cast<std::int64_t>(session.bytesRead());
    } catch (...) {
        return Verification::unavailable(errorDescription(std::current_exception()));
    }
    // A reference without a recorded hash has nothing to compare, so `verified` then says only
    // that one regular file was there and could be read to its end. The byte count returned is
    // what was read, not a figure from the reference.
    if (reference.contentSHA256 && *reference.contentSHA256 != digest) return Verification::digestMismatch(std::move(digest));
    return Verification::verified(byteCount);
}

}  // namespace korvel
