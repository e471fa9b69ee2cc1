#include "Backup/KORVELBackupService.h"

#include "Backup/KORVELBackupError.h"

namespace korvel {

namespace {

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
    if (installations.empty()) return;
    unavailable();
}
void UnavailableBackupService::createModelBackup(const CuratedModel&, const std::filesystem::path&, const std::filesystem::path&,
                                                 const KORVELMaintenanceContext&) {
    unavailable();
}

}  // namespace korvel
