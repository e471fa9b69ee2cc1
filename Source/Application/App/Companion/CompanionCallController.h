#pragma once

#include <optional>
#include <string>

#include "Application/Workspace/WorkspaceTask.h"

namespace korvel {

// The controller of the companion's voice call: the task that watches a running call, the reason
// the call ended, and the preparation of the call's attachments. This is the part the workspace
// model uses; the call controller itself adds its operations here.
//
// Main thread only.
class CompanionCallController {
public:
    virtual ~CompanionCallController() = default;

    // The task that watches the running call, if any.
    virtual std::optional<WorkspaceTask> monitor() const = 0;
    virtual void setMonitor(std::optional<WorkspaceTask> monitor) = 0;
    // Why the last call ended, shown to the user; observable.
    virtual std::optional<std::string> endReason() const = 0;
    virtual void setEndReason(std::optional<std::string> reason) = 0;
    // Cancels the preparation of the call's attachments, if one runs.
    virtual void cancelAttachmentPreparation() = 0;
};

}  // namespace korvel
