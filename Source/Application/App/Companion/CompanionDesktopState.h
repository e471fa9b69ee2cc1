#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionCallController.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class WorkspaceModel;

// The companion's shared desktop state: the Session of a running voice call, the Session of the
// companion conversation, the call controller, the Reader's companion sources and the companion
// settings. One object serves the application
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

    // The Session whose turns the Reader follows in companion mode; none without a panel.
    virtual std::optional<UUID> readerNavigationSessionID() const { return std::nullopt; }
    // The Reader source of the companion greeting; none without a panel.
    virtual std::optional<std::string> greetingSourceID() const { return std::nullopt; }
    // The companion settings; the shared ones unless a state was made with others.
    virtual CompanionPreferences& preferences() { return *CompanionPreferences::shared(); }
};

}  // namespace korvel
