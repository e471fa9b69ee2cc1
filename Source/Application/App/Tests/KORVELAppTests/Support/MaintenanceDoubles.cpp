/*
 * Stands in for backup, restore and attachment services, using plain JSON files as archives while
 * still doing real file copies, hashes and journals. The service methods share one engine, whose
 * `reach()` logs named points and runs a test hook there, so a test can fail, cancel or alter
 * files at a known step. Data and model archives keep their payload as a map from relative path to
 * bytes, which the restore side writes out again. The recoverable restore goes through
 * `prepare()`, `installFiles()` and `markCommitted()`, or back through `rollbackFiles()` and
 * `completeRollback()`, with a journal on disk recording the phase.
 */
#include "Support/MaintenanceDoubles.h"

#include <algorithm>
#include <set>

#include "Backup/KORVELBackupSetManifestFile.h"
#include "Backup/KORVELRestoreRecoveryError.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

// `leftoverExtractions()` recognises folders by this prefix, so the names made by
// `makeExtractionFolder()` and `securelyExtract()` must keep starting with it.
constexpr std::string_view extractionPrefix = "KORVEL-Backup-Restore-";

KORVELBackupFileRecord recordOf(const fs::path& file, const std::string& relativePath) {
    const std::string bytes = readFile(file);
    return {relativePath, bytes.size(), SHA256::hex(bytes)};
}

// Answers false for a missing file instead of throwing. `symlink_status` does not follow links, so
// a symbolic link fails even when its target has the right bytes.
bool matches(const fs::path& file, const KORVELBackupFileRecord& record) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
    const std::string bytes = readFile(file);
    return bytes.size() == record.byteCount && SHA256::hex(bytes) == record.sha256;
}

KORVELMaintenanceProgress progressOf(KORVELMaintenanceOperation operation, std::string phase, std::optional<std::string> detail = {}) {
    KORVELMaintenanceProgress progress;
    progress.operation = operation;
    progress.phase = std::move(phase);
    progress.detail = std::move(detail);
    return progress;
}

// Copies `from` next to `to` and renames it into place, so `to` is never half written.
void installCopy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    // The temporary file sits in the destination's own folder, so the rename stays within one
    // directory: "a.png" is first written as ".installing-a.png". Overwriting allows for a copy
    // left there by an interrupted attempt.
    const fs::path temporary = to.parent_path() / (".installing-" + to.filename().string());
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, to);
}

void writeJournal(const fs::path& directory, const KORVELRecoverableDataRestore::Journal& journal) {
    writeFileAtomically(directory / KORVELRecoverableDataRestore::journalFilename, toJSON(journal).dump());
}

}  // namespace

// The point is logged before the hook runs, so it appears in the log even when the hook throws.
// The lock is released first, which lets a hook call `callLog()` or reach another point without
// deadlock. What the hook throws passes on to the service method that reached the point.
void FakeBackupEngine::reach(const std::string& point) {
    {
        std::lock_guard lock(mutex);
        calls.push_back(point);
    }
    if (hook) hook(point);
}

std::vector<std::string> FakeBackupEngine::callLog() {
    std::lock_guard lock(mutex);
    return calls;
}

KORVELBackupServiceFactory fakeBackupFactory(std::shared_ptr<FakeBackupEngine> engine) {
    // Each call makes a new service, but all of them share the one engine, so the log, hook and
    // settings carry over between services.
    return [engine]() -> std::unique_ptr<KORVELBackupService> { return std::make_unique<FakeBackupService>(engine); };
}

std::vector<fs::path> FakeBackupEngine::leftoverExtractions() const {
    std::vector<fs::path> found;
    std::error_code error;
    // Looks only at direct children of the temporary root; a folder extracted under another
    // staging parent is not found. A root that cannot be opened gives an empty list.
    for (const auto& entry : fs::directory_iterator(temporaryRoot, error)) {
        if (entry.path().filename().string().starts_with(extractionPrefix)) found.push_back(entry.path());
    }
    return found;
}

