/*
 * Turns media references into paths of verified files inside a session's attachment store. Rules
 * that need only the reference are applied to the whole list first; the file checks then run on a
 * small hashing pool, away from the caller's executor. Each file must lie below the store, be a
 * regular file of the declared size, be reached through no link below the store, and match its
 * SHA-256. The first failure ends the call, so the caller gets either every file or an exception.
 */
#include "KORVELRuntimeEngine/MediaReferenceResolution.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "KORVELCore/Attachments/KORVELManagedMediaVerifier.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELRuntimeEngine/EngineError.h"

namespace korvel::runtime {

namespace {

// Both limits are inclusive: audio of 30000 ms passes and 30001 ms is refused.
constexpr std::int64_t maximumAudioMilliseconds = 30000;
constexpr std::int64_t maximumVideoMilliseconds = 60000;

EngineError invalidReference() { return EngineError(EngineError::Case::invalidMediaReference); }

std::string kindWord(KORVELMediaKind kind) {
    switch (kind) {
    case KORVELMediaKind::image: return "image";
    case KORVELMediaKind::audio: return "audio";
    case KORVELMediaKind::video: return "video";
    case KORVELMediaKind::pdf: return "pdf";
    }
    // Reached only by a value outside the enumerators. Having no default case lets the compiler
    // warn when a new kind is added without a word.
    return {};
}

// The modality and duration rules, which need no file.
void checkModality(const RuntimeMediaReference& reference, const std::set<KORVELModelInputModality>& supported) {
    // Tested before the duration, so an unsupported kind is reported as such even when its
    // duration is wrong too.
    if (!supported.contains(inputModality(reference.kind))) {
        throw EngineError::unsupportedInputModality(kindWord(reference.kind));
    }
    // Audio and video must declare a duration, and a missing one is refused like one that is too
    // long. Images and PDFs are not checked for it.
    const std::optional<std::int64_t>& duration = reference.metadata.durationMilliseconds;
    if (reference.kind == KORVELMediaKind::audio && (!duration || *duration > maximumAudioMilliseconds)) throw invalidReference();
    if (reference.kind == KORVELMediaKind::video && (!duration || *duration > maximumVideoMilliseconds)) throw invalidReference();
}

// The slash makes a prefix test stop at a folder boundary: without it, "/s/Attachments" would also
// match "/s/AttachmentsOld/a.png".
std::string withTrailingSlash(std::string text) {
    if (text.empty() || text.back() != '/') text.push_back('/');
    return text;
}

// The path with every symbolic link resolved; FileError when any part cannot be read.
std::filesystem::path realPath(const std::filesystem::path& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) throw FileError("resolved", path, errno);
    return std::filesystem::path(resolved.get());
}

// The checks of one file and its content, on a hashing thread. `resolvedRoot` is the store with
// its links resolved, worked out at the first file that needs it.
class FileVerification {
public:
    // rootPrefix_ is built from root_, so root_ must stay declared before it. The root should be
    // in normal form already, because it is compared with normalised candidates.
    FileVerification(std::filesystem::path root, MediaHashAllocationCheck beforeHashAllocation,
                     MediaCancellationCheck cancellationCheck, std::stop_token stop)
        : root_(std::move(root)),
          rootPrefix_(withTrailingSlash(root_.string())),
          beforeHashAllocation_(std::move(beforeHashAllocation)),
          cancellationCheck_(std::move(cancellationCheck)),
          stop_(std::move(stop)) {}

    // The checks run from cheap to costly: cancellation, path text, file status, links, and last
    // the hash over the content.
    ResolvedMedia resolve(const RuntimeMediaReference& reference) {
        checkCancellation(stop_);
        if (cancellationCheck_) cancellationCheck_();
        // File sizes are signed 64-bit values, so a larger count could not belong to a real file.
        if (reference.byteCount > static_cast<std::uint64_t>(INT64_MAX)) throw invalidReference();

        // Normalising folds ".." away before the prefix test, so "../x" ends up outside the
        // prefix. An absolute path replaces the root when joined and fails the same test.
        const std::filesystem::path candidate = (root_ / reference.managedRelativePath).lexically_normal();
        const std::string candidateText = candidate.string();
        // Equal length means the path names the store itself, as "." would, and not a file in it.
        if (!candidateText.starts_with(rootPrefix_) || candidateText.size() == rootPrefix_.size()) throw invalidReference();

        struct stat status {};
        // lstat does not follow a link in the last component, so a linked file shows up as a link
        // and fails the regular-file test.
        if (::lstat(candidate.c_str(), &status) != 0) throw FileError("read", candidate, errno);
        if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
            static_cast<std::uint64_t>(status.st_size) != reference.byteCount) {
            throw invalidReference();
        }
        // A link anywhere below the store (a linked attachment folder, say) resolves elsewhere.
        if (!resolvedRoot_) resolvedRoot_ = realPath(root_);
        // Links above the store are allowed, links below it are not. If /data/A resolves to
        // /mnt/A, then /data/A/f/b.png must resolve to /mnt/A/f/b.png; were f a link to /tmp, the
        // real path would be /tmp/b.png and the reference is refused.
        const std::filesystem::path expected =
            (*resolvedRoot_ / candidateText.substr(rootPrefix_.size())).lexically_normal();
        if (realPath(candidate) != expected) throw invalidReference();

