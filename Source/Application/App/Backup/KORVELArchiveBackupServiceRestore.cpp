// Recognising a restore archive and extracting it into a private staging folder.
#include <map>
#include <set>
#include <string>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELBackupPathPolicy.h"
#include "Backup/KORVELBackupSetManifest.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

namespace {

// Tells which kind of backup an archive holds, and unpacks an archive into a staging folder, both
// through a reader that withArchive hands to a lambda. Inspection reads the content of the
// manifest member alone and matches it against the archive's member list, so its result speaks for
// names and sizes, not for hashes. Extraction runs in a fixed order: inspect, compare the
// fingerprint if one is given, check space, create the folder, extract. A failure after the folder
// exists removes it and rethrows; on success the caller takes it over.
constexpr std::string_view modelRoot = "KORVEL-Model-Backup/";
constexpr std::string_view settingsRoot = "KORVEL-System-Settings-Backup/";
// 32 shifted left by 20 is 33,554,432 bytes, or 32 MiB between two progress reports.
constexpr std::uint64_t extractionReportStride = 32ULL << 20;

KORVELMaintenanceProgress extractionProgress(KORVELMaintenanceOperation operation, const std::filesystem::path& archive, std::uint64_t completed,
                                             std::uint64_t total) {
    KORVELMaintenanceProgress progress;
    progress.operation = operation;
    progress.phase = "Extracting archive";
    progress.detail = archive.filename().string();
    progress.completed = completed;
    progress.total = total;
    progress.unit = KORVELMaintenanceProgressUnit::bytes;
    return progress;
}

}  // namespace

// An archive with neither manifest gives default contents and no error, so a caller can tell an
// unrecognised archive from a recognised one that is broken, which throws.
KORVELRestoreArchiveContents KORVELArchiveBackupService::inspectRestoreArchive(const std::filesystem::path& archive) {
    return withArchive(archive, std::stop_token(), [&](KORVELBoundedBackupArchive& reader) {
        const KORVELBoundedBackupArchive::Inspection inspection = reader.inspect();
        // The values point into inspection.entries, so inspection must outlive this map and its
        // entries must not be moved or changed.
        std::map<std::string, const KORVELBoundedBackupArchive::Entry*, std::less<>> files;
        for (const auto& entry : inspection.entries) {
            if (!entry.directory) files.emplace(entry.path, &entry);
        }
        std::vector<std::string_view> candidates;
        for (const std::string_view root : {modelRoot, settingsRoot}) {
            if (files.contains(std::string(root) + "manifest.json")) candidates.push_back(root);
        }
        if (candidates.empty()) return KORVELRestoreArchiveContents{};
        const auto& manifestEntry = *files.at(std::string(candidates.front()) + "manifest.json");
        // The size is checked before streaming because the whole manifest is collected in one
        // string in memory. Finding both manifests is refused, as neither kind could be preferred.
        if (candidates.size() > 1 || manifestEntry.expandedBytes > limits().jsonBytes) {
            throw KORVELBackupError::invalidManifest("The archive has an ambiguous or oversized manifest.");
        }
        std::string text;
        reader.stream(manifestEntry, [&](std::string_view bytes) { text.append(bytes); });
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);

        if (candidates.front() == modelRoot) {
            const auto manifest = decodeUntrustedJSON<KORVELModelBackupManifest>(text);
            // The manifest does not list itself, hence the extra one: 3 records need exactly 4
            // file members.
            if (manifest.schemaVersion != 1 || manifest.kind != KORVELModelBackupManifest::expectedKind ||
                files.size() != manifest.files.size() + 1) {
                throw KORVELBackupError::invalidManifest("Unsupported model-backup schema or inventory.");
            }
            const auto differs = [] { return KORVELBackupError::invalidManifest("The ZIP member inventory differs from the model manifest."); };
            std::set<std::string> seen;
            // Together with the count above, this loop proves an exact match: the records are
            // distinct and each has its member, so no member can be left over. The Model/ prefix
            // keeps a record from naming manifest.json and so filling a place.
            for (const KORVELBackupFileRecord& record : manifest.files) {
                KORVELBackupPathPolicy::validate(record.relativePath);
                if (!record.relativePath.starts_with("Model/") || !seen.insert(record.relativePath).second) throw differs();
                const auto member = files.find(std::string(modelRoot) + record.relativePath);
                if (member == files.end() || member->second->expandedBytes != record.byteCount) throw differs();
            }
            KORVELRestoreArchiveContents contents;
            contents.kind = KORVELRestoreArchiveContents::Kind::model;
            contents.manifest = manifest;
            contents.expandedBytes = inspection.expandedBytes;
            return contents;
        }

        const auto manifest = decodeUntrustedJSON<KORVELSystemSettingsBackupManifest>(text);
        const auto settings = files.find(std::string(settingsRoot) + "Settings/settings.json");
        // The order of the conditions matters: files.size() == 1 must hold before front() is read,
        // and settings must be found before it is dereferenced.
        const bool supported = KORVELSystemSettingsBackupManifest::supportedSchemaVersions.contains(manifest.schemaVersion) &&
                               manifest.kind == KORVELSystemSettingsBackupManifest::expectedKind && manifest.files.size() == 1 &&
                               manifest.files.front().relativePath == "Settings/settings.json" && files.size() == 2 &&
                               settings != files.end() && settings->second->expandedBytes == manifest.files.front().byteCount &&
                               manifest.files.front().byteCount <= limits().jsonBytes;
        if (!supported) throw KORVELBackupError::invalidManifest("Unsupported System Settings backup schema or inventory.");
        // For settings the kind alone is set; manifest and expandedBytes keep their defaults,
        // unlike in the model branch.
        KORVELRestoreArchiveContents contents;
        contents.kind = KORVELRestoreArchiveContents::Kind::settings;
        return contents;
    });
}

