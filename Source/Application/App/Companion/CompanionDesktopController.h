#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class CompanionDesktopState;

// Owns the floating companion panel. Until the panel exists the controller only remembers that it
// was started and hands the workspace and settings callbacks to the companion state; it shows
// nothing. Main thread only.
class CompanionDesktopController {
public:
    static constexpr std::string_view windowIdentifier = "korvel.tessary.companion.desktop";

    struct Callbacks {
        std::function<void(std::optional<UUID>)> openWorkspace;
        std::function<void(std::optional<UUID>)> toggleWorkspace;
        std::function<void()> toggleSettings;
        std::function<void()> didHide;
    };

    CompanionDesktopController(std::shared_ptr<CompanionDesktopState> state, Callbacks callbacks)
        : state_(std::move(state)), callbacks_(std::move(callbacks)) {}
    virtual ~CompanionDesktopController() = default;

    CompanionDesktopState& state() const { return *state_; }
    const Callbacks& callbacks() const { return callbacks_; }
    bool isStarted() const { return started_; }
    // Whether the panel exists and is on screen; never without a panel.
    virtual bool isPanelVisible() const { return false; }

    // Does nothing once started.
    virtual void start() { started_ = true; }
    virtual void shutdown() { started_ = false; }

private:
    std::shared_ptr<CompanionDesktopState> state_;
    Callbacks callbacks_;
    bool started_ = false;
};

}  // namespace korvel
