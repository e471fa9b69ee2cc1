#pragma once

#include <string>

#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel::test {

// A Session with every field set: two turns (one with a request snapshot), a summary, an accepted
// and a rejected attachment, a provider target and a companion character.
KORVELSession richSession(std::string title, Date updatedAt);
// Only the required fields; no turns, no summary, no provider target.
KORVELSession plainSession(std::string title, Date updatedAt);

KORVELProject project(std::string name, Date updatedAt);
KORVELNotebookFolder folder(const UUID& notebookID, std::string name, std::int64_t sortOrder,
                            std::optional<UUID> parentFolderID = std::nullopt);

}  // namespace korvel::test