fs::path FakeBackupService::makeExtractionFolder() const {
    const fs::path folder = engine_->temporaryRoot / (std::string(extractionPrefix) + UUID::random().uuidString());
    fs::create_directories(folder);
    return folder;
}

void FakeBackupService::createDataBackup(const fs::path& at, const KORVELBackupSelection& selection, const std::vector<KORVELProject>& notebooks,
                                         const std::vector<KORVELNotebookFolder>& folders, const std::vector<KORVELSession>& sessions,
                                         const KORVELMaintenanceContext& context) {
    context.send(progressOf(KORVELMaintenanceOperation::dataBackup, "Preparing backup"));
    if (selection.isEmpty()) throw KORVELBackupError::invalidSelection();
    // The status is taken without following links, so even a dangling link at the destination
    // counts as existing.
    if (fs::exists(fs::symlink_status(at))) throw KORVELBackupError::destinationExists(at.string());
    context.send(progressOf(KORVELMaintenanceOperation::dataBackup, "Verifying managed attachments"));
    engine_->reach("createDataBackup");
    // Checked right after the point is reached, so a hook that requests cancellation there stops
    // the backup before anything is written.
    context.checkCancellation();
    // Returns as if the backup had succeeded, but with no archive at the destination.
    if (engine_->skipsDataArchive) return;
    KORVELDataStoreSnapshot records;
    if (selection.notebooks) {
        records.projects = notebooks;
        records.folders = folders;
    }
    for (const KORVELSession& session : sessions) {
        // An archived session is governed by `selection.archive` alone and any other by
        // `selection.history` alone. With only history selected, two current sessions and one
        // archived session give two records.
        if (session.isArchived ? selection.archive : selection.history) records.sessions.push_back(session);
    }
    context.send(progressOf(KORVELMaintenanceOperation::dataBackup, "Compressing archive"));
    writeFakeDataBackup(at, records, {});
}

// Writes no "kind" entry, unlike the settings and model archives, so `inspectRestoreArchive()`
// sets neither of those kinds for it.
void writeFakeDataBackup(const fs::path& at, const KORVELDataStoreSnapshot& records, const std::map<std::string, std::string>& files) {
    JSON payload = JSON::object();
    for (const auto& [path, bytes] : files) payload[path] = bytes;
    JSON archive = JSON::object();
    archive["records"] = toJSON(records);
    archive["files"] = payload;
    writeFile(at, archive.dump());
}

KORVELValidatedDataBackup FakeBackupService::validateDataBackup(const fs::path& at, KORVELMaintenanceOperation operation,
                                                                const KORVELMaintenanceContext& context) {
    context.send(progressOf(operation, "Inspecting archive"));
    engine_->reach("validateDataBackup");
    context.checkCancellation();
    // Parsing comes before the extraction folder is made, so an archive that is not JSON throws
    // without leaving a folder behind.
    const JSON archive = JSON::parse(readFile(at));
    KORVELValidatedDataBackup validated;
    validated.temporaryDirectory = makeExtractionFolder();
    validated.payloadRoot = validated.temporaryDirectory / "KORVEL-Data-Backup";
    fs::create_directories(validated.payloadRoot);
    KORVELDataStoreSnapshot records;
    fromJSON(archive.at("records"), records);
    validated.manifest.notebooks = records.projects;
    validated.manifest.folders = records.folders;
    validated.manifest.sessions = records.sessions;
    for (const auto& [path, bytes] : archive.at("files").items()) {
        writeFile(validated.payloadRoot / path, bytes.get<std::string>());
        // The record is computed from the file just written, so manifest and payload agree on
        // return. A test that needs a mismatch has to change the payload afterwards.
        validated.manifest.files.push_back(recordOf(validated.payloadRoot / path, path));
    }
    return validated;
}

