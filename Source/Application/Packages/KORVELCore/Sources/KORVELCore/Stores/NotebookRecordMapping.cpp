/*
 * Translates Notebooks and Folders to and from rows of named values. The listing readers replace
 * each absent field with a default, while the strict readers pass mandatory fields through
 * `required`, which throws at the first one absent. The `values` functions produce the column
 * names that both kinds of reader look up, so a renamed column has to change in all three places.
 */
#include "KORVELCore/Stores/NotebookRecordMapping.h"

#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"

namespace korvel {

namespace {

// An id made here matches no stored row, so it cannot be used to find the record again.
UUID idOrRandom(const StoredRecord& record) {
    const auto id = record.uuid("id");
    return id ? *id : UUID::random();
}

// Turns an absent field into the error that rejects the snapshot; a present value is returned as a
// copy.
template <class Value>
Value required(const std::optional<Value>& value) {
    if (!value) throw CoreDataSessionRepositoryError::invalidRestoreSnapshot();
    return *value;
}

}  // namespace

KORVELProject NotebookRecordMapping::listedProject(const StoredRecord& record) {
    KORVELProject project;
    project.id = idOrRandom(record);
    project.name = record.string("name").value_or(std::string(recoveredProjectName));
    project.createdAt = record.date("createdAt").value_or(SessionRecordMapping::distantPast);
    project.updatedAt = record.date("updatedAt").value_or(SessionRecordMapping::distantPast);
    return project;
}

KORVELNotebookFolder NotebookRecordMapping::listedFolder(const StoredRecord& record, const UUID& notebookID) {
    KORVELNotebookFolder folder;
    folder.id = idOrRandom(record);
    folder.notebookID = record.uuid("notebookID").value_or(notebookID);
    // Stays optional with no default, so a Folder whose parent cannot be read is listed as having
    // none.
    folder.parentFolderID = record.uuid("parentFolderID");
    folder.name = record.string("name").value_or(std::string(defaultFolderName));
    folder.sortOrder = record.integer64("sortOrder").value_or(0);
    folder.createdAt = record.date("createdAt").value_or(SessionRecordMapping::distantPast);
    folder.updatedAt = record.date("updatedAt").value_or(SessionRecordMapping::distantPast);
    return folder;
}

KORVELProject NotebookRecordMapping::project(const StoredRecord& record) {
    KORVELProject project;
    project.id = required(record.uuid("id"));
    project.name = required(record.string("name"));
    project.createdAt = required(record.date("createdAt"));
    project.updatedAt = required(record.date("updatedAt"));
    return project;
}

KORVELNotebookFolder NotebookRecordMapping::folder(const StoredRecord& record) {
    KORVELNotebookFolder folder;
    folder.id = required(record.uuid("id"));
    folder.notebookID = required(record.uuid("notebookID"));
    // Not passed through `required`, because a Folder without a parent is valid: `values` writes
    // NULL for it.
    folder.parentFolderID = record.uuid("parentFolderID");
    folder.name = required(record.string("name"));
    folder.sortOrder = record.integer64("sortOrder").value_or(0);
    folder.createdAt = required(record.date("createdAt"));
    folder.updatedAt = required(record.date("updatedAt"));
    return folder;
}

std::vector<std::pair<std::string, StoredValue>> NotebookRecordMapping::values(const KORVELProject& project) {
    return {
        {"id", storedValue(project.id)},
        {"name", project.name},
        {"createdAt", storedValue(project.createdAt)},
        {"updatedAt", storedValue(project.updatedAt)},
    };
}

std::vector<std::pair<std::string, StoredValue>> NotebookRecordMapping::values(const KORVELNotebookFolder& folder) {
    // The parent column is listed even when empty, as a default StoredValue, so the row states the
    // absence explicitly.
    return {
        {"id", storedValue(folder.id)},
        {"notebookID", storedValue(folder.notebookID)},
        {"parentFolderID", folder.parentFolderID ? storedValue(*folder.parentFolderID) : StoredValue{}},
        {"name", folder.name},
        {"sortOrder", folder.sortOrder},
        {"createdAt", storedValue(folder.createdAt)},
        {"updatedAt", storedValue(folder.updatedAt)},
    };
}

}  // namespace korvel
