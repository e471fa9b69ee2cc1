/*
 * Answers the engine interface without an archive engine: a call that would have to create, open
 * or check an archive throws commandFailed and touches no file. Backup set manifests still work,
 * since they are plain JSON files handled by KORVELBackupSetManifestFile. The two preflights let
 * an empty request through, and the free-space query reports insufficientSpace.
 */
#include "Backup/KORVELBackupService.h"

#include "Backup/KORVELBackupError.h"
#include "Backup/KORVELBackupSetManifestFile.h"

namespace korvel {

namespace {

// Being noreturn, it lets the methods below that have a return type end with this call and no
// return statement.
[[noreturn]] void unavailable() { throw KORVELBackupError::commandFailed("The archive engine is unavailable in this build."); }

}  // namespace

void UnavailableBackupService::createDataBackup(const std::filesystem::path&, const KORVELBackupSelection&, const std::vector<KORVELProject>&,
                                                const std::vector<KORVELNotebookFolder>&, const std::vector<KORVELSession>&,
                                                const KORVELMaintenanceContext&) {
    unavailable();
}
KORVELValidatedDataBackup UnavailableBackupService::validateDataBackup(const std::filesystem::path&, KORVELMaintenanceOperation,
                                                                       const KORVELMaintenanceContext&) {
    unavailable();
}
void UnavailableBackupService::createSystemSettingsBackup(const KORVELSystemSettingsSnapshot&, const std::filesystem::path&,
                                                          KORVELMaintenanceOperation, const KORVELMaintenanceContext&) {
    unavailable();
}
KORVELValidatedSystemSettingsBackup UnavailableBackupService::validateSystemSettingsBackup(
    const std::filesystem::path&, KORVELMaintenanceOperation, const std::optional<KORVELBackupSetManifest::Archive>&,
    const KORVELMaintenanceContext&) {
    unavailable();
}
void UnavailableBackupService::preflightModelBackups(const std::vector<KORVELModelInstallation>& installations, const std::filesystem::path&) {
    // An operation without models must not fail here, so an empty list passes; a single
    // installation is enough to throw.
    if (installations.empty()) return;
    unavailable();
}
void UnavailableBackupService::createModelBackup(const CuratedModel&, const std::filesystem::path&, const std::filesystem::path&,
                                                 const KORVELMaintenanceContext&) {
    unavailable();
}

KORVELBackupSetManifest::Archive UnavailableBackupService::fingerprint(const std::filesystem::path&, KORVELBackupSetManifest::Kind) {
    unavailable();
}
void UnavailableBackupService::writeSetManifest(const KORVELBackupSetManifest& manifest, const std::filesystem::path& folder) {
    // Does the real work: the manifest lands in `folder`, and a FileError reaches the caller
    // unchanged.
    KORVELBackupSetManifestFile::write(manifest, folder);
}
std::optional<KORVELBackupSetManifest> UnavailableBackupService::loadSetManifest(const std::filesystem::path& folder) {
    // An empty result means that `folder` holds no set manifest; one that is there but unusable
    // throws invalidManifest instead.
    return KORVELBackupSetManifestFile::load(folder);
}

KORVELRestoreArchiveContents UnavailableBackupService::inspectRestoreArchive(const std::filesystem::path&) { unavailable(); }
void UnavailableBackupService::validateModelPayloadRecords(const std::vector<KORVELBackupFileRecord>&, const CuratedModel&) { unavailable(); }
void UnavailableBackupService::verifyInstalledModel(const std::filesystem::path&, const KORVELModelBackupManifest&, const CuratedModel&,
                                                    const KORVELMaintenanceContext&) {
    unavailable();
}
std::filesystem::path UnavailableBackupService::securelyExtract(const std::filesystem::path&, KORVELMaintenanceOperation,
                                                                const std::optional<std::filesystem::path>&,
                                                                const std::optional<KORVELBackupSetManifest::Archive>&,
                                                                const KORVELMaintenanceContext&) {
    unavailable();
}
void UnavailableBackupService::validateFileRecords(const std::vector<KORVELBackupFileRecord>&, const std::filesystem::path&,
                                                   KORVELMaintenanceOperation, const KORVELMaintenanceContext&) {
    unavailable();
}
void UnavailableBackupService::preflightModelRestore(std::uint64_t expandedBytes, const std::filesystem::path&) {
    // Zero bytes need no room, so the call succeeds; from 1 byte on it throws.
    if (expandedBytes == 0) return;
    unavailable();
}
// Uses the error that the interface names for free space that cannot be read, not commandFailed,
// so a caller can treat both cases alike.
std::uint64_t UnavailableBackupService::modelRestoreAvailableBytes(const std::filesystem::path&) { throw KORVELBackupError::insufficientSpace(); }

}  // namespace korvel