void FakeBackupService::createSystemSettingsBackup(const KORVELSystemSettingsSnapshot& snapshot, const fs::path& at,
                                                   KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) {
    context.send(progressOf(operation, "Preparing System Settings backup"));
    if (fs::exists(fs::symlink_status(at))) throw KORVELBackupError::destinationExists(at.string());
    engine_->reach("createSystemSettingsBackup");
    context.send(progressOf(operation, "Compressing System Settings archive"));
    JSON archive = JSON::object();
    archive["kind"] = "settings";
    archive["snapshot"] = toJSON(snapshot);
    writeFile(at, archive.dump());
}

std::string FakeBackupService::readBoundedJSON(const fs::path& file, const std::stop_token&) const { return readFile(file); }

KORVELBackupSetManifest::Archive FakeBackupService::fingerprint(const fs::path& archive, KORVELBackupSetManifest::Kind kind) {
    return fingerprintOf(archive, kind);
}

void FakeBackupService::writeSetManifest(const KORVELBackupSetManifest& manifest, const fs::path& folder) {
    KORVELBackupSetManifestFile::write(manifest, folder);
    // Reached after the write, so a hook here finds the manifest already on disk.
    engine_->reach("writeSetManifest");
}

std::optional<KORVELBackupSetManifest> FakeBackupService::loadSetManifest(const fs::path& folder) {
    return KORVELBackupSetManifestFile::load(folder);
}

KORVELBackupSetManifest::Archive FakeBackupService::fingerprintOf(const fs::path& archive, KORVELBackupSetManifest::Kind kind) {
    const std::string bytes = readFile(archive);
    return {archive.filename().string(), kind, bytes.size(), SHA256::hex(bytes)};
}

KORVELValidatedSystemSettingsBackup FakeBackupService::validateSystemSettingsBackup(
    const fs::path& at, KORVELMaintenanceOperation operation, const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
    const KORVELMaintenanceContext& context) {
    context.send(progressOf(operation, "Inspecting archive"));
    // Compared before the extraction folder exists, so a mismatch leaves nothing to clean up. The
    // computed fingerprint includes the file name as well as kind, size and hash.
    if (expectedFingerprint && fingerprintOf(at, KORVELBackupSetManifest::Kind::settings) != *expectedFingerprint) {
        throw KORVELBackupError::integrityFailure(at.filename().string());
    }
    context.send(progressOf(operation, "Extracting archive", at.filename().string()));
    KORVELValidatedSystemSettingsBackup validated;
    validated.temporaryDirectory = makeExtractionFolder();
    writeFile(validated.temporaryDirectory / "settings.json", readFile(at));
    engine_->reach("validateSystemSettingsBackup");
    fromJSON(JSON::parse(readFile(at)).at("snapshot"), validated.snapshot);
    return validated;
}

void FakeBackupService::preflightModelBackups(const std::vector<KORVELModelInstallation>& installations, const fs::path& destination) {
    // With nothing to back up, neither the destination is checked nor the point logged.
    if (installations.empty()) return;
    engine_->reach("preflightModelBackups");
    std::error_code error;
    if (!fs::is_directory(destination, error)) throw KORVELBackupError::commandFailed("Choose a writable backup folder.");
}

void FakeBackupService::createModelBackup(const CuratedModel& model, const fs::path& installationDirectory, const fs::path& at,
                                          const KORVELMaintenanceContext& context) {
    context.send(progressOf(KORVELMaintenanceOperation::modelBackup, "Preparing model backup", model.displayName));
    if (fs::exists(fs::symlink_status(at))) throw KORVELBackupError::destinationExists(at.string());
    engine_->reach("createModelBackup " + model.id);
    context.checkCancellation();
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(installationDirectory, error)) {
        if (!entry.is_regular_file()) continue;
        // Paths are stored relative to the installation under a "Model/" prefix: "weights/a.bin"
        // becomes "Model/weights/a.bin". `verifyInstalledModel()` strips that prefix again, so
        // both must change together.
        files["Model/" + fs::relative(entry.path(), installationDirectory).generic_string()] = readFile(entry.path());
    }
    writeFakeModelBackup(at, fakeModelManifest(model, files), files);
}

