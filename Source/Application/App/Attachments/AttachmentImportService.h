#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Attachments/AttachmentImportPipeline.h"
#include "Attachments/AttachmentProbe.h"
#include "Attachments/ContentExtraction.h"
#include "Attachments/KORVELAttachmentStorageAudit.h"
#include "Attachments/KORVELManagedAttachmentVerification.h"
#include "Attachments/VoiceAttachmentCopyHooks.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELAttachmentIngestion.h"
#include "KORVELCore/Attachments/KORVELAttachmentReference.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// What one import gave, both lists in the order of the files offered: the accepted files, each
// with its managed copy, and the refused ones with their reasons.
struct KORVELAttachmentImportResult {
    std::vector<KORVELAcceptedAttachment> accepted;
    std::vector<KORVELRejectedAttachment> rejected;

    friend bool operator==(const KORVELAttachmentImportResult&, const KORVELAttachmentImportResult&) = default;
};

// The managed attachment storage of Sessions, as the workspace model uses it after it saved or
// deleted a Session: "Sessions/<Session UUID>/Attachments/" holds a Session's verified copies and
// "Sessions/<Session UUID>/AttachmentCommitJournal/<attachment UUID>.json" the pending-commit
// record of a copy whose metadata is not saved with its Session yet.
//
// Blocking; thread-safe.
class AttachmentImportService {
public:
    virtual ~AttachmentImportService() = default;

    // Whether this service imports offered files and audits a Session's storage. This base does
    // not: drops are refused without an overlay and no file chooser opens.
    virtual bool isAvailable() const { return false; }
    // The types the attachment file chooser offers, in this order: plain text, UTF-8 plain text,
    // source code, Markdown, JSON, XML, CSV, YAML, PDF, image, audio and video, each with the
    // extensions the import's type table gives it.
    static const std::vector<AttachmentPickerType>& allowedContentTypes();
    // "*.ext" patterns of every extension above, lower- and upper-case, sorted, for the chooser.
    static const std::vector<std::string>& allowedFileNamePatterns();

    // Content extraction of one offered file read into memory: whether it is accepted, with its
    // format, digest and text or media metadata, or why it is refused (ContentExtraction has
    // the rules). PDFs, audio and video are read by `probe` in a bounded process, images from
    // their header here; everything is judged on the input's bytes, which become the managed
    // copy. A failure refuses that file only; nothing throws. Blocking: call from the import's
    // background task, one file at a time.
    static PDFExtractionResult extractPDF(const KORVELAttachmentInput& input, bool allowScannedPDF,
                                          const AttachmentProbe& probe = AttachmentProbe::installed());
    static MediaExtractionResult extractImage(const KORVELAttachmentInput& input);
    static MediaExtractionResult extractAudio(const KORVELAttachmentInput& input,
                                              const AttachmentProbe& probe = AttachmentProbe::installed());
    static MediaExtractionResult extractVideo(const KORVELAttachmentInput& input,
                                              const AttachmentProbe& probe = AttachmentProbe::installed());

    // Imports the files into the Session's managed storage away from the caller's thread and
    // never fails as a whole: each file is accepted or refused. `existing` are the files already
    // pending for the request; `modelDisplayName` names the model in refusals. A service that is
    // not available refuses every file as unreadable.
    virtual Task<KORVELAttachmentImportResult> importFiles(std::vector<std::filesystem::path> files, UUID sessionID,
                                                           std::vector<KORVELAcceptedAttachment> existing,
                                                           std::set<KORVELModelInputModality> supportedInputModalities,
                                                           std::optional<std::string> modelDisplayName, bool allowScannedPDF,
                                                           std::optional<std::filesystem::path> applicationSupportOverride);

