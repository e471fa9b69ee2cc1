#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELSystemSettingsSnapshot.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// A data backup after extraction and verification. The caller removes `temporaryDirectory`.
struct KORVELValidatedDataBackup {
    std::filesystem::path temporaryDirectory;
    std::filesystem::path payloadRoot;
    KORVELDataBackupManifest manifest;
};

// A System Settings backup after extraction and verification. The caller removes
// `temporaryDirectory`.
struct KORVELValidatedSystemSettingsBackup {
    std::filesystem::path temporaryDirectory;
    KORVELSystemSettingsSnapshot snapshot;
    KORVELSystemSettingsBackupManifest manifest;
};

// A model backup after extraction and verification. The caller removes `temporaryDirectory`.
struct KORVELValidatedModelBackup {
    std::filesystem::path temporaryDirectory;
    std::filesystem::path modelDirectory;
    KORVELModelBackupManifest manifest;
};

// An installed model and its managed installation directory.
using KORVELModelInstallation = std::pair<CuratedModel, std::filesystem::path>;

// The bounds of one backup or restore operation.
struct KORVELBackupLimits {
    std::uint64_t archiveBytes = 256ULL << 30;
    std::uint64_t expandedBytes = 512ULL << 30;
    std::uint64_t memberBytes = 128ULL << 30;
    std::int64_t entryCount = 100000;
    std::uint64_t directoryBytes = 32ULL << 20;
    // One settings file or the manifest of a System Settings or model backup.
    std::uint64_t jsonBytes = 32ULL << 20;
    // The manifest of a data backup, which carries whole Sessions: their transcripts and the text
    // extracted from every attachment, which the import admits up to 1 GiB per request.
    std::uint64_t dataManifestBytes = 4ULL << 30;
    std::int64_t processOutputBytes = 16LL << 20;
    double operationSeconds = 1800.0;
    std::uint64_t freeSpaceHeadroom = 1ULL << 30;
};

}  // namespace korvel