        verifyContent(reference);
        // The caller gets the normalised path under the given root, not the one with links
        // resolved.
        return ResolvedMedia{reference, candidate};
    }

private:
    void verifyContent(const RuntimeMediaReference& reference) const {
        KORVELManagedMediaVerifier::Hooks hooks;
        hooks.beforeAllocation = beforeHashAllocation_;
        // Installed only when the caller supplied a check, so the verifier is never handed a hook
        // that calls an empty one. Capturing this is fine, as hooks lives no longer than this
        // call.
        if (cancellationCheck_) {
            hooks.checkBetweenChunks = [this](std::uint64_t) { cancellationCheck_(); };
        }
        hooks.stopToken = stop_;
        try {
            KORVELManagedMediaVerifier::verify(root_, reference.managedRelativePath, reference.byteCount, reference.sha256,
                                               hooks);
        } catch (const KORVELManagedMediaVerificationError& error) {
            if (error.kind() == KORVELManagedMediaVerificationError::Case::invalidReference) throw invalidReference();
            throw EngineError(EngineError::Case::mediaIntegrityMismatch);
        } catch (const KORVELBoundedFileHashError& error) {
            // A file that changes while it is hashed counts as a mismatch too; other hashing
            // errors pass through unchanged.
            if (error.kind() == KORVELBoundedFileHashError::Case::fileChanged) {
                throw EngineError(EngineError::Case::mediaIntegrityMismatch);
            }
            throw;
        }
    }

    std::filesystem::path root_;
    std::string rootPrefix_;
    MediaHashAllocationCheck beforeHashAllocation_;
    MediaCancellationCheck cancellationCheck_;
    std::stop_token stop_;
    std::optional<std::filesystem::path> resolvedRoot_;
};

}  // namespace

std::filesystem::path attachmentStore(const UUID& sessionID) {
    // The empty last component gives the path a trailing slash.
    return (KORVELStoragePaths::root() / "Sessions" / sessionID.uuidString() / "Attachments" / "").lexically_normal();
}

Task<std::vector<ResolvedMedia>> resolveMediaReferences(std::vector<RuntimeMediaReference> references, UUID sessionID,
                                                        std::set<KORVELModelInputModality> supportedModalities,
                                                        std::optional<std::filesystem::path> attachmentRootOverride,
                                                        MediaHashAllocationCheck beforeHashAllocation,
                                                        MediaCancellationCheck cancellationCheck) {
    // A separate pass over the whole list, so a malformed reference at the end is reported before
    // an unsupported kind at the start.
    for (const RuntimeMediaReference& reference : references) {
        if (!reference.validate()) throw invalidReference();
    }
    for (const RuntimeMediaReference& reference : references) checkModality(reference, supportedModalities);

    std::filesystem::path root = attachmentRootOverride ? *attachmentRootOverride : attachmentStore(sessionID);
    // Nothing to verify, so the hashing pool is left alone.
    if (references.empty()) co_return std::vector<ResolvedMedia>{};

    // Fetched here because the lambda below is no coroutine and cannot ask for the token itself.
    const std::stop_token stop = co_await currentStopToken();
    // The file work is a named task, never a temporary inside the co_await: g++ 12 can destroy
    // such temporaries twice.
    Task<std::vector<ResolvedMedia>> work =
        runOn(mediaHashingExecutor(), [references = std::move(references),
                                       verification = FileVerification(std::move(root), std::move(beforeHashAllocation),
                                                                       std::move(cancellationCheck), stop)]() mutable {
            // Results keep the order of the references. One verification object serves them all,
            // so the store's links are resolved once.
            std::vector<ResolvedMedia> resolved;
            resolved.reserve(references.size());
            for (const RuntimeMediaReference& reference : references) resolved.push_back(verification.resolve(reference));
            return resolved;
        });
    co_return co_await std::move(work);
}

bool containsPDF(const std::vector<RuntimeMediaReference>& references) {
    return std::ranges::any_of(references, [](const RuntimeMediaReference& item) { return item.kind == KORVELMediaKind::pdf; });
}

Executor& mediaHashingExecutor() {
    // Never destroyed: hashing may still run while the process exits.
    static ThreadPool* const pool = new ThreadPool(2);
    return *pool;
}

}  // namespace korvel::runtime