    // Removes "Sessions/<Session UUID>" with everything in it, links removed and never
    // followed; a missing folder is no error. Failures are thrown as the system reports them.
    virtual void removeManagedSessionCopies(const UUID& sessionID) = 0;
    // Removes the attachment's pending-commit record when it exists; the override, when given,
    // replaces the storage root. Failures are thrown as the system reports them.
    virtual void removePendingAttachmentCommit(const UUID& attachmentID, const UUID& sessionID,
                                               const std::optional<std::filesystem::path>& applicationSupportOverride) = 0;
    // Checks the stored copy of `reference` in "Sessions/<Session UUID>/Attachments/<attachment
    // UUID>/" away from the caller's thread and never fails: `missing` unless the folder holds
    // exactly one visible entry that is a regular file (not a link), `unavailable` when the root
    // or the file cannot be read, `digestMismatch` when the recorded SHA-256 differs, otherwise
    // `verified` with the size. A store without managed files answers `unavailable`.
    virtual Task<KORVELManagedAttachmentVerification> verifyManagedCopy(
        KORVELAttachmentReference reference, UUID sessionID, std::optional<std::filesystem::path> applicationSupportOverride);
    // Audits the Session's managed storage away from the caller's thread, changing nothing and
    // never failing (auditManagedSessionStorageNow has the rules). Here: each reference checked
    // with `verifyManagedCopy`, in order, and no storage findings.
    virtual Task<KORVELAttachmentStorageAudit> auditManagedSessionStorage(
        std::vector<KORVELAttachmentReference> references, UUID sessionID, std::optional<std::filesystem::path> applicationSupportOverride);

    // Voice Chat's copies of attachments that another Session holds (VoiceAttachmentCopies.cpp).
    // Copies each attachment's managed file from Session `from` into Session `to` under a new
    // id, proved byte-identical to its recorded size and SHA-256, with a pending-commit record
    // per copy; returns the copies in input order, each the input with only its id changed.
    // Throws CompanionVoiceAttachmentError, FileError, the media verifier's errors or
    // CancellationError, and before a throw every copy it began is gone again (folder and
    // record). A service without managed storage copies nothing and refuses any file.
    virtual Task<std::vector<KORVELAcceptedAttachment>> prepareVoiceAttachmentCopies(
        std::vector<KORVELAcceptedAttachment> attachments, UUID from, UUID to,
        std::optional<std::filesystem::path> applicationSupportOverride);
    // Removes prepared copies (folder, then record) from Session `sessionID`, each attempted;
    // never throws.
    virtual Task<void> removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment> prepared, UUID sessionID,
                                                      std::optional<std::filesystem::path> applicationSupportOverride);
};

// The managed storage of KORVELManagedAttachmentStorage, under the default storage root or
// under a root of its own.
class StorageRootAttachmentImportService final : public AttachmentImportService {
public:
    StorageRootAttachmentImportService() = default;
    explicit StorageRootAttachmentImportService(std::filesystem::path storageRoot) : storageRoot_(std::move(storageRoot)) {}
    // Checks copies on `verificationExecutor` (default: the application's background pool).
    StorageRootAttachmentImportService(std::optional<std::filesystem::path> storageRoot, Executor& verificationExecutor)
        : storageRoot_(std::move(storageRoot)), verificationExecutor_(&verificationExecutor) {}
    // Imports within `importOptions` (its bounds, step observer, probe and executor).
    StorageRootAttachmentImportService(std::optional<std::filesystem::path> storageRoot, AttachmentImportOptions importOptions)
        : storageRoot_(std::move(storageRoot)), importOptions_(std::move(importOptions)) {}

    bool isAvailable() const override { return true; }
    // Runs performImport on the import executor and awaits it; never throws.
    Task<KORVELAttachmentImportResult> importFiles(std::vector<std::filesystem::path> files, UUID sessionID,
                                                   std::vector<KORVELAcceptedAttachment> existing,
                                                   std::set<KORVELModelInputModality> supportedInputModalities,
                                                   std::optional<std::string> modelDisplayName, bool allowScannedPDF,
                                                   std::optional<std::filesystem::path> applicationSupportOverride) override;
    // The import itself, blocking, on the calling thread (AttachmentImportPipeline.cpp has the
    // phases). The override, when given, replaces the storage root.
    KORVELAttachmentImportResult performImport(const std::vector<std::filesystem::path>& files, const UUID& sessionID,
                                               const std::vector<KORVELAcceptedAttachment>& existing,
                                               const std::set<KORVELModelInputModality>& supportedInputModalities,
                                               const std::optional<std::string>& modelDisplayName, bool allowScannedPDF,
                                               const std::optional<std::filesystem::path>& applicationSupportOverride) const;
    // The admission's limits for a batch joining `existing`: 8 attachments less those (at least
    // 1), and the provisional bound less their bytes and characters (at least 1), with totals
    // that saturate instead of wrapping.
    static KORVELAttachmentLimits limitsAfter(const std::vector<KORVELAcceptedAttachment>& existing);

