#pragma once

#include <memory>
#include <optional>

#include "Companion/CompanionCallController.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class WorkspaceModel;

// The companion's shared desktop state: the Session of a running voice call, the Session of the
// companion conversation and the call controller. One object serves the application
// (`shared()`); the workspace model reads it and ends a call through it.
//
// Main thread only.
class CompanionDesktopState {
public:
    virtual ~CompanionDesktopState() = default;

    // The application's one companion state. Until the companion window exists it is an idle
    // state: no call, no conversation, and ending a call does nothing.
    static std::shared_ptr<CompanionDesktopState> shared();

    // The Session of the running voice call.
    virtual std::optional<UUID> callSessionID() const = 0;
    // The Session of the companion conversation.
    virtual std::optional<UUID> conversationID() const = 0;
    virtual CompanionCallController& callController() = 0;
    // Ends the voice call: records its end time, saves the call and restores the message
    // presentation.
    virtual void endCall(WorkspaceModel& model) = 0;
};

}  // namespace korvel
