#pragma once

// The installation record each installed curated model keeps in "Models/<id>/", and the one
// operation that deletes an installed model: only a real folder directly under the models root
// whose record names exactly the model being removed. Stateless; callable from any thread, but
// two removals of one model must not run at once (the caller serialises them).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/FileManager.h"

namespace korvel {

struct ManagedModelInstallationRecord {
    static constexpr std::string_view fileName = "KORVELInstallation.json";

    std::int64_t schemaVersion = 1;
    std::string modelID;
    std::string repository;
    std::string revision;
    std::string installedAtUTC;  // "2026-01-02T03:04:05Z"

    friend bool operator==(const ManagedModelInstallationRecord&, const ManagedModelInstallationRecord&) = default;
};

// Decoding requires the five keys and ignores others.
JSON toJSON(const ManagedModelInstallationRecord& record);
void fromJSON(const JSON& json, ManagedModelInstallationRecord& out);
// The file's text as the installer writes it: pretty-printed, keys sorted.
std::string installationRecordFileText(const ManagedModelInstallationRecord& record);

class ManagedModelLifecycleError final : public Error {
public:
    enum class Case { installationRecordMissing, installationRecordMismatch, unsafeManagedPath };
    explicit ManagedModelLifecycleError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;
    friend bool operator==(const ManagedModelLifecycleError& a, const ManagedModelLifecycleError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

namespace ManagedModelLifecycle {

// Checks the id, the revision, the folder (directly under `root`, a real folder, not a link) and
// its record (schema 1, same id, repository and revision), then renames the folder to
// ".removal-<id>-<UUID>" under the root and deletes that. Nothing changes before the rename.
// Returns the sum of the catalogue's file sizes. Throws ManagedModelLifecycleError, or the file
// manager's error of the rename or the deletion (after moving the folder back where possible).
std::int64_t removeManagedInstallation(const CuratedModel& model, const std::filesystem::path& root,
                                       FileManager& fileManager = FileManager::defaultManager());

// True for a name the removal gives the folder it deletes: ".removal-<id>-<UUID>" with an id
// that could name a managed folder (not empty, not "." or "..") and the UUID in its canonical
// upper-case form. A folder of that name that outlives its process was left by a killed removal.
bool isRemovalFolderName(std::string_view name);

}  // namespace ManagedModelLifecycle

}  // namespace korvel
