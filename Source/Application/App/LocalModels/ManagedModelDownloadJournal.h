#pragma once

// The download journal files, ".download-<model id>-<revision>.json" in the models folder, and
// the manifest digest that ties journals and queue items to one exact catalogue entry. Stateless;
// any thread. Every write replaces the whole file atomically, so a reader sees the old or the
// new content; the last complete write wins.

#include <filesystem>
#include <optional>
#include <string>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELPlatform/FileManager.h"
#include "LocalModels/ManagedModelDownloadJob.h"

namespace korvel::ManagedModelDownloadJournal {

// SHA-256, lower-case hex, of the compact canonical JSON of the whole catalogue record: any
// change of the entry (a display name included) changes it. Throws EncodingError when the record
// cannot be encoded.
std::string manifestSHA256(const CuratedModel& model);

// Writes the job, pretty-printed with sorted keys and ISO-8601 dates in whole seconds, to the
// file named from the job's own `modelID` and `revision`, creating `root` first. Throws
// CuratedModelCatalogueError invalidInstallableRecord when either is not one path component, and
// the file system's errors.
void save(const ManagedModelDownloadJob& job, const std::filesystem::path& root);

// Deletes the model's journal through `fileManager`, ignoring every failure (a missing file
// included); nothing for a model without a revision.
void remove(const CuratedModel& model, const std::filesystem::path& root, FileManager& fileManager = FileManager::defaultManager());

// The model's journal when a valid one exists: a readable record file (not a link, at most
// 1 MiB) that decodes, of schema 1, for exactly this model, repository, revision and manifest
// digest, with an acknowledgement version, the manifest's total, retained bytes within it, and
// safe staging. None otherwise; the file is never changed.
std::optional<ManagedModelDownloadJob> load(const CuratedModel& model, const std::filesystem::path& root);

}  // namespace korvel::ManagedModelDownloadJournal
