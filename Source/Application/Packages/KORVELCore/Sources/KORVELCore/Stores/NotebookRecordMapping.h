#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Stores/StoredRecord.h"

namespace korvel {

// How Notebooks (`ProjectRecord`) and Folders (`NotebookFolderRecord`) are kept as rows, and the
// two ways of reading them back: leniently for listing (never fails; a missing or wrongly typed
// field takes a default, a missing `id` a new random one on every read) and strictly for data
// snapshots (a missing required field throws CoreDataSessionRepositoryError::invalidRestoreSnapshot).
// Stateless; safe on any thread.
struct NotebookRecordMapping {
    static constexpr std::string_view projectEntityName = "ProjectRecord";
    static constexpr std::string_view folderEntityName = "NotebookFolderRecord";
    static constexpr std::string_view recoveredProjectName = "Recovered Project";
    static constexpr std::string_view defaultFolderName = "Folder";

    static KORVELProject listedProject(const StoredRecord& record);
    // `notebookID` stands in for a missing or unreadable `notebookID`.
    static KORVELNotebookFolder listedFolder(const StoredRecord& record, const UUID& notebookID);

    // Requires `id`, `name`, `createdAt` and `updatedAt`.
    static KORVELProject project(const StoredRecord& record);
    // Requires `id`, `notebookID`, `name`, `createdAt` and `updatedAt`; `parentFolderID` reads as
    // absent and `sortOrder` as 0 when missing or of another type.
    static KORVELNotebookFolder folder(const StoredRecord& record);

    // Every attribute, a missing parent as NULL.
    static std::vector<std::pair<std::string, StoredValue>> values(const KORVELProject& project);
    static std::vector<std::pair<std::string, StoredValue>> values(const KORVELNotebookFolder& folder);
};

}  // namespace korvel
