/*
 * Installs a catalogue model by collecting its files in a staging folder and then moving that
 * folder to its final name in one step. `install` runs on a strand that it shares with
 * `setCancellationDisposition` and the removal methods, which is why `disposition_` needs no lock.
 * After the preparation checks, each file is transferred and recorded in the journal, then the
 * installation record is written and the tree published. An exception after that preparation is
 * captured and sorted at the end of `installOnStrand`, where the journal and staging are kept or
 * discarded. Stage and progress callbacks run on the main executor.
 */
#include "LocalModels/ManagedModelInstaller.h"

#include <cerrno>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "KORVELPlatform/VolumeCapacity.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelInstallError.h"
#include "LocalModels/ManagedModelPaths.h"
#include "LocalModels/ModelTermsAcknowledgement.h"

// What an installation leaves behind when it fails:
// - during preparation (catalogue entry, sizes and paths, free space, folders, an existing
//   installation, the acknowledgement, the manifest digest, the first journal save) the error is
//   thrown unchanged and the journal and staging stay as they were (the staging folder may have
//   been created);
// - from the first file on, a cancellation follows the disposition written for this run: keep
//   everything with the journal waiting for the network or paused by the user, or discard staging
//   and journal; a size or digest mismatch discards both; a resumable network failure keeps both
//   with the journal waiting for the network; anything else keeps both with the journal needing
//   attention.

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t spaceMargin = 1073741824;  // 1 GiB kept free beside the model

// The nearest folder at or above `path` that exists; free space is read there before the
// models folder is created.
fs::path nearestExistingAncestor(fs::path path) {
    // With only /a present, /a/b/c climbs to /a/b and then returns /a. A relative path climbs
    // until it is empty, and that case falls back to the current folder.
    std::error_code error;
    while (!path.empty()) {
        if (fs::exists(path, error)) return path;
        const fs::path parent = path.parent_path();
        if (parent == path) break;
        path = parent;
    }
    return fs::current_path();
}

// Rethrowing is the way to look inside an `exception_ptr`. The project's own `Error` is asked for
// its `description()`, other standard exceptions for `what()`.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "An unknown error occurred.";
}

// Returns the captured failure as an `E`, or null when it is of another type. The result points
// into `storage`, so it is valid only as long as the caller's optional.
template <class E>
const E* errorAs(const std::exception_ptr& failure, std::optional<E>& storage) {
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        storage.emplace(error);
        return &*storage;
    } catch (...) {
    }
    return nullptr;
}

// Flushes every folder of the staging tree, deepest first, so the published tree is on disk
// before its name is.
void syncTree(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // `symlink_status` keeps the walk inside the tree: a link to a folder is not entered. The
        // recursion comes before the folder's own flush below, which gives the deepest-first
        // order.
        if (it->symlink_status(error).type() == fs::file_type::directory) syncTree(it->path());
    }
    syncFolder(folder);
}

}  // namespace

// The strand is built on the background executor, so strand work runs there one job at a time.
ManagedModelInstaller::ManagedModelInstaller(Executor& background, Executor& mainExecutor, Options options)
    : background_(background), main_(mainExecutor), options_(std::move(options)), strand_(background) {}

ManagedModelInstaller::ManagedModelInstaller(Executor& background, Executor& mainExecutor)
    : ManagedModelInstaller(background, mainExecutor, Options{}) {}

Date ManagedModelInstaller::now() const { return options_.now ? options_.now() : Date::now(); }

// The named points let a test act between two steps; a hook that throws is handled like a failure
// of the step at that point.
void ManagedModelInstaller::hook(std::string_view point) const {
    if (options_.testHook) options_.testHook(point);
}

Task<void> ManagedModelInstaller::setCancellationDisposition(CancellationDisposition disposition, std::uint64_t run) {
    // The run number is stored with the choice so that a late request meant for one installation
    // cannot decide the fate of another.
    co_await runOn(strand_, [this, disposition, run] { disposition_ = Disposition{disposition, run}; });
}

// `model` and `root` are taken by value because they must live in the coroutine while the strand
// job uses them by reference. `fileManager` is a reference, so the caller keeps it alive until the
// task ends.
Task<void> ManagedModelInstaller::removeStaging(CuratedModel model, fs::path root, bool requireJournalRemoval, FileManager& fileManager) {
    co_await runOn(strand_, [&] { discardStaging(model, root, requireJournalRemoval, fileManager); });
}

