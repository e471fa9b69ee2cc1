/*
 * Removes an installed model's folder after proving that the folder is the one the catalogue entry
 * describes, and recognises the leftovers of interrupted removals. Removal runs in a fixed order:
 * check the path, check the installation record, add up the sizes, move the folder to a staging
 * name, then delete it. Nothing on disk changes before the move, so every refusal leaves the model
 * as it was. `isRemovalFolderName` accepts the staging names that the removal creates, so the two
 * must change together.
 */
#include "KORVELCore/Stores/ManagedModelLifecycle.h"

#include <exception>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

JSON toJSON(const ManagedModelInstallationRecord& record) {
    return JSONObjectWriter()
        .field("schemaVersion", record.schemaVersion)
        .field("modelID", record.modelID)
        .field("repository", record.repository)
        .field("revision", record.revision)
        .field("installedAtUTC", record.installedAtUTC)
        .take();
}

void fromJSON(const JSON& json, ManagedModelInstallationRecord& out) {
    const JSONObjectReader reader(json);
    // Decoded into a local record, so a failure part-way leaves `out` untouched.
    ManagedModelInstallationRecord record;
    reader.required("schemaVersion", record.schemaVersion);
    reader.required("modelID", record.modelID);
    reader.required("repository", record.repository);
    reader.required("revision", record.revision);
    reader.required("installedAtUTC", record.installedAtUTC);
    out = std::move(record);
}

std::string installationRecordFileText(const ManagedModelInstallationRecord& record) {
    return toJSON(record).dump(2);  // nlohmann keeps object keys sorted
}

std::string ManagedModelLifecycleError::description() const {
    switch (case_) {
        case Case::installationRecordMissing:
            return "KORVEL could not verify the managed installation record. No model files were removed.";
        case Case::installationRecordMismatch:
            return "The managed installation identity changed. No model files were removed.";
        case Case::unsafeManagedPath: return "KORVEL refused to remove an unsafe or redirected model path.";
    }
    // Reached only if `case_` holds no listed value. Without a default label, compilers can warn
    // when a new case is not handled above.
    return {};
}

namespace {

constexpr std::string_view removalPrefix = ".removal-";

std::filesystem::path standardised(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    // "/m/x/" keeps its final separator through lexically_normal, and its parent_path is "/m/x".
    // The root "/" has no relative part and is left alone. Without this step, equal folders could
    // compare as different below.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

std::int64_t ManagedModelLifecycle::removeManagedInstallation(const CuratedModel& model,
                                                              const std::filesystem::path& root,
                                                              FileManager& fileManager) {
    using E = ManagedModelLifecycleError;
    // The id becomes one path component, so a separator, "." or ".." would make the joined path
    // name something other than a direct child of the models root.
    if (model.id.empty() || model.id.find('/') != std::string::npos || model.id == "." || model.id == "..") {
        throw E(E::Case::unsafeManagedPath);
    }
    if (!model.revision) throw E(E::Case::unsafeManagedPath);
    const std::filesystem::path modelsRoot = standardised(root);
    const std::filesystem::path folder = standardised(modelsRoot / model.id);
    if (folder.parent_path() != modelsRoot) throw E(E::Case::unsafeManagedPath);

    const auto properties = fileManager.itemProperties(folder);
    if (!properties) throw E(E::Case::installationRecordMissing);
    if (!properties->isDirectory || properties->isSymbolicLink) throw E(E::Case::unsafeManagedPath);

    ManagedModelInstallationRecord record;
    try {
        // Any failure to read or decode the record is reported as a missing record, so the caller
        // sees one error for all of them.
        record = decodeJSONText<ManagedModelInstallationRecord>(
            fileManager.contents(folder / ManagedModelInstallationRecord::fileName));
    } catch (const std::exception&) {  // a file manager may throw anything it likes
        throw E(E::Case::installationRecordMissing);
    }
    if (record.schemaVersion != 1 || record.modelID != model.id || record.repository != model.repository ||
        record.revision != *model.revision) {
        throw E(E::Case::installationRecordMismatch);
    }
    // The total comes from the catalogue's file sizes, not from the disk. It is added up before
    // the move so that an overflow stops the removal while the folder is still in place.
    std::int64_t total = 0;
    for (const auto& file : model.files) {
        const auto sum = checkedAdd(total, file.sizeBytes);
        if (!sum) throw E(E::Case::installationRecordMismatch);
        total = *sum;
    }

    // The staging folder is a sibling of the model's folder, and the random UUID keeps it apart
    // from one left by an earlier removal of the same model. Once moved, a half-deleted model no
    // longer sits under its own id.
    const std::filesystem::path staging = modelsRoot / (std::string(removalPrefix) + model.id + "-" + UUID::random().uuidString());
    fileManager.moveItem(folder, staging);
    try {
        fileManager.removeItem(staging);
    } catch (...) {
        // The folder goes back only if its name is still free, so a new installation is not
        // overwritten. A failed move back is swallowed, because the caller should get the original
        // removal error from the rethrow below.
        if (!fileManager.itemExists(folder)) {
            try {
                fileManager.moveItem(staging, folder);
            } catch (...) {
            }
        }
        throw;
    }
    return total;
}

bool ManagedModelLifecycle::isRemovalFolderName(std::string_view name) {
    // The UUID has a fixed length, so the id is whatever lies between the prefix and "-<UUID>".
    constexpr std::size_t uuidLength = 36;
    // The 2 stands for at least one id character and the hyphen before the UUID. The shortest
    // match is 9 + 2 + 36 = 47 characters: for ".removal-a-<UUID>" the id has length 47 - 9 - 36 -
    // 1 = 1. Counting from the end lets ids contain hyphens themselves.
    if (!name.starts_with(removalPrefix) || name.size() < removalPrefix.size() + 2 + uuidLength) return false;
    const std::string_view identifier = name.substr(removalPrefix.size(), name.size() - removalPrefix.size() - uuidLength - 1);
    const std::string_view rest = name.substr(name.size() - uuidLength);
    if (name[name.size() - uuidLength - 1] != '-' || identifier == "." || identifier == "..") return false;
    const auto parsed = UUID::parse(rest);
    // Comparing with the re-rendered text accepts only the spelling that uuidString() writes,
    // which is the one used in staging names.
    return parsed && parsed->uuidString() == rest;
}

}  // namespace korvel
