/*
 * Stores, deletes and reads back the journal of one model revision, and computes the digest that
 * ties it to its catalogue entry. `save` trusts the job it is given, while `load` checks the
 * decoded job against the current catalogue model and treats a mismatch like a missing file. A
 * caller therefore gets either a job it can resume from or none, and starts afresh in the second
 * case.
 */
#include "LocalModels/ManagedModelDownloadJournal.h"

#include <exception>

#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"
#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "LocalModels/ManagedModelPaths.h"
#include "LocalModels/ManagedModelRecordFile.h"

namespace korvel::ManagedModelDownloadJournal {

std::string manifestSHA256(const CuratedModel& model) { return SHA256::hex(canonicalJSONText(toJSON(model))); }

void save(const ManagedModelDownloadJob& job, const std::filesystem::path& root) {
    const auto file = ManagedModelPaths::journalFile(job.modelID, job.revision, root);
    if (!file) {
        throw CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInstallableRecord, job.modelID);
    }
    std::string text;
    {
        // The date form applies only while this object lives, so the block ends it as soon as the
        // text is built, before any file work.
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        text = toJSON(job).dump(2);  // nlohmann keeps object keys sorted
    }
    std::filesystem::create_directories(root);
    writeFileAtomically(*file, text);
}

void remove(const CuratedModel& model, const std::filesystem::path& root, FileManager& fileManager) {
    const auto file = ManagedModelPaths::journalFile(model, root);
    if (!file) return;
    try {
        if (fileManager.itemExists(*file)) fileManager.removeItem(*file);
    } catch (...) {  // a file manager may throw anything it likes
    }
}

std::optional<ManagedModelDownloadJob> load(const CuratedModel& model, const std::filesystem::path& root) {
    if (!model.revision) return std::nullopt;
    const auto file = ManagedModelPaths::journalFile(model, root);
    if (!file) return std::nullopt;
    // The digest is computed before the file is read: a model that cannot be encoded has nothing
    // to compare a journal with, so it counts as having none.
    std::string digest;
    try {
        digest = manifestSHA256(model);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto text = readManagedModelRecordFile(*file);
    if (!text) return std::nullopt;
    ManagedModelDownloadJob job;
    try {
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        job = decodeJSONText<ManagedModelDownloadJob>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (job.schemaVersion != 1) return std::nullopt;
    if (job.modelID != model.id || job.repository != model.repository || job.revision != *model.revision) return std::nullopt;
    // The digest covers the whole catalogue record, so this also catches changes that the
    // identifier, repository and revision above do not show, such as a different file list.
    if (job.manifestSHA256 != digest) return std::nullopt;
    if (job.acknowledgementVersion.empty()) return std::nullopt;
    const std::int64_t total = LocalModelLibrary::declaredInstalledBytes(model);
    if (job.totalBytes != total) return std::nullopt;
    // Both ends are allowed: with a total of 100, retained values of 0 and 100 pass, while -1 and
    // 101 void the journal.
    if (job.retainedBytes < 0 || job.retainedBytes > total) return std::nullopt;
    if (!ManagedModelInstaller::hasSafeStaging(model, root)) return std::nullopt;
    return job;
}

}  // namespace korvel::ManagedModelDownloadJournal
