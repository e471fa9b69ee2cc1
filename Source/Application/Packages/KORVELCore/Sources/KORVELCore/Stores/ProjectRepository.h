#pragma once

#include <vector>

#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The Notebooks of the session store. Calls block and may throw the store's errors; an
// implementation says which threads may call it.
class ProjectRepository {
public:
    virtual ~ProjectRepository() = default;

    // Every Notebook, most recently updated first.
    virtual std::vector<KORVELProject> projects() = 0;
    // Inserts the Notebook or replaces the stored one with its `id`.
    virtual void save(const KORVELProject& project) = 0;
    // Removes the Notebook and detaches its Sessions (they keep their Folder link). Fails with
    // CoreDataSessionRepositoryError::staleSessionRevision, changing nothing, when one of those
    // Sessions changed since this repository last saw it.
    virtual void deleteProject(const UUID& id) = 0;
};

}  // namespace korvel