KORVELModelBackupManifest fakeModelManifest(const CuratedModel& model, const std::map<std::string, std::string>& files) {
    KORVELModelBackupManifest manifest;
    // A fixed date keeps the manifest identical for identical input. The file records follow the
    // map's order, sorted by path.
    manifest.createdAt = Date{700000000};
    manifest.modelID = model.id;
    manifest.repository = model.repository;
    manifest.revision = model.revision.value_or("");
    for (const auto& [path, bytes] : files) manifest.files.push_back({path, bytes.size(), SHA256::hex(bytes)});
    return manifest;
}

// The manifest is written as given and is not compared with `files`, so a test can build an
// archive whose records disagree with its payload.
void writeFakeModelBackup(const fs::path& at, const KORVELModelBackupManifest& manifest, const std::map<std::string, std::string>& files) {
    JSON archive = JSON::object();
    archive["kind"] = "model";
    {
        // `manifestOf()` reads under the same date form, so the two must stay in step. The inner
        // block ends the form's scope before the payload is built.
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        archive["manifest"] = toJSON(manifest);
    }
    JSON payload = JSON::object();
    for (const auto& [path, bytes] : files) payload[path] = bytes;
    archive["files"] = payload;
    writeFile(at, archive.dump());
}

namespace {

// Text that is not JSON becomes an empty object, so callers see an archive without kind, manifest
// or files instead of an exception.
JSON parsedArchive(const fs::path& archive) {
    try {
        return JSON::parse(readFile(archive));
    } catch (const JSON::exception&) {
        return JSON::object();
    }
}

KORVELModelBackupManifest manifestOf(const JSON& archive) {
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    KORVELModelBackupManifest manifest;
    fromJSON(archive.at("manifest"), manifest);
    return manifest;
}

}  // namespace

KORVELRestoreArchiveContents FakeBackupService::inspectRestoreArchive(const fs::path& archive) {
    if (!fs::is_regular_file(fs::symlink_status(archive))) throw KORVELBackupError::commandFailed("The archive is unreadable.");
    const JSON parsed = parsedArchive(archive);
    KORVELRestoreArchiveContents contents;
    const std::string kind = parsed.is_object() && parsed.contains("kind") ? parsed.at("kind").get<std::string>() : "";
    if (kind == "settings") contents.kind = KORVELRestoreArchiveContents::Kind::settings;
    if (kind == "model") {
        contents.kind = KORVELRestoreArchiveContents::Kind::model;
        contents.manifest = manifestOf(parsed);
        // The size comes from the manifest's records, not from the payload: records of 100 and 250
        // bytes add 350. `securelyExtract()` counts the payload itself.
        for (const auto& record : contents.manifest->files) contents.expandedBytes += record.byteCount;
    }
    return contents;
}

// A path may occur once only, and the installation record must be among the paths, so an empty
// list is refused too. File contents are not looked at here.
void FakeBackupService::validateModelPayloadRecords(const std::vector<KORVELBackupFileRecord>& records, const CuratedModel&) {
    std::set<std::string> seen;
    for (const auto& record : records) {
        if (!seen.insert(record.relativePath).second) throw KORVELBackupError::invalidManifest("Duplicate model file record.");
    }
    if (!seen.contains("Model/KORVELInstallation.json")) throw KORVELBackupError::invalidManifest("The managed model installation record is missing.");
}

