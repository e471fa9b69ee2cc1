#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionHotKeyRegistering.h"

namespace korvel {

// Picks the desktop's global hot-key service once at start, in this order: the desktop portal's
// GlobalShortcuts on the session bus, key grabs on an X11 session, else none. Main thread only.
//
// The session bus is tried only where one is known to exist (DBUS_SESSION_BUS_ADDRESS, or the
// socket $XDG_RUNTIME_DIR/bus); no bus is ever autolaunched. The bus may start the portal for
// the probe: desktops start it on first use. X11 grabs are chosen only on a
// plain X11 session: under XWayland a grab sees keys only while one of its X windows has focus.
class HotKeyRegistrarChooser final {
public:
    // The process environment, injectable for tests.
    struct Environment {
        std::function<std::optional<std::string>(const std::string& name)> variable;
        std::function<bool(const std::filesystem::path&)> exists;

        static Environment current();
    };
    // Whether the bus at the address offers GlobalShortcuts version 1 or later.
    using PortalProbe = std::function<bool(const std::string& busAddress)>;

    enum class Kind { portal, x11, unavailable };
    struct Choice {
        Kind kind = Kind::unavailable;
        std::string busAddress;  // for `portal`
        std::string display;     // for `x11`
    };

    explicit HotKeyRegistrarChooser(Environment environment, PortalProbe probe = nullptr);

    // The session bus's address, or none where no bus is known to run.
    std::optional<std::string> sessionBusAddress() const;
    Choice choose() const;
    // The registrar of the choice.
    static std::shared_ptr<CompanionHotKeyRegistering> make(const Choice& choice);

    // Asks the bus for the portal's GlobalShortcuts `version`, waiting at most `timeout`.
    static bool probePortal(const std::string& busAddress, std::chrono::milliseconds timeout = std::chrono::seconds(1));

private:
    Environment environment_;
    PortalProbe probe_;
};

}  // namespace korvel
