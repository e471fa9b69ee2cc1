/*
 * Finds the optional roles by casting sessions_, which is declared first and so already holds the
 * store moved from the parameter.
 */
#include "Application/Workspace/WorkspaceRepositories.h"

namespace korvel {

WorkspaceRepositories::WorkspaceRepositories(std::shared_ptr<SessionRepository> sessions, Executor& background)
    : sessions_(std::move(sessions)),
      projects_(dynamic_cast<ProjectRepository*>(sessions_.get())),
      folders_(dynamic_cast<NotebookFolderRepository*>(sessions_.get())),
      strand_(background) {}

}  // namespace korvel