std::filesystem::path KORVELArchiveBackupService::securelyExtract(const std::filesystem::path& archive, KORVELMaintenanceOperation operation,
                                                                  const std::optional<std::filesystem::path>& stagingParent,
                                                                  const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                                                  const KORVELMaintenanceContext& context) {
    return withArchive(archive, context.stopToken, [&](KORVELBoundedBackupArchive& reader) {
        const KORVELBoundedBackupArchive::Inspection inspection = reader.inspect();
        // The fingerprint is compared before any folder is made, so a wrong archive leaves nothing
        // to remove.
        if (expectedFingerprint) {
            const auto found = KORVELBackupSetManifest::fingerprint(archive, expectedFingerprint->kind, reader, inspection.entries);
            if (found != *expectedFingerprint) throw KORVELBackupError::integrityFailure(archive.filename().string());
        }
        const std::filesystem::path parent = stagingParent ? *stagingParent : temporaryRoot();
        // The temporary root itself may not exist yet; its volume is the one to measure.
        if (!stagingParent) createFolders(parent, 0700);
        // Both branches get the expanded size, not the size of the archive, because the folder
        // receives the unpacked files.
        if (operation == KORVELMaintenanceOperation::modelRestore) {
            preflightModelRestore(inspection.expandedBytes, parent);
        } else {
            requireAvailableSpace(inspection.expandedBytes, parent, false);
        }
        const std::filesystem::path staging = makeTemporaryDirectory("KORVEL-Backup-Restore", parent);
        try {
            const std::uint64_t total = inspection.expandedBytes;
            context.send(extractionProgress(operation, archive, 0, total));
            std::uint64_t reported = 0;
            reader.extract(inspection.entries, staging, [&](std::uint64_t written) {
                // If total is 80 MiB and progress arrives every 16 MiB, reports go out at 32, 64
                // and 80. The second condition sends the last one, which falls short of a full
                // stride. The subtraction is unsigned and relies on written never falling below
                // reported.
                if (written - reported >= extractionReportStride || written == total) {
                    context.send(extractionProgress(operation, archive, written, total));
                    reported = written;
                }
            });
            // A stop requested during the last write is still noticed here, inside the try block,
            // so the finished folder is removed as well.
            context.checkCancellation();
        } catch (...) {
            // The inner try keeps a failed removal from replacing the exception that is being
            // handled, which the throw below passes on.
            try {
                fileManager().removeItem(staging);
            } catch (...) {
                // A staging folder that cannot be removed now is removed at the next start-up.
            }
            throw;
        }
        return staging;
    });
}

}  // namespace korvel