void FakeBackupService::verifyInstalledModel(const fs::path& directory, const KORVELModelBackupManifest& manifest, const CuratedModel& model,
                                             const KORVELMaintenanceContext& context) {
    validateModelPayloadRecords(manifest.files, model);
    engine_->reach("verifyInstalledModel " + model.id);
    context.send(progressOf(KORVELMaintenanceOperation::modelRestore, "Verifying files"));
    for (const auto& record : manifest.files) {
        context.checkCancellation();
        // Drops the six characters of "Model/" because the installed folder has no such level:
        // "Model/weights/a.bin" is checked at "weights/a.bin". The prefix itself is not tested, so
        // the manifest's paths must carry it.
        if (!matches(directory / record.relativePath.substr(std::string("Model/").size()), record)) {
            throw KORVELBackupError::integrityFailure(record.relativePath);
        }
    }
}

fs::path FakeBackupService::securelyExtract(const fs::path& archive, KORVELMaintenanceOperation operation, const std::optional<fs::path>& stagingParent,
                                            const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                            const KORVELMaintenanceContext& context) {
    if (expectedFingerprint && fingerprint(archive, expectedFingerprint->kind) != *expectedFingerprint) {
        throw KORVELBackupError::integrityFailure(archive.filename().string());
    }
    const fs::path parent = stagingParent.value_or(engine_->temporaryRoot);
    const JSON parsed = parsedArchive(archive);
    const JSON payload = parsed.value("files", JSON::object());
    std::uint64_t expanded = 0;
    for (const auto& [path, bytes] : payload.items()) expanded += bytes.get<std::string>().size();
    // Space is checked before the folder is created, so a refusal leaves nothing under the staging
    // parent. Other operations skip this check.
    if (operation == KORVELMaintenanceOperation::modelRestore) preflightModelRestore(expanded, parent);
    const fs::path folder = parent / ("KORVEL-Backup-Restore-" + UUID::random().uuidString());
    // Creates one level only, so the staging parent must already exist.
    fs::create_directory(folder);
    KORVELMaintenanceProgress extracting = progressOf(operation, "Extracting archive", archive.filename().string());
    extracting.total = expanded;
    extracting.unit = KORVELMaintenanceProgressUnit::bytes;
    context.send(extracting);
    // At this point the folder exists but is still empty; a hook that throws or cancels here shows
    // how the caller deals with a partial extraction.
    engine_->reach("securelyExtract " + archive.filename().string());
    context.checkCancellation();
    const fs::path root = folder / "KORVEL-Model-Backup";
    // The stored JSON is written out without decoding it, so its dates keep the form they have in
    // the archive. The method returns the outer folder, and callers find this file under
    // "KORVEL-Model-Backup".
    if (parsed.contains("manifest")) writeFile(root / "manifest.json", parsed.at("manifest").dump(2));
    for (const auto& [path, bytes] : payload.items()) writeFile(root / path, bytes.get<std::string>());
    return folder;
}

void FakeBackupService::validateFileRecords(const std::vector<KORVELBackupFileRecord>& records, const fs::path& root, KORVELMaintenanceOperation,
                                            const KORVELMaintenanceContext& context) {
    for (const auto& record : records) {
        context.checkCancellation();
        if (!matches(root / record.relativePath, record)) throw KORVELBackupError::integrityFailure(record.relativePath);
    }
}

void FakeBackupService::preflightModelRestore(std::uint64_t expandedBytes, const fs::path& at) {
    if (expandedBytes == 0) return;
    engine_->reach("preflightModelRestore");
    const std::uint64_t available = modelRestoreAvailableBytes(at);
    // Asks for 1 GiB beyond the payload: 1000 expanded bytes need 1073742824. Exactly that much is
    // enough, since only a smaller amount is refused.
    const std::uint64_t needed = expandedBytes + (1ULL << 30);
    if (available < needed) throw KORVELBackupError::insufficientModelRestoreSpace(needed, available);
}

std::uint64_t FakeBackupService::modelRestoreAvailableBytes(const fs::path&) {
    // An engine without a set figure stands for a volume whose free space cannot be determined,
    // which throws instead of counting as zero.
    if (!engine_->availableBytes) throw KORVELBackupError::insufficientSpace();
    return *engine_->availableBytes;
}

