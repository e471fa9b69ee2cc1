#pragma once

#include <optional>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class WorkspaceModel;
class WorkspaceWindowState;

// The setup assistant's last step before the primary window takes over: when no unarchived
// Session matches the workspace's Session search text (none at all, or all hidden by it), a new
// Session is created as primary and becomes the primary window's selection. Returns the new
// Session's identifier; none when one was there already or creating was refused (the model tells
// why in its messages). Main thread only.
std::optional<UUID> prepareSetupHandOver(WorkspaceModel& model, WorkspaceWindowState* primaryWindowState);

}  // namespace korvel
