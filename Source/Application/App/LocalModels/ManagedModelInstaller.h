#pragma once

// The managed model installer: downloads the files of a curated model revision into a staging
// folder beside the installed models (".install-<id>-<revision>" in the models folder), verifies
// them and publishes the folder as "<id>" with one rename that never replaces anything.
//
// An installer object is serialised: `install` and `setCancellationDisposition` run on its own
// strand over the background executor it was given. `install` leaves the strand only to await
// the stage and progress callbacks on the main executor and to record the terms acknowledgement
// on the background executor. While it works it keeps the model's download journal current, so
// an interrupted installation resumes without fetching the retained bytes again.
//
// The static members judge and measure staging and hash finished files. They keep no state, read
// the file system without locks and run on whatever thread or task calls them; the installer
// calls them from its own strand, the library from the main thread. Staging is always read with
// lstat, never through a symbolic link, hidden entries included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/FileManager.h"
#include "LocalModels/LocalModelInstallStage.h"
#include "LocalModels/ModelDownloadConfiguration.h"

namespace korvel {

class ManagedModelInstaller {
public:
    // What a cancellation of the running installation means, written by the library just before
    // it cancels: throw the staged work away, or keep it for a resume by the user or when the
    // network returns.
    enum class CancellationDisposition { discard, pauseByUser, waitForNetwork };

    static constexpr std::string_view hubBaseURL = "https://huggingface.co/";

    struct Options {
        // When set, files come from "<base>/<model id>/<path>" instead of the model hub.
        std::optional<std::string> fixtureBaseURL;
        std::string hubBaseURL{ManagedModelInstaller::hubBaseURL};
        ModelDownloadConfiguration configuration;
        // The bytes free for the models folder at an existing path; none when the system gives
        // no figure. Errors are thrown. By default availableVolumeBytes.
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> availableBytes;
        // The wall clock; Date::now by default.
        std::function<Date()> now;
        // Called at named points of an installation, for tests: on the strand at "journal saved",
        // "<file> verified", "record written" and "published"; on the background executor at
        // "recording acknowledgement", just before the acknowledgement store is asked (the
        // strand is free meanwhile).
        std::function<void(std::string_view)> testHook;
    };

    struct InstallRequest {
        CuratedModel model;
        std::filesystem::path root;  // the models folder
        std::string acknowledgementVersion;
        std::string applicationVersion;
        std::string applicationBuild;
        ModelAcknowledgementConsent consent;
        bool automaticResumeEnabled = true;  // kept in the journal
        bool recordAcknowledgement = false;  // write a new acknowledgement record now
        // The library's number for this installation start; a disposition counts only for it.
        std::uint64_t run = 0;
        // Both run on the main executor and are awaited, so they see the installer's order.
        std::function<void(const LocalModelInstallStage&)> stage;
        std::function<void(double)> progress;
    };

    // `background` and `mainExecutor` must outlive the installer and every task it returns.
    ManagedModelInstaller(Executor& background, Executor& mainExecutor, Options options);
    ManagedModelInstaller(Executor& background, Executor& mainExecutor);
    ManagedModelInstaller(const ManagedModelInstaller&) = delete;
    ManagedModelInstaller& operator=(const ManagedModelInstaller&) = delete;

    // Installs the model: preparation (checks, acknowledgement, staging folder, journal), every
    // file transferred and verified in catalogue order, then the installation record and the
    // publication. Throws ManagedModelInstallError, CuratedModelCatalogueError (no revision),
    // ModelAcknowledgementError (consentRequired), CancellationError (a discarded cancellation),
    // ModelDownloadURLError, FileError. What each failure leaves on disk is described in the
    // comments of ManagedModelInstaller.cpp.
    Task<void> install(InstallRequest request);

    // Writes what a cancellation of installation `run` means; awaited by the library before it
    // cancels. A failure of another run ignores it (and treats its cancellation as discard).
    Task<void> setCancellationDisposition(CancellationDisposition disposition, std::uint64_t run);

