#pragma once

#include <memory>
#include <string>

#include "Companion/CompanionHotKeyRegistering.h"

namespace korvel {

// Global hot keys on an X11 session: passive key grabs on the root window over a connection of
// its own to one display, read on the main thread's event loop. Main thread only.
//
// Each key is grabbed four times, with and without Caps Lock and Num Lock, so that either lock
// being on still gives the key; events reach the handler with the locks taken off. XKB's
// detectable auto-repeat is asked for, so a held key gives repeated presses and one release.
// Registrations of one key combination share its grabs; only the last one to go ungrabs.
// Statuses: -9878 when another client holds the combination, -50 for a key without a keysym or
// without a key in the display's keymap, -9881 without a connection (every registration is
// reported lost with -9881 when the connection breaks).
class X11HotKeyRegistrar final : public CompanionHotKeyRegistering {
public:
    explicit X11HotKeyRegistrar(std::string display);
    ~X11HotKeyRegistrar() override;
    X11HotKeyRegistrar(const X11HotKeyRegistrar&) = delete;
    X11HotKeyRegistrar& operator=(const X11HotKeyRegistrar&) = delete;

    std::int32_t install(EventHandler onEvent, LostHandler onLost) override;
    std::int32_t registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t carbonModifiers, const std::string& purpose) override;
    std::int32_t unregisterHotKey(std::uint32_t id) override;
    void shutdown() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel
