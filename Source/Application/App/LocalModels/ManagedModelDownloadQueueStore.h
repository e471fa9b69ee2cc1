#pragma once

// The download queue file, ".download-queue.json" in the models folder: the models that wait for
// the running installation, first requested first. The library reads it once when it starts,
// keeps only the items that still hold (`restoredDownloadQueue`) and writes the whole queue after
// every change. Stateless; any thread.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "LocalModels/ManagedModelDownloadQueueItem.h"

namespace korvel::ManagedModelDownloadQueueStore {

inline constexpr std::string_view fileName = ".download-queue.json";

// Writes schema 1 with the items in order, pretty-printed with sorted keys and ISO-8601 dates,
// creating `root` first; atomic. Throws the file system's errors.
void save(const std::vector<ManagedModelDownloadQueueItem>& items, const std::filesystem::path& root);

// The stored items in file order; empty when the file is missing, a link, not a regular file,
// larger than 1 MiB, unreadable, does not decode (every key of the record and its items
// required) or is not of schema 1. Items are not judged here. Never fails. Temporary copies
// that interrupted saves left are removed first (removeStaleTemporaryFiles).
std::vector<ManagedModelDownloadQueueItem> load(const std::filesystem::path& root);

// The items that stay in the queue, in order. An item stays when it is of schema 1; is the first
// schema-1 item of its model (that item claims the model even when it fails a later test); was
// queued under the catalogue's acknowledgement version; names a catalogue model that is not
// blocked and not installed (`isInstalled`); has its repository, revision and manifest digest;
// and the model's current terms are on record (`hasAcceptedAcknowledgement`).
std::vector<ManagedModelDownloadQueueItem> restoredDownloadQueue(
    const std::vector<ManagedModelDownloadQueueItem>& items, const CuratedModelCatalogue& catalogue,
    const std::function<bool(const CuratedModel&)>& isInstalled,
    const std::function<bool(const CuratedModel&)>& hasAcceptedAcknowledgement);

}  // namespace korvel::ManagedModelDownloadQueueStore
