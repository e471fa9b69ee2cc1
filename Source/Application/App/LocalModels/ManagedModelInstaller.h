#pragma once

// The managed model installer: downloads the files of a curated model revision into a staging
// folder beside the installed models (".install-<id>-<revision>" in the models folder), verifies
// them and publishes the folder.
//
// The members here judge and measure staging and hash finished files. They keep no state, read
// the file system without locks and run on whatever thread or task calls them; the installer
// calls them from its own serial queue, the library from the main thread. Staging is always read
// with lstat, never through a symbolic link, hidden entries included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/FileManager.h"

namespace korvel {

class ManagedModelInstaller {
public:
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
};

}  // namespace korvel