    void removeManagedSessionCopies(const UUID& sessionID) override;
    void removePendingAttachmentCommit(const UUID& attachmentID, const UUID& sessionID,
                                       const std::optional<std::filesystem::path>& applicationSupportOverride) override;
    Task<KORVELManagedAttachmentVerification> verifyManagedCopy(
        KORVELAttachmentReference reference, UUID sessionID, std::optional<std::filesystem::path> applicationSupportOverride) override;
    Task<KORVELAttachmentStorageAudit> auditManagedSessionStorage(
        std::vector<KORVELAttachmentReference> references, UUID sessionID,
        std::optional<std::filesystem::path> applicationSupportOverride) override;

    // The check itself, blocking, on the calling thread.
    static KORVELManagedAttachmentVerification verifyManagedCopyNow(const KORVELAttachmentReference& reference, const UUID& sessionID,
                                                                    const std::optional<std::filesystem::path>& storageRoot);

    // Voice Chat's copies: the copying runs on the user-initiated lane, answering to the
    // caller's cancellation; removals on the utility lane.
    Task<std::vector<KORVELAcceptedAttachment>> prepareVoiceAttachmentCopies(
        std::vector<KORVELAcceptedAttachment> attachments, UUID from, UUID to,
        std::optional<std::filesystem::path> applicationSupportOverride) override;
    Task<void> removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment> prepared, UUID sessionID,
                                              std::optional<std::filesystem::path> applicationSupportOverride) override;
    // Replaces what voice copies let a test watch and stand in for; set before the first copy.
    void setVoiceCopyHooks(VoiceAttachmentCopyHooks hooks) {
        voiceCopyHooks_ = std::make_shared<const VoiceAttachmentCopyHooks>(std::move(hooks));
    }

    // The steps of voice copies, blocking, on the calling thread (VoiceAttachmentCopies.cpp has
    // the rules). The copying worker:
    static std::vector<KORVELAcceptedAttachment> prepareVoiceAttachmentCopiesOwned(
        const std::vector<KORVELAcceptedAttachment>& attachments, const UUID& from, const UUID& to,
        const std::optional<std::filesystem::path>& applicationSupportOverride, const std::stop_token& stopToken,
        const VoiceAttachmentCopyHooks& hooks = {});
    // Refuses a path that is not below `root`, or not a plain file (`leafIsFile`) or folder
    // reached through plain folders up to and including the root; a status read error is thrown
    // as FileError.
    static void validateVoiceManagedPath(const std::filesystem::path& path, const std::filesystem::path& root, bool leafIsFile);
    // Makes `folder` and each missing folder between it and `root`, one at a time (0700),
    // validating each.
    static void createVoiceManagedDirectory(const std::filesystem::path& folder, const std::filesystem::path& root);
    // Copies `source` to the new file `destination`, both beneath `root`, uncached through one
    // 1 MiB buffer, proving the bytes are `expected`'s size and digest from one unchanged file.
    static void copyVoiceFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const KORVELAcceptedAttachment& expected, const std::filesystem::path& root,
                              const std::stop_token& stopToken = {}, const VoiceAttachmentCopyHooks& hooks = {});
    // Removes one prepared copy's folder (when there) and then its pending-commit record.
    static void removePreparedVoiceAttachment(const KORVELAcceptedAttachment& prepared, const UUID& sessionID,
                                              const std::optional<std::filesystem::path>& applicationSupportOverride);

private:
    std::optional<std::filesystem::path> storageRoot_;
    Executor* verificationExecutor_ = nullptr;
    std::shared_ptr<const VoiceAttachmentCopyHooks> voiceCopyHooks_ = std::make_shared<const VoiceAttachmentCopyHooks>();
    AttachmentImportOptions importOptions_;
};

}  // namespace korvel