    // Removes the model's installation under `root` (the core's removeManagedInstallation with
    // `fileManager`) on the installer's strand, so that it never overlaps an installation step.
    // Returns the bytes freed; its errors pass unchanged.
    Task<std::int64_t> removeInstallation(CuratedModel model, std::filesystem::path root, FileManager& fileManager);

    // discardStaging on the installer's strand, so that it never overlaps an installation step.
    // Its errors pass unchanged.
    Task<void> removeStaging(CuratedModel model, std::filesystem::path root, bool requireJournalRemoval, FileManager& fileManager);

    // The URL a model file is fetched from; throws ManagedModelInstallError invalidResponse when
    // no valid URL results.
    std::string downloadURL(const CuratedModelFile& file, const CuratedModel& model, const std::string& revision) const;

    // The path of a catalogue file percent-encoded for a URL path: unreserved characters,
    // sub-delimiters, ":", "@" and "/" stay, every other byte becomes "%XX".
    static std::string percentEncodedPath(std::string_view path);

    // Hashing gives way to other work of its executor after this many 1 MiB chunks.
    static constexpr std::size_t hashChunksBetweenYields = 16;

    // Whether staging can be resumed from: the model has a revision, the staging folder exists as
    // a real folder (not a link), and it holds nothing but manifest files of at most their
    // declared size and the folders leading to them. An empty folder is safe. False as well for
    // a manifest that lists a path twice or holds an unsafe path. Never fails.
    static bool hasSafeStaging(const CuratedModel& model, const std::filesystem::path& root);

    // The share of the declared bytes that staging holds, at most 0.999 so that staging never
    // shows as complete. None without a revision or files, when nothing is staged, when the total
    // is 0, or when any staged manifest file is empty, larger than declared, a link or not a
    // regular file. Never fails.
    static std::optional<double> resumableProgress(const CuratedModel& model, const std::filesystem::path& root);

    // The staged bytes a journal may count: the sizes of the manifest files that are regular
    // files of 1 byte up to their declared size; any other file counts 0. 0 without a revision.
    // Never fails.
    static std::int64_t resumableRetainedBytes(const CuratedModel& model, const std::filesystem::path& root);

    // Removes staging and the journal through `fileManager`. Without a revision (or with an
    // identifier or revision that is not one path component) throws CuratedModelCatalogueError
    // invalidInstallableRecord. A failed removal of staging is thrown before anything else.
    // With `requireJournalRemoval`, a failed removal of the journal is thrown too, and FileError
    // (EEXIST) is thrown when staging or the journal is still there afterwards; without it the
    // journal's removal is attempted and its errors ignored.
    static void discardStaging(const CuratedModel& model, const std::filesystem::path& root, bool requireJournalRemoval,
                               FileManager& fileManager = FileManager::defaultManager());

    // The SHA-256 (64 lower-case hex digits) of the file at `relativePath` beneath the staging
    // folder `trustedRoot`, read in uncached 1 MiB chunks through KORVELBoundedFileHashSession.
    // Checks the task's stop token first and before every chunk (CancellationError), and gives
    // way to other jobs of its executor after every 16 chunks. Throws the hash session's
    // KORVELBoundedFileHashError unchanged (fileChanged when the file was replaced or grew).
    static Task<std::string> hashExistingFile(std::filesystem::path trustedRoot, std::filesystem::path relativePath);

private:
    struct Disposition {
        CancellationDisposition value = CancellationDisposition::discard;
        std::uint64_t run = 0;
    };

    Task<void> installOnStrand(InstallRequest request);
    // Transfers and verifies one file into staging; returns its declared size.
    Task<std::int64_t> transfer(const CuratedModelFile& file, std::string url, std::filesystem::path staging,
                                std::int64_t completedBytes, double totalBytes, const InstallRequest& request);
    Task<void> reportStage(const InstallRequest& request, LocalModelInstallStage stage);
    Task<void> reportProgress(const InstallRequest& request, double fraction);
    Date now() const;
    void hook(std::string_view point) const;

    Executor& background_;
    Executor& main_;
    Options options_;
    Strand strand_;
    std::optional<Disposition> disposition_;  // touched only on the strand
};

}  // namespace korvel
