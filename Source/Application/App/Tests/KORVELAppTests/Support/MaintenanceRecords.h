/*
 * Builds in-memory notebook and folder records with fresh random IDs and fixed, equal dates, so
 * two records of the same name still differ by ID.
 */
#pragma once

#include <string>

#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"

namespace korvel::test {

inline KORVELProject sampleNotebook(const std::string& name) {
    KORVELProject notebook;
    notebook.id = UUID::random();
    notebook.name = name;
    notebook.createdAt = Date{10};
    notebook.updatedAt = Date{10};
    return notebook;
}

// The link is the notebook's ID alone, copied when the folder is made.
inline KORVELNotebookFolder sampleFolder(const KORVELProject& notebook, const std::string& name) {
    KORVELNotebookFolder folder;
    folder.id = UUID::random();
    folder.notebookID = notebook.id;
    folder.name = name;
    folder.createdAt = Date{10};
    folder.updatedAt = Date{10};
    return folder;
}

}  // namespace korvel::test
