// Voice Chat's copies of attachments held by another Session: each managed file copied into the
// new Session under a new id, with the same rules as every managed write. No link anywhere on
// the way (each path is walked up to the root, and every file is opened beneath the root without
// following one), nothing outside the root, exclusive creation of the folder and of the hidden
// temporary copy, a pending-commit record before the first byte, a move that never replaces,
// and every copy of a failed or cancelled call removed again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/CompanionVoiceAttachmentError.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Attachments/ManagedPathContainment.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELCore/Attachments/KORVELManagedMediaVerifier.h"
#include "KORVELPlatform/Async/CancellationHandler.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;
using Service = StorageRootAttachmentImportService;
using Containment = ManagedPathContainment;

constexpr const char* invalidMetadata =
    "A selected file has invalid or duplicate metadata. Reattach the file before starting Voice Chat.";
constexpr const char* cannotReserveCopy = "Voice Chat could not reserve its managed file copy.";
constexpr const char* outsideStorage = "A selected file is outside managed Session storage.";
constexpr const char* unsafePath = "A selected file contains an unsafe managed path. Reattach the original file.";
constexpr const char* cannotReserveStorage = "Voice Chat could not reserve managed storage.";
constexpr const char* storageUnavailable = "Managed Session storage is unavailable.";
constexpr const char* cannotOpenSuffix = " could not be opened safely. Reattach it before starting Voice Chat.";
constexpr const char* noLongerMatchesSuffix = " no longer matches its recorded file size or cannot be verified safely.";
constexpr const char* cannotCreateCopy = "Voice Chat could not create its managed file copy.";
constexpr const char* cannotUncacheCopy = "Voice Chat could not prepare uncached file copying.";
constexpr const char* incompleteReadSuffix = " could not be read completely.";
constexpr const char* grewSuffix = " changed while preparing Voice Chat.";
constexpr const char* cannotFinishCopy = "Voice Chat could not finish its managed file copy.";
constexpr const char* changedSuffix = " changed or failed verification while preparing Voice Chat.";

// The copy's unit of work: cancellation is checked and cached pages are dropped at least once per
// chunk. A source of 2,621,440 bytes normally takes two full reads, one of 524,288 bytes and a
// last read of 0 that ends the loop.
constexpr std::size_t copyBufferBytes = 1048576;
constexpr mode_t folderMode = 0700;
constexpr mode_t copyMode = 0600;

// Marked noreturn because callers depend on it: validateVoiceManagedPath has cases that end in
// this call with no break, and the checks elsewhere go on without an else.
[[noreturn]] void refuse(std::string message) { throw CompanionVoiceAttachmentError::invalid(std::move(message)); }

// 64 digits are the 32 bytes of a SHA-256 value. Uppercase is turned down because the digest is
// later compared as plain text with finalizeHex() and serves as the key for finding duplicates.
bool isLowercaseHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A name that stays one entry of its folder.
bool isUsableFileName(std::string_view name) {
    // A slash would add a path level, "." and ".." name folders instead of an entry, and a NUL
    // would cut the name short once it is passed to a system call as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Each attachment has a folder named by its id below this one, so a file's full path is this
// folder, the id and then the file name.
fs::path attachmentsFolder(const fs::path& root, const UUID& sessionID) {
    return root / "Sessions" / sessionID.uuidString() / "Attachments";
}

// Caching off: Linux has no per-descriptor switch, so whatever the file has in the page cache is
// dropped now, and each chunk's pages are dropped once they are read or written.
int defaultUncachedIO(int descriptor, bool) { return ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED); }