// Stages a restore without touching the live files. Each payload file is verified and copied to
// "New", and a live file at the same path is copied to "Original". For "Files/a.png" that gives
// "New/Files/a.png" and, if one exists, "Original/Files/a.png".
KORVELRecoverableDataRestore::Prepared FileDataRestore::prepare(const KORVELValidatedDataBackup& validated, const KORVELDataStoreSnapshot& original,
                                                                const fs::path& root, const KORVELMaintenanceContext& context) {
    Prepared prepared;
    prepared.root = root;
    prepared.journal.id = UUID::random();
    prepared.directory = root / std::string(transactionsFolder) / prepared.journal.id.uuidString();
    fs::create_directories(prepared.directory);
    try {
        const auto& files = validated.manifest.files;
        std::uint64_t staged = 0;
        for (const KORVELBackupFileRecord& record : files) {
            context.checkCancellation();
            const fs::path source = validated.payloadRoot / record.relativePath;
            if (!matches(source, record)) throw KORVELBackupError::integrityFailure(record.relativePath);
            const fs::path copy = prepared.directory / "New" / record.relativePath;
            fs::create_directories(copy.parent_path());
            fs::copy_file(source, copy);
            FileChange change{record.relativePath, record, std::nullopt};
            const fs::path destination = root / record.relativePath;
            if (fs::exists(fs::symlink_status(destination))) {
                // `original` stays empty when nothing is at the destination. Later steps rely on
                // this: installing then expects an absent file, and rollback deletes the new one
                // instead of restoring.
                change.original = recordOf(destination, record.relativePath);
                const fs::path kept = prepared.directory / "Original" / record.relativePath;
                fs::create_directories(kept.parent_path());
                fs::copy_file(destination, kept);
            }
            prepared.journal.files.push_back(std::move(change));
            KORVELMaintenanceProgress progress = progressOf(KORVELMaintenanceOperation::dataRestore, "Staging and verifying attachments",
                                                            fs::path(record.relativePath).filename().string());
            progress.completed = ++staged;
            progress.total = files.size();
            progress.unit = KORVELMaintenanceProgressUnit::files;
            context.send(progress);
        }
        KORVELDataStoreSnapshot replacement{validated.manifest.sessions, validated.manifest.notebooks, validated.manifest.folders};
        // The scope is taken before `replacement` is moved from, and it also limits the original
        // records kept for undoing the restore.
        prepared.journal.scope = KORVELDataRestoreScope(replacement);
        prepared.journal.original = original.limited(prepared.journal.scope);
        prepared.journal.replacement = std::move(replacement);
        prepared.journal.phase = Phase::staged;
        // Written last, so a folder with a journal is fully staged. `pending()` skips folders that
        // have none.
        writeJournal(prepared.directory, prepared.journal);
    } catch (...) {
        // A failed cleanup is ignored so that the exception that stopped the staging is the one
        // the caller sees.
        std::error_code ignored;
        fs::remove_all(prepared.directory, ignored);
        throw;
    }
    // Outside the `try`, so a hook that throws here leaves the staged transaction on disk for
    // `pending()` to find, as an interruption would.
    reach("staged");
    return prepared;
}

