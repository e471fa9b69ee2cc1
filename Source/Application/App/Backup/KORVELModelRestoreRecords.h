#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELBackupSetManifest.h"
#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

// What an opened archive holds, as a restore classifies it.
struct KORVELRestoreArchiveContents {
    enum class Kind { model, settings, other };
    Kind kind = Kind::other;
    // For a model backup: its inner manifest and its expanded size.
    std::optional<KORVELModelBackupManifest> manifest;
    std::uint64_t expandedBytes = 0;
};

// One model archive the preview found usable.
struct KORVELModelRestoreChoice {
    std::filesystem::path archive;
    CuratedModel model;
    KORVELModelBackupManifest manifest;
    std::optional<KORVELBackupSetManifest::Archive> fingerprint;
    std::uint64_t expandedBytes = 0;
    bool alreadyInstalled = false;

    friend bool operator==(const KORVELModelRestoreChoice&, const KORVELModelRestoreChoice&) = default;
};

// What a backup folder holds for a restore.
struct KORVELBackupRestoreInventory {
    std::vector<KORVELModelRestoreChoice> models;
    std::vector<std::filesystem::path> settingsArchives;
    std::map<std::filesystem::path, KORVELBackupSetManifest::Archive> settingsFingerprints;
    // "<file name>: <description>" per unusable archive.
    std::vector<std::string> issues;
    std::optional<std::uint64_t> availableBytes;

    friend bool operator==(const KORVELBackupRestoreInventory&, const KORVELBackupRestoreInventory&) = default;
};

// How a batch restore ended: models published, and chosen models found installed and verified.
struct KORVELBatchModelRestoreResult {
    std::int64_t restoredCount = 0;
    std::int64_t verifiedExistingCount = 0;
    friend bool operator==(const KORVELBatchModelRestoreResult&, const KORVELBatchModelRestoreResult&) = default;
};

}  // namespace korvel