// The result is ignored because this is only advice to the kernel. The copy loop never passes a
// count of 0, which posix_fadvise would take as everything up to the end of the file.
void dropReadPages(int descriptor, std::uint64_t offset, std::size_t count) {
    (void)::posix_fadvise(descriptor, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
}

// Written pages can only be dropped once they are on disk: each chunk's write-back is started
// when it is written, and the chunk before it is waited for and dropped.
void dropWrittenPages(int descriptor, std::uint64_t offset, std::size_t count, std::uint64_t previousOffset,
                      std::size_t previousCount) {
    (void)::sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
    // The first chunk has no chunk before it. Going on with a length of 0 would make both calls
    // below cover the rest of the file instead of nothing.
    if (previousCount == 0) return;
    (void)::sync_file_range(descriptor, static_cast<off_t>(previousOffset), static_cast<off_t>(previousCount),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    (void)::posix_fadvise(descriptor, static_cast<off_t>(previousOffset), static_cast<off_t>(previousCount), POSIX_FADV_DONTNEED);
}

// The change time is compared as well as the modification time, since a program can set the latter
// back after a write but not the former. The access time is left out because the copy's own reads
// may move it.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The storage root itself, opened without following a link: everything below is reached from it.
FileDescriptor openRoot(const fs::path& standardRoot) {
    // An O_PATH descriptor cannot read the folder and serves only as a starting point for lookups.
    // Failure is not thrown here: each caller tests valid() and picks its own error, some of them
    // from errno, so nothing may disturb errno in between.
    return FileDescriptor(::open(standardRoot.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The status of `relative` beneath the root, following no link on the way or at the end.
bool statusBeneath(int rootFolder, const fs::path& relative, struct stat& status) {
    // openBeneath reports failure as a negative error number. O_PATH is enough for fstat and needs
    // no read permission on the file itself.
    const int opened = openBeneath(rootFolder, relative, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return false;
    const FileDescriptor item(opened);
    return ::fstat(item.get(), &status) == 0;
}

// Makes the attachment folder of a new copy as one new folder inside the validated `parent`.
void reserveAttachmentFolder(const fs::path& root, const fs::path& parent, const std::string& name) {
    const FileDescriptor rootFolder = openRoot(root);
    if (!rootFolder.valid()) refuse(cannotReserveCopy);
    const int opened = openBeneath(rootFolder.get(), parent.lexically_relative(root), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) refuse(cannotReserveCopy);
    const FileDescriptor folder(opened);
    // An existing folder is a failure here, unlike in createVoiceManagedDirectory. The caller puts
    // the copy on its roll-back list after this succeeds, so a folder that was already there must
    // never count as made by this call.
    if (::mkdirat(folder.get(), name.c_str(), folderMode) != 0) refuse(cannotReserveCopy);
    (void)flushFolderEntries(folder.get());
}

// Moves the temporary copy to its file name inside `folder` unless that name is taken.
void publishCopy(const fs::path& root, const fs::path& folder, const std::string& temporaryName, const std::string& fileName) {
    const FileDescriptor rootFolder = openRoot(root);
    if (!rootFolder.valid()) throw FileError("moved", folder / fileName, errno);
    const int opened = openBeneath(rootFolder.get(), folder.lexically_relative(root), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The error number is taken from the negated result of openBeneath, whereas a failed openRoot
    // above leaves it in errno.
    if (opened < 0) throw FileError("moved", folder / fileName, -opened);
    const FileDescriptor attachmentFolder(opened);
    try {
        moveWithoutReplacingAt(attachmentFolder.get(), temporaryName, fileName);
    } catch (const FileError& error) {
        // A taken name is turned into the message meant for the user; every other move error
        // passes on unchanged with its number and path.
        if (error.errorNumber() == EEXIST) refuse(cannotReserveCopy);
        throw;
    }
    // copyVoiceFile has already flushed the contents with fsync, so by the time the new name is
    // made durable here the bytes it refers to are on disk.
    syncFolder(attachmentFolder.get(), folder);
}

}  // namespace

Task<std::vector<KORVELAcceptedAttachment>> AttachmentImportService::prepareVoiceAttachmentCopies(
    std::vector<KORVELAcceptedAttachment> attachments, UUID, UUID, std::optional<std::filesystem::path>) {
    // This base version has no storage to copy from or to, so an empty list succeeds and anything
    // else is refused.
    if (!attachments.empty()) refuse(storageUnavailable);
    co_return std::vector<KORVELAcceptedAttachment>{};
}

Task<void> AttachmentImportService::removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment>, UUID,
                                                                   std::optional<std::filesystem::path>) {
    // The base version never hands out a copy, so there is nothing to take back.
    co_return;
}

// Moves the blocking work of prepareVoiceAttachmentCopiesOwned to an executor and links its
// cancellation to the caller's. The result is either a full list of copies, in the order given, or
// an exception.
Task<std::vector<KORVELAcceptedAttachment>> Service::prepareVoiceAttachmentCopies(
    std::vector<KORVELAcceptedAttachment> attachments, UUID from, UUID to, std::optional<std::filesystem::path> applicationSupportOverride) {
    // The inputs travel behind one pointer: the worker's closure stays a plain copyable value.
    struct Inputs {
        std::vector<KORVELAcceptedAttachment> attachments;
        UUID from;
        UUID to;
        std::optional<fs::path> root;
        // Shared ownership keeps the hooks alive for as long as the worker runs, whatever happens
        // to the service meanwhile.
        std::shared_ptr<const VoiceAttachmentCopyHooks> hooks;
    };
    auto inputs = std::make_shared<const Inputs>(Inputs{std::move(attachments), from, to,
                                                        applicationSupportOverride ? std::move(applicationSupportOverride) : storageRoot_,
                                                        voiceCopyHooks_});
    Executor& lane = inputs->hooks->copyExecutor != nullptr ? *inputs->hooks->copyExecutor : applicationUserInitiatedExecutor();
    // Taken before the await so that the caller's own state can be asked once more when the worker
    // has finished.
    const std::stop_token caller = co_await currentStopToken();
    // The worker answers to a stop source of its own, stopped when the caller is cancelled.
    auto stop = std::make_shared<std::stop_source>();
    // Both tasks are made before the await (GCC 12 releases a temporary closure twice there).
    Task<std::vector<KORVELAcceptedAttachment>> worker = runOn(lane, [inputs, token = stop->get_token()] {
        return prepareVoiceAttachmentCopiesOwned(inputs->attachments, inputs->from, inputs->to, inputs->root, token, *inputs->hooks);
    });
    // The handler holds its own reference to the stop source, so a late cancellation still finds
    // it alive. The request only sets a flag; the worker notices it at its next checkCancellation.
    Task<std::vector<KORVELAcceptedAttachment>> guarded = withCancellationHandler(std::move(worker), [stop] { stop->request_stop(); });
    std::vector<KORVELAcceptedAttachment> copies = co_await std::move(guarded);
    // The worker's last cancellation check comes before it returns, so a stop between that check
    // and this line goes unseen there. With three finished copies, all three are removed here
    // before the error is thrown.
    if (caller.stop_requested()) {
        // Finished just as the caller gave up: nobody will use these copies.
        Task<void> removal = removePreparedVoiceAttachments(std::move(copies), inputs->to, inputs->root);
        co_await std::move(removal);
        throw CancellationError();
    }
    co_return copies;
}

// The removal loop checks no stop token, which matters because prepareVoiceAttachmentCopies calls
// this when its caller is already cancelled. A failed removal is not reported to the caller.
Task<void> Service::removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment> prepared, UUID sessionID,
                                                   std::optional<std::filesystem::path> applicationSupportOverride) {
    struct Inputs {
        std::vector<KORVELAcceptedAttachment> prepared;
        UUID sessionID;
        std::optional<fs::path> root;
    };
    auto inputs = std::make_shared<const Inputs>(
        Inputs{std::move(prepared), sessionID, applicationSupportOverride ? std::move(applicationSupportOverride) : storageRoot_});
    Executor& lane = voiceCopyHooks_->removalExecutor != nullptr ? *voiceCopyHooks_->removalExecutor : applicationUtilityExecutor();
    // The closure captures the inputs alone and not the service, so nothing in it depends on the
    // service still existing.
    Task<void> removal = runOn(lane, [inputs] {
        for (const KORVELAcceptedAttachment& copy : inputs->prepared) {
            try {
                removePreparedVoiceAttachment(copy, inputs->sessionID, inputs->root);
            } catch (...) {
                // Each removal is attempted; what stays is the audit's to report.
            }
        }
    });
    co_await std::move(removal);
}

// Copies the attachments one after another, all or nothing. For each one the order is: check
// metadata, validate the source, reserve the folder, stage the record, write and verify a
// temporary file, publish it. An exception at any step, including one thrown by a hook, removes
// every copy begun so far.
std::vector<KORVELAcceptedAttachment> Service::prepareVoiceAttachmentCopiesOwned(const std::vector<KORVELAcceptedAttachment>& attachments,
                                                                                 const UUID& from, const UUID& to,
                                                                                 const std::optional<fs::path>& applicationSupportOverride,
                                                                                 const std::stop_token& stopToken,
                                                                                 const VoiceAttachmentCopyHooks& hooks) {
    std::vector<KORVELAcceptedAttachment> prepared;
    if (attachments.empty()) {
        // A cancelled call fails even when there is nothing to copy, just as it does with a filled
        // list.
        checkCancellation(stopToken);
        return prepared;
    }
    const auto observe = [&](std::string_view step, const UUID& id) {
        if (hooks.observeStep) hooks.observeStep(step, id);
    };
    // Both sets span the whole call, so a repeated id or a repeated digest is refused even under
    // another name. With digests d1, d2, d1 the first two files are copied, the third is refused
    // and both copies are removed again.
    std::set<UUID> seenIDs;
    std::set<std::string> seenDigests;
    try {
        for (const KORVELAcceptedAttachment& attachment : attachments) {
            checkCancellation(stopToken);
            const std::string fileName = lastPathComponent(attachment.displayName);
            if (!seenIDs.insert(attachment.id).second || !seenDigests.insert(attachment.contentSHA256).second ||
                attachment.byteCount < 1 || !isLowercaseHexDigest(attachment.contentSHA256) || !isUsableFileName(fileName)) {
                refuse(invalidMetadata);
            }
            // Only the id changes. Name, size and digest stay those of the source, so the copy can
            // be checked against the same recorded values.
            KORVELAcceptedAttachment copy = attachment;
            copy.id = UUID::random();

            // Brought to standard form first because the containment checks and lexically_relative
            // below work on the text of the paths.
            const fs::path root = Containment::standardized(KORVELManagedAttachmentStorage::applicationRoot(applicationSupportOverride, true));
            const fs::path source = attachmentsFolder(root, from) / attachment.id.uuidString() / fileName;
            // Checked before anything is made in the new Session, so a bad source path leaves no
            // folder behind for this attachment.
            validateVoiceManagedPath(source, root, true);
            const fs::path targetAttachments = attachmentsFolder(root, to);
            const fs::path folder = targetAttachments / copy.id.uuidString();
            const fs::path destination = folder / fileName;
            createVoiceManagedDirectory(targetAttachments, root);
            reserveAttachmentFolder(root, targetAttachments, copy.id.uuidString());
            // Listed as soon as the folder exists and before the next step that can fail. Any
            // earlier, roll-back would act on a folder this call did not make; any later, a
            // failure in between would leave one behind.
            prepared.push_back(copy);
            observe("folder-reserved", copy.id);

            validateVoiceManagedPath(folder, root, false);
            createVoiceManagedDirectory(root / "Sessions" / to.uuidString() / "AttachmentCommitJournal", root);
            // The record is not cleared here on success. On failure, removePreparedVoiceAttachment
            // deletes it together with the folder.
            KORVELManagedAttachmentStorage::writePendingAttachmentCommit(copy, to, root);
            observe("record-staged", copy.id);

            // The temporary file lies in the same folder as its final name, so publishing is a
            // rename within one folder and no second copy. The random part keeps the name from
            // meeting another one.
            const std::string temporaryName = ".voice-" + UUID::random().uuidString() + ".tmp";
            const fs::path temporary = folder / temporaryName;
            copyVoiceFile(source, temporary, attachment, root, stopToken, hooks);
            checkCancellation(stopToken);
            KORVELManagedMediaVerifier::Hooks verification;
            verification.stopToken = stopToken;
            // copyVoiceFile hashes the bytes it read from the source, not those that reached the
            // new file, so the written file is checked here on its own before it gets its final
            // name.
            KORVELManagedMediaVerifier::verify(root, temporary.lexically_relative(root), static_cast<std::uint64_t>(attachment.byteCount),
                                               attachment.contentSHA256, verification);
            observe("temporary-written", copy.id);

            // Copying and verifying can take long, and the folders may have changed since the
            // first validation, so both paths are walked again right before publishing.
            validateVoiceManagedPath(source, root, true);
            validateVoiceManagedPath(temporary, root, true);
            if (hooks.beforePublishing) hooks.beforePublishing(destination);
            publishCopy(root, folder, temporaryName, fileName);
            observe("copy-published", copy.id);
            validateVoiceManagedPath(destination, root, true);
        }
        checkCancellation(stopToken);
    } catch (...) {
        // The list includes the copy that was in progress, because it was added right after its
        // folder was made. No stop token is passed on, so the roll-back runs to its end after a
        // cancellation too.
        for (const KORVELAcceptedAttachment& copy : prepared) {
            try {
                removePreparedVoiceAttachment(copy, to, applicationSupportOverride);
            } catch (...) {
                // The failure that caused the roll-back is the one reported.
            }
        }
        // The inner handlers are finished by now, so this rethrows the exception that started the
        // roll-back and not one raised during it.
        throw;
    }
    return prepared;
}

// Turns a containment verdict into a plain return or an exception; no verdict but contained lets
// the caller go on. leafIsFile is true for the source, the temporary and the published file, and
// false for folders.
void Service::validateVoiceManagedPath(const fs::path& path, const fs::path& root, bool leafIsFile) {
    const Containment result = Containment::check(path, root, leafIsFile);
    switch (result.verdict) {
        case Containment::Verdict::contained: return;
        case Containment::Verdict::outside: refuse(outsideStorage);
        case Containment::Verdict::unsafe: refuse(unsafePath);
        case Containment::Verdict::unreadable: throw FileError("read", result.item, result.errorNumber);
    }
}

// Makes the missing levels between root and folder one at a time and validates each, new or old,
// before going deeper. For Sessions/X/Attachments the steps are Sessions, Sessions/X and
// Sessions/X/Attachments. Calling it again for an existing folder only validates.
void Service::createVoiceManagedDirectory(const fs::path& folder, const fs::path& root) {
    const fs::path standardFolder = Containment::standardized(folder);
    const fs::path standardRoot = Containment::standardized(root);
    // Without this check the relative path could begin with "..", and the loop below would climb
    // out of the root.
    if (!Containment::isBelow(standardFolder, standardRoot)) refuse(cannotReserveStorage);
    struct stat status {};
    // lstat does not follow a link, so a root that is itself a link fails the folder test below.
    if (::lstat(standardRoot.c_str(), &status) != 0) throw FileError("read", standardRoot, errno);
    if (!S_ISDIR(status.st_mode)) refuse(storageUnavailable);

    fs::path current = standardRoot;
    fs::path relative;
    for (const fs::path& component : standardFolder.lexically_relative(standardRoot)) {
        if (component.empty() || component == ".") continue;
        // Kept before the component is appended, because the new folder is made from its parent.
        // For the first level it is empty, which stands for the root itself.
        const fs::path parentRelative = relative;
        current /= component;
        relative /= component;
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) throw FileError("read", current, errno);
            // Made inside its parent as reached beneath the root, so a link swapped in since the
            // parent was validated cannot move the new folder elsewhere.
            const FileDescriptor rootFolder = openRoot(standardRoot);
            if (!rootFolder.valid()) throw FileError("created", current, errno);
            // An empty relative path has no entry to open, so the root's descriptor is duplicated.
            // The duplicate also gives parent a descriptor of its own, so that the two owners
            // never close the same one.
            const int opened = parentRelative.empty()
                                   ? ::dup(rootFolder.get())
                                   : openBeneath(rootFolder.get(), parentRelative, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (opened < 0) throw FileError("created", current, parentRelative.empty() ? errno : -opened);
            const FileDescriptor parent(opened);
            // Another copy may have made it meanwhile; the validation below judges what is there.
            if (::mkdirat(parent.get(), component.c_str(), folderMode) != 0 && errno != EEXIST) {
                throw FileError("created", current, errno);
            }
            (void)flushFolderEntries(parent.get());
        }
        // Runs for existing levels too. Whatever another party put here under the expected name
        // must pass before the next level is made inside it.
        validateVoiceManagedPath(current, standardRoot, false);
    }
}

// Copies the source into a new file while hashing it, and accepts the result only if the source
// stayed the same file throughout. On failure the partial destination stays where it is; the
// caller's roll-back removes it with its folder.
void Service::copyVoiceFile(const fs::path& source, const fs::path& destination, const KORVELAcceptedAttachment& expected,
                            const fs::path& root, const std::stop_token& stopToken, const VoiceAttachmentCopyHooks& hooks) {
    const std::string& name = expected.displayName;
    const fs::path standardRoot = Containment::standardized(root);
    const fs::path sourcePath = Containment::standardized(source);
    const fs::path destinationPath = Containment::standardized(destination);
    const auto uncached = [&](int descriptor, bool isCopy) {
        return hooks.uncachedIO ? hooks.uncachedIO(descriptor, isCopy) : defaultUncachedIO(descriptor, isCopy);
    };

    if (hooks.beforeOpeningSource) hooks.beforeOpeningSource(sourcePath);
    // Beneath the root without following any link: one swapped in since the walk-up validation
    // makes the open fail instead of leading elsewhere.
    const FileDescriptor rootFolder = openRoot(standardRoot);
    if (!rootFolder.valid() || !Containment::isBelow(sourcePath, standardRoot)) refuse(name + cannotOpenSuffix);
    const fs::path sourceRelative = sourcePath.lexically_relative(standardRoot);
    // O_NONBLOCK keeps the open from waiting forever if a named pipe lies at this path; the
    // S_ISREG test below then turns it down. It makes no difference to reading a regular file.
    const int sourceOpened = openBeneath(rootFolder.get(), sourceRelative, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (sourceOpened < 0) refuse(name + cannotOpenSuffix);
    const FileDescriptor input(sourceOpened);

    struct stat opened {};
    // The order counts: negative sizes are ruled out before the casts, since -1 would become a
    // huge unsigned number, and uncached runs last, on a regular file of the recorded size.
    if (::fstat(input.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0 || expected.byteCount < 0 ||
        static_cast<std::uint64_t>(opened.st_size) != static_cast<std::uint64_t>(expected.byteCount) ||
        uncached(input.get(), false) != 0) {
        refuse(name + noLongerMatchesSuffix);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(opened.st_size);

    if (!Containment::isBelow(destinationPath, standardRoot)) refuse(cannotCreateCopy);
    // O_EXCL fails if anything at all already has this name, so no existing file is ever opened
    // for writing. The mode applies from the moment of creation, leaving no time in which others
    // could open the copy.
    const int created = openBeneath(rootFolder.get(), destinationPath.lexically_relative(standardRoot),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, copyMode);
    if (created < 0) refuse(cannotCreateCopy);
    const FileDescriptor output(created);
    if (uncached(output.get(), true) != 0) refuse(cannotUncacheCopy);

    // On the heap, because a megabyte is a lot to ask of a worker thread's stack.
    const auto buffer = std::make_unique<std::uint8_t[]>(copyBufferBytes);
    SHA256 hash;
    std::uint64_t total = 0;
    std::uint64_t previousOffset = 0;
    std::size_t previousCount = 0;
    for (;;) {
        checkCancellation(stopToken);
        ssize_t count;
        do {
            count = ::read(input.get(), buffer.get(), copyBufferBytes);
        } while (count < 0 && errno == EINTR);
        if (count < 0) refuse(name + incompleteReadSuffix);
        if (count == 0) break;
        const std::size_t chunk = static_cast<std::size_t>(count);
        const std::optional<std::uint64_t> next = checkedAdd(total, static_cast<std::uint64_t>(chunk));
        // Checked before the chunk is written, so the copy never grows past the recorded size. For
        // 3,000,000 bytes the totals are 1,048,576, 2,097,152 and 3,000,000; one extra byte makes
        // the third 3,000,001 and is refused. A file that shrank ends the loop early and fails
        // total == size below.
        if (!next || *next > size) refuse(name + grewSuffix);
        hash.update(buffer.get(), chunk);
        // A write may take only part of the chunk. If 600 of 1,000 bytes are taken, the next round
        // writes the other 400 from position 600; an interrupted call leaves written as it is and
        // is repeated.
        for (std::size_t written = 0; written < chunk;) {
            checkCancellation(stopToken);
            const ssize_t wrote = ::write(output.get(), buffer.get() + written, chunk - written);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) refuse(cannotFinishCopy);
            written += static_cast<std::size_t>(wrote);
        }
        dropReadPages(input.get(), total, chunk);
        dropWrittenPages(output.get(), total, chunk, previousOffset, previousCount);
        // total still holds this chunk's starting offset here, so it must be saved before the next
        // line moves it on. After the second full chunk previousOffset is 1,048,576 and total is
        // 2,097,152.
        previousOffset = total;
        previousCount = chunk;
        total = *next;
        if (hooks.afterReadingChunk) hooks.afterReadingChunk(sourcePath, total);
    }

    // One unchanged file from open to end, still at its path, with the recorded bytes, on disk.
    struct stat after {};
    struct stat atPath {};
    // The conditions stop at the first failure, so fsync, the slowest, runs only for a copy that
    // is otherwise accepted. Comparing both the open descriptor and the path with the first status
    // catches a file edited in place as well as one replaced by another.
    const bool accepted = ::fstat(input.get(), &after) == 0 && statusBeneath(rootFolder.get(), sourceRelative, atPath) &&
                          sameFile(opened, after) && sameFile(opened, atPath) && total == size &&
                          hash.finalizeHex() == expected.contentSHA256 && ::fsync(output.get()) == 0;
    if (!accepted) refuse(name + changedSuffix);
    // The loop drops a chunk when the next one is written, so the last chunk is still cached.
    // After the fsync its pages are on disk and can be dropped.
    if (previousCount > 0) {
        (void)::posix_fadvise(output.get(), static_cast<off_t>(previousOffset), static_cast<off_t>(previousCount), POSIX_FADV_DONTNEED);
    }
    checkCancellation(stopToken);
}

// Can be repeated: a folder that is already gone is no error, and the record is still cleared. The
// record goes last, so if removing the folder throws, the record remains as a trace of what was
// left.
void Service::removePreparedVoiceAttachment(const KORVELAcceptedAttachment& prepared, const UUID& sessionID,
                                            const std::optional<fs::path>& applicationSupportOverride) {
    const fs::path root = Containment::standardized(KORVELManagedAttachmentStorage::applicationRoot(applicationSupportOverride, false));
    const fs::path folder = attachmentsFolder(root, sessionID) / prepared.id.uuidString();
    struct stat status {};
    // lstat sees a link itself, even one that leads nowhere, so such an entry goes on to
    // validation instead of being taken for a missing folder.
    if (::lstat(folder.c_str(), &status) == 0) {
        validateVoiceManagedPath(folder, root, false);
        KORVELManagedAttachmentStorage::removeManagedAttachmentFolder(root, sessionID, prepared.id);
    } else if (errno != ENOENT) {
        throw FileError("read", folder, errno);
    }
    KORVELManagedAttachmentStorage::removePendingAttachmentCommit(prepared.id, sessionID, root);
}

}  // namespace korvel