KORVELRecoverableDataRestore::Prepared FileDataRestore::installFiles(const Prepared& staged, const KORVELMaintenanceContext& context) {
    Prepared prepared = staged;
    prepared.journal.phase = Phase::installing;
    // The phase reaches disk before the first live file changes, so an interruption partway leaves
    // a journal that says files may have been replaced.
    writeJournal(prepared.directory, prepared.journal);
    std::uint64_t installed = 0;
    for (const FileChange& change : prepared.journal.files) {
        context.checkCancellation();
        const fs::path destination = prepared.root / change.relativePath;
        const bool present = fs::exists(fs::symlink_status(destination));
        // A file that was recorded must still match its record, and a path that was free must
        // still be free. Otherwise someone changed it since staging and overwriting would lose
        // that change. Files installed earlier in the loop stay in place until `rollbackFiles()`
        // is called.
        if (change.original ? !matches(destination, *change.original) : present) {
            throw KORVELRestoreRecoveryError(KORVELRestoreRecoveryError::Case::sourceChanged);
        }
        reach("installing " + change.relativePath);
        installCopy(prepared.directory / "New" / change.relativePath, destination);
        KORVELMaintenanceProgress progress = progressOf(KORVELMaintenanceOperation::dataRestore, "Installing staged attachments",
                                                        fs::path(change.relativePath).filename().string());
        progress.completed = ++installed;
        progress.total = prepared.journal.files.size();
        progress.unit = KORVELMaintenanceProgressUnit::files;
        context.send(progress);
    }
    reach("installed");
    return prepared;
}

void FileDataRestore::markCommitted(const Prepared& installed) {
    reach("committing");
    Prepared prepared = installed;
    prepared.journal.phase = Phase::committed;
    // This write is the turning point. A throw at "committing" leaves the restore pending; after
    // "committed" `pending()` ignores it, so a folder that could not be deleted does no harm.
    writeJournal(prepared.directory, prepared.journal);
    reach("committed");
    std::error_code ignored;
    fs::remove_all(prepared.directory, ignored);
}

void FileDataRestore::rollbackFiles(const Prepared& prepared) {
    for (const FileChange& change : prepared.journal.files) {
        const fs::path destination = prepared.root / change.relativePath;
        const bool present = fs::exists(fs::symlink_status(destination));
        // Accepts the three states an interrupted install can leave: absent, replaced or still
        // original. Because restored files count as known, the rollback can be run again after
        // stopping halfway. Other contents are left alone and raise `sourceChanged`.
        const bool known = !present || matches(destination, change.replacement) || (change.original && matches(destination, *change.original));
        if (!known) throw KORVELRestoreRecoveryError(KORVELRestoreRecoveryError::Case::sourceChanged);
        if (change.original) {
            installCopy(prepared.directory / "Original" / change.relativePath, destination);
        } else if (present) {
            fs::remove(destination);
        }
    }
}

// Call only after `rollbackFiles()` has succeeded, because the saved originals are inside this
// folder. Unlike the cleanup after a commit, a failed removal throws, since the remaining journal
// would still count as pending.
void FileDataRestore::completeRollback(const Prepared& prepared) { fs::remove_all(prepared.directory); }

KORVELRecoverableDataRestore::Journal FileDataRestore::readJournal(const fs::path& directory) {
    Journal journal;
    fromJSON(JSON::parse(readFile(directory / journalFilename)), journal);
    return journal;
}

std::vector<KORVELRecoverableDataRestore::Prepared> FileDataRestore::pending(const fs::path& root) {
    reach("pending");
    std::vector<Prepared> found;
    std::error_code error;
    // A missing transactions folder sets `error` and yields an empty list. A journal that cannot
    // be parsed throws out of this method instead of being skipped.
    for (const auto& entry : fs::directory_iterator(root / std::string(transactionsFolder), error)) {
        if (!fs::exists(entry.path() / journalFilename)) continue;
        Prepared prepared{root, entry.path(), readJournal(entry.path())};
        if (prepared.journal.phase != Phase::committed) found.push_back(std::move(prepared));
    }
    return found;
}

void RecordingAttachmentImports::removeManagedSessionCopies(const UUID& sessionID) {
    // The failure callback runs without the lock and before recording, so a session whose removal
    // fails does not appear in `removed()`. A null exception pointer means success.
    if (failure) {
        if (auto error = failure(sessionID)) std::rethrow_exception(error);
    }
    std::lock_guard lock(mutex_);
    removed_.push_back(sessionID);
}

std::vector<UUID> RecordingAttachmentImports::removed() {
    std::lock_guard lock(mutex_);
    return removed_;
}

}  // namespace korvel::test
