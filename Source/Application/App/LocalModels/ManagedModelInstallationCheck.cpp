/*
 * Decides from the installation record and the file sizes whether a folder holds a given model
 * revision. The cheap record check comes first, and the first failed test ends the check with
 * false.
 */
#include "LocalModels/ManagedModelInstallationCheck.h"

#include <sys/stat.h>

#include <exception>

#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "LocalModels/ManagedModelPaths.h"
#include "LocalModels/ManagedModelRecordFile.h"

namespace korvel {

bool isInstalled(const CuratedModel& model, const std::filesystem::path& directory) {
    if (!model.revision) return false;
    const auto text = readManagedModelRecordFile(directory / ManagedModelInstallationRecord::fileName);
    if (!text || text->empty()) return false;
    ManagedModelInstallationRecord record;
    try {
        record = decodeJSONText<ManagedModelInstallationRecord>(*text);
    } catch (const std::exception&) {
        return false;
    }
    if (record.schemaVersion != 1 || record.modelID != model.id || record.repository != model.repository ||
        record.revision != *model.revision) {
        return false;
    }
    for (const CuratedModelFile& file : model.files) {
        // A manifest path that cannot be joined under `directory` counts as not installed, so it
        // never reaches the file system call.
        const auto path = ManagedModelPaths::joined(directory, file.path);
        if (!path) return false;
        struct stat status {};
        // `lstat` does not follow a link in the last path component, so a link to a file of the
        // right size still fails the regular-file test.
        if (::lstat(path->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
        if (static_cast<std::int64_t>(status.st_size) != file.sizeBytes) return false;
    }
    return true;
}

}  // namespace korvel