Task<std::int64_t> ManagedModelInstaller::removeInstallation(CuratedModel model, fs::path root, FileManager& fileManager) {
    co_return co_await runOn(strand_, [&] { return ManagedModelLifecycle::removeManagedInstallation(model, root, fileManager); });
}

Task<void> ManagedModelInstaller::install(InstallRequest request) { co_await installOnStrand(std::move(request)).on(strand_); }

Task<void> ManagedModelInstaller::reportStage(const InstallRequest& request, LocalModelInstallStage stage) {
    if (!request.stage) co_return;
    // The caller waits until the callback has finished on the main executor, so reports arrive in
    // order and the captured references stay valid.
    co_await runOn(main_, [&] { request.stage(stage); });
}

Task<void> ManagedModelInstaller::reportProgress(const InstallRequest& request, double fraction) {
    if (!request.progress) co_return;
    co_await runOn(main_, [&] { request.progress(fraction); });
}

Task<void> ManagedModelInstaller::installOnStrand(InstallRequest request) {
    // These references point into the by-value `request`, which lives in the coroutine frame and
    // so survives each suspension.
    const CuratedModel& model = request.model;
    const fs::path& root = request.root;

    // Preparation: nothing here touches the journal.
    if (!model.revision) throw CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInstallableRecord, model.id);
    const std::string revision = *model.revision;
    const auto staging = ManagedModelPaths::stagingDirectory(model, root);
    // The identifier becomes a folder name directly under `root` further down, so it must be a
    // single path component.
    if (!staging || !ManagedModelPaths::isSingleComponent(model.id)) {
        throw CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInstallableRecord, model.id);
    }
    std::int64_t total = 0;
    std::set<std::string> seen;
    // Sums the sizes and refuses a file below one byte, a sum that overflows, a path that does not
    // split into valid components and a path listed twice. Two entries with one path would write
    // to the same staging file.
    for (const CuratedModelFile& file : model.files) {
        if (file.sizeBytes < 1) throw ManagedModelInstallError::invalidResponse();
        const auto sum = checkedAdd(total, file.sizeBytes);
        if (!sum) throw ManagedModelInstallError::invalidResponse();
        total = *sum;
        if (!ManagedModelPaths::components(file.path) || !seen.insert(file.path).second) throw ManagedModelInstallError::invalidResponse();
    }
    const std::int64_t retained = resumableRetainedBytes(model, root);

    // The probe starts at the parent of `root`, since `root` itself may not exist yet. A `root`
    // without a parent part is probed directly.
    const fs::path spaceProbe = nearestExistingAncestor(root.parent_path().empty() ? root : root.parent_path());
    const std::optional<std::uint64_t> available =
        options_.availableBytes ? options_.availableBytes(spaceProbe) : std::optional<std::uint64_t>(availableVolumeBytes(spaceProbe));
    // Only the missing bytes count: a 5 GiB model with 2 GiB retained needs 3 GiB plus the margin,
    // so 4 GiB. The clamp to 0 comes before the unsigned cast, where a negative difference would
    // turn into a huge number.
    const auto required = checkedAdd(static_cast<std::uint64_t>(std::max<std::int64_t>(total - retained, 0)), spaceMargin);
    // An overflowing requirement counts as too little space, while an unknown amount of free space
    // lets the installation go on.
    if (!required || (available && *available < *required)) throw ManagedModelInstallError::insufficientDisk();

    createFolders(root, 0755);
    const fs::path destination = root / model.id;
    std::error_code existsError;
    // `symlink_status` looks at the name itself, so even a link that leads nowhere counts as an
    // existing destination. This early test saves a pointless download; the move at the end tests
    // again.
    if (fs::symlink_status(destination, existsError).type() != fs::file_type::not_found) {
        throw ManagedModelInstallError::destinationExists();
    }

    if (request.recordAcknowledgement) {
        const Date acknowledgedAt = now();
        // The store is written on the background executor while this coroutine waits, which keeps
        // the captured references valid. It happens before the staging folder is created and
        // before any file is requested.
        co_await runOn(background_, [&] {
            hook("recording acknowledgement");
            ModelAcknowledgementStore store(acknowledgementDataRoot(root) / "Compliance");
            (void)store.record(model, request.acknowledgementVersion, request.applicationVersion, request.applicationBuild,
                               request.consent, acknowledgedAt, UUID::random());
        });
    } else if (!request.consent.acceptedTerms || !request.consent.authorizedNetworkDownload) {
        throw ModelAcknowledgementError(ModelAcknowledgementError::Case::consentRequired);
    }

    createFolders(*staging, 0755);
    const std::string manifestDigest = ManagedModelDownloadJournal::manifestSHA256(model);
    ManagedModelDownloadJob job;
    // A loaded job keeps its `jobID`, `createdAt` and `retryCount`, so a resumed download
    // continues the same job. The fields set after this branch are renewed in both cases.
    if (auto loaded = ManagedModelDownloadJournal::load(model, root)) {
        job = std::move(*loaded);
    } else {
        job.jobID = UUID::random();
        job.modelID = model.id;
        job.repository = model.repository;
        job.revision = revision;
        job.manifestSHA256 = manifestDigest;
        job.acknowledgementVersion = request.acknowledgementVersion;
        job.totalBytes = total;
        job.retryCount = 0;
        job.createdAt = now();
    }
    job.state = ManagedModelDownloadJobState::downloading;
    job.automaticResumeEnabled = request.automaticResumeEnabled;
    job.retainedBytes = retained;
    job.lastError.reset();
    job.nextRetryAt.reset();
    job.updatedAt = now();
    ManagedModelDownloadJournal::save(job, root);
    hook("journal saved");
    co_await reportStage(request, LocalModelInstallStage::preparing());

    std::exception_ptr failure;
    // Fetched outside the `try` because the failure handling below asks it again.
    const std::stop_token stop = co_await currentStopToken();
    try {
        std::int64_t completed = 0;
        for (const CuratedModelFile& file : model.files) {
            checkCancellation(stop);
            co_await reportStage(request, LocalModelInstallStage::downloading(file.path));
            const std::string url = downloadURL(file, model, revision);
            // `completed` goes in as the bytes before this file and grows by the returned count.
            // With files of 100 and 300 bytes, the second transfer starts from 100, and the
            // progress reported after the first is 0.25.
            completed += co_await transfer(file, url, *staging, completed, static_cast<double>(total), request);
            job.retainedBytes = completed;
            job.retryCount = 0;
            job.updatedAt = now();
            // Saving after each file means that an interruption during the next one finds the
            // finished files already counted, with the retry count back at 0.
            ManagedModelDownloadJournal::save(job, root);
            hook(file.path + " verified");
            co_await reportProgress(request, total > 0 ? static_cast<double>(completed) / static_cast<double>(total) : 1.0);
        }

        // The last explicit cancellation check before publishing; a model without files reaches it
        // without passing the one in the loop.
        checkCancellation(stop);
        co_await reportStage(request, LocalModelInstallStage::registering());
        ManagedModelInstallationRecord record;
        record.modelID = model.id;
        record.repository = model.repository;
        record.revision = revision;
        record.installedAtUTC = now().iso8601();
        const fs::path recordFile = *staging / ManagedModelInstallationRecord::fileName;
        // The record goes into staging, so the move publishes files and record together and the
        // destination never appears without its record.
        writeFileAtomically(recordFile, installationRecordFileText(record));
        try {
            hook("record written");
            syncTree(*staging);
            try {
                moveWithoutReplacing(*staging, destination);
            } catch (const FileError& error) {
                // Something may have taken the destination name during the download. These two
                // error numbers then give the same error as the early check; others pass
                // unchanged.
                if (error.errorNumber() == EEXIST || error.errorNumber() == ENOTEMPTY) throw ManagedModelInstallError::destinationExists();
                throw;
            }
        } catch (...) {
            // Unpublished, the staging folder gives its record back so that it again holds only
            // manifest files: its journal stays loadable and a later attempt resumes from it.
            std::error_code ignored;
            fs::remove(recordFile, ignored);
            throw;
        }
        // The move changed an entry in `root`, so that folder is flushed too, to make the new name
        // last through a crash.
        syncFolder(root);
        hook("published");
    } catch (...) {
        // The failure is stored rather than handled here, so that the code below can test it
        // against several types and finally rethrow the original.
        failure = std::current_exception();
    }

    if (!failure) {
        // The journal goes only after the move has succeeded; until then it is what a later
        // attempt resumes from.
        ManagedModelDownloadJournal::remove(model, root);
        // Clears a choice written for this run or an older one, but keeps one for a later run:
        // when run 5 ends, a choice for run 6 stays.
        if (disposition_ && disposition_->run <= request.run) disposition_.reset();
        co_await reportProgress(request, 1.0);
        co_return;
    }

    // Failure handling: the disposition counts only when written for this run.
    CancellationDisposition disposition = CancellationDisposition::discard;
    // Without a choice for this very run, a cancellation discards. In run 7, a choice written for
    // run 6 is ignored and then cleared, while one for run 8 is ignored and kept.
    if (disposition_ && disposition_->run == request.run) disposition = disposition_->value;
    if (disposition_ && disposition_->run <= request.run) disposition_.reset();

    const auto updateJournal = [&](ManagedModelDownloadJobState state, std::optional<std::string> lastError, std::optional<Date> nextRetryAt,
                                   bool countRetry, bool turnOffAutomaticResume) {
        try {
            // Works on the journal as it is on disk and writes nothing when no valid one is there.
            // Exceptions are swallowed so that the caller still gets the reason for the failed
            // installation, not a journal error.
            auto loaded = ManagedModelDownloadJournal::load(model, root);
            if (!loaded) return;
            loaded->state = state;
            loaded->lastError = std::move(lastError);
            loaded->nextRetryAt = nextRetryAt;
            if (countRetry) loaded->retryCount += 1;
            if (turnOffAutomaticResume) loaded->automaticResumeEnabled = false;
            // Measured again from staging, because a partly transferred file can have changed the
            // amount since the last save.
            loaded->retainedBytes = resumableRetainedBytes(model, root);
            loaded->updatedAt = now();
            ManagedModelDownloadJournal::save(*loaded, root);
        } catch (...) {
        }
    };
    const auto discardAll = [&] {
        try {
            discardStaging(model, root, false);
        } catch (...) {
        }
        ManagedModelDownloadJournal::remove(model, root);
    };

    std::optional<CancellationError> cancellation;
    // A requested stop outranks the captured error: a transfer that fails with a network error
    // while being cancelled still follows the disposition, not the error rules below.
    if (stop.stop_requested() || errorAs(failure, cancellation)) {
        switch (disposition) {
        case CancellationDisposition::waitForNetwork: {
            const std::string detail = "The network connection is unavailable.";
            updateJournal(ManagedModelDownloadJobState::waitingForNetwork, detail, std::nullopt, false, false);
            // The caller sees a recoverable network failure instead of a cancellation. The retry
            // count stays as it was, as no attempt failed by itself.
            throw ManagedModelInstallError::recoverableNetwork(detail, std::nullopt);
        }
        case CancellationDisposition::pauseByUser:
            // The last argument turns automatic resuming off in the journal, so a paused job is
            // not marked for resuming by itself. The next `install` sets the flag anew from its
            // request.
            updateJournal(ManagedModelDownloadJobState::pausedByUser, std::nullopt, std::nullopt, false, true);
            throw ManagedModelInstallError::paused();
        case CancellationDisposition::discard:
            discardAll();
            throw CancellationError();
        }
    }

    std::optional<ManagedModelInstallError> installError;
    if (errorAs(failure, installError)) {
        switch (installError->kind()) {
        case ManagedModelInstallError::Case::recoverableNetwork: {
            std::optional<Date> next;
            // A requested delay of 30 seconds handled at 12:00:00 stores 12:00:30; without a delay
            // the journal holds no retry time. This is the one branch that raises `retryCount`.
            if (installError->retryAfterSeconds()) next = now().addingSeconds(*installError->retryAfterSeconds());
            updateJournal(ManagedModelDownloadJobState::waitingForNetwork, installError->text(), next, true, false);
            break;
        }
        case ManagedModelInstallError::Case::sizeMismatch:
        case ManagedModelInstallError::Case::hashMismatch:
            // Bytes that contradict the manifest are no base for a resume, so the next attempt
            // starts from nothing.
            discardAll();
            break;
        default:
            updateJournal(ManagedModelDownloadJobState::needsAttention, installError->description(), std::nullopt, false, false);
            break;
        }
        std::rethrow_exception(failure);
    }
    // Reached by errors that are neither a cancellation nor a `ManagedModelInstallError`, such as
    // a failed file write. Staging stays, and the journal keeps the error's text.
    updateJournal(ManagedModelDownloadJobState::needsAttention, describe(failure), std::nullopt, false, false);
    std::rethrow_exception(failure);
}

}  // namespace korvel
