// System Settings backups: the one settings file written into a verified archive, and read back
// with the key checks that the older schema versions need.
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELBackupPayload.h"
#include "Backup/RemovedOnExit.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

namespace {

// Writes a settings snapshot to a new archive, and reads one back after checking it. Writing puts
// the settings file and then a manifest describing it into a staging folder, and hands the payload
// to createVerifiedZip. Reading unpacks through securelyExtract and works inwards: manifest, file
// records, version-dependent keys, typed snapshot, and last the snapshot's own validate. A scope
// guard holds the folder used for writing, whereas the one used for reading passes to the caller
// on success.
constexpr std::string_view settingsRootName = "KORVEL-System-Settings-Backup";
constexpr std::string_view settingsFilePath = "Settings/settings.json";

// The keys each schema version must hold beyond those the decoder requires.
void requireKeysOfVersion(const JSON& settings, std::int64_t version) {
    // A missing key and a key of the wrong type both give false. The checks are plain function
    // pointers, so the lambdas passed in must not capture anything.
    const auto holds = [&](std::string_view key, bool (*kind)(const JSON&)) {
        if (!settings.is_object()) return false;
        const auto found = settings.find(key);
        return found != settings.end() && kind(*found);
    };
    const auto isString = [](const JSON& value) { return value.is_string(); };
    // An empty list passes, so a backup with no disabled models is valid as long as the key is
    // there.
    const auto isStringList = [](const JSON& value) {
        if (!value.is_array()) return false;
        for (const JSON& item : value) {
            if (!item.is_string()) return false;
        }
        return true;
    };
    // The thresholds add up: version 5 needs none of these keys, version 7 needs the skin and the
    // font size, and version 8 or later needs all three.
    if (version >= 6 && !holds("interfaceSkinID", isString)) {
        throw KORVELBackupError::invalidManifest("Schema 6 System Settings backups must include an interface-skin identifier.");
    }
    if (version >= 7 && !holds("fontSizeID", isString)) {
        throw KORVELBackupError::invalidManifest("Schema 7 System Settings backups must include a font-size identifier.");
    }
    if (version >= 8 && !holds("disabledModelIDs", isStringList)) {
        throw KORVELBackupError::invalidManifest("Schema 8 System Settings backups must include disabled model identifiers.");
    }
}

}  // namespace

// The try covers the whole body, so the locals, including the staging guard, are destroyed before
// the handler runs. Errors of other types than KORVELBackupError leave unchanged.
void KORVELArchiveBackupService::createSystemSettingsBackup(const KORVELSystemSettingsSnapshot& snapshot, const std::filesystem::path& at,
                                                            KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) try {
    context.send(phaseReport(operation, "Preparing System Settings backup"));
    snapshot.validate();
    // This early check spares the work when the destination is taken; createVerifiedZip still
    // moves without replacing, in case a file appears there meanwhile.
    ensureNewDestination(at);

    const std::filesystem::path staging = makeTemporaryDirectory(settingsRootName);
    const RemovedOnExit removeStaging(fileManager(), staging);
    const std::filesystem::path payloadRoot = staging / settingsRootName;
    createFolders(payloadRoot / "Settings", 0700);
    writeJSON(snapshot, payloadRoot / settingsFilePath);
    // The record must be taken after the settings file is written, since its size and hash are
    // read from disk.
    KORVELBackupFileRecord record = fileRecord(payloadRoot / settingsFilePath, payloadRoot, {}, context.stopToken);

    KORVELSystemSettingsBackupManifest manifest;
    // Version 10 promises a companion configuration, and validateSystemSettingsBackup refuses a
    // version 10 backup without one, so a snapshot lacking it is written as 9.
    manifest.schemaVersion = snapshot.companionConfiguration ? 10 : 9;
    manifest.createdAt = Date::now();
    manifest.files = {record};
    writeJSON(manifest, payloadRoot / "manifest.json");

    context.send(phaseReport(operation, "Compressing System Settings archive", at.filename().string()));
    createVerifiedZip(payloadRoot, manifest.files, at, operation, false, std::nullopt, context);
} catch (const KORVELBackupError& error) {
    throw error.forBackup();
}

KORVELValidatedSystemSettingsBackup KORVELArchiveBackupService::validateSystemSettingsBackup(
    const std::filesystem::path& at, KORVELMaintenanceOperation operation, const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
    const KORVELMaintenanceContext& context) {
    context.send(phaseReport(operation, "Inspecting archive", at.filename().string()));
    // This call stays outside the try block because securelyExtract removes its own folder when it
    // fails, and until it returns there is no path to remove.
    const std::filesystem::path staging = securelyExtract(at, operation, std::nullopt, expectedFingerprint, context);
    try {
        KORVELValidatedSystemSettingsBackup validated;
        validated.temporaryDirectory = staging;
        const std::filesystem::path payloadRoot = KORVELBackupPayload::singlePayloadRoot(staging, settingsRootName);
        validated.manifest = readJSON<KORVELSystemSettingsBackupManifest>(payloadRoot / "manifest.json", context.stopToken);
        const KORVELSystemSettingsBackupManifest& manifest = validated.manifest;
        if (!KORVELSystemSettingsBackupManifest::supportedSchemaVersions.contains(manifest.schemaVersion) ||
            manifest.kind != KORVELSystemSettingsBackupManifest::expectedKind || manifest.files.size() != 1 ||
            manifest.files.front().relativePath != settingsFilePath) {
            throw KORVELBackupError::invalidManifest("Unsupported System Settings backup schema, kind, or inventory.");
        }
        // Size and hash are proved before the settings file is parsed, so damaged content is
        // reported as an integrity failure and not as bad JSON.
        validateFileRecords(manifest.files, payloadRoot, operation, context);

        const std::filesystem::path settingsFile = payloadRoot / settingsFilePath;
        // The keys are looked up in the raw JSON, where a key that is absent can still be told
        // from one that is present.
        requireKeysOfVersion(decodeUntrustedJSON<JSON>(readBoundedJSON(settingsFile, context.stopToken)), manifest.schemaVersion);
        validated.snapshot = readJSON<KORVELSystemSettingsSnapshot>(settingsFile, context.stopToken);
        if (manifest.schemaVersion >= 10 && (!validated.snapshot.companionConfiguration || !validated.snapshot.readerVoiceProfiles)) {
            throw KORVELBackupError::invalidManifest("Schema 10 System Settings backups must include Companion configurations and Voice Profiles.");
        }
        validated.snapshot.validate();
        context.checkCancellation();
        // The staging folder is left in place here; the caller finds it in temporaryDirectory and
        // has to remove it.
        return validated;
    } catch (...) {
        try {
            fileManager().removeItem(staging);
        } catch (...) {
            // What cannot be removed now goes at the next start-up clean-up.
        }
        throw;
    }
}

}  // namespace korvel
