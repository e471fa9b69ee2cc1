#pragma once

#include <vector>

#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The Folders of the Notebooks in the session store. Calls block and may throw the store's
// errors; an implementation says which threads may call it.
class NotebookFolderRepository {
public:
    virtual ~NotebookFolderRepository() = default;

    // The Folders of one Notebook, by `sortOrder`, then by name.
    virtual std::vector<KORVELNotebookFolder> folders(const UUID& notebookID) = 0;
    // Inserts the Folder or replaces the stored one with its `id`. Checks no link: the caller
    // keeps parents inside one Notebook and free of cycles.
    virtual void save(const KORVELNotebookFolder& folder) = 0;
    // Removes the Folder and its direct child Folders (deeper ones keep a parent that no longer
    // exists) and moves the Sessions filed directly in it to the Notebook's top level. Fails with
    // CoreDataSessionRepositoryError::staleSessionRevision, changing nothing, when one of those
    // Sessions changed since this repository last saw it.
    virtual void deleteFolder(const UUID& id) = 0;
};

}  // namespace korvel
