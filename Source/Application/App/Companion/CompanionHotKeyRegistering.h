#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace korvel {

// A desktop service for global hot keys. Every result is a status: 0 for success, otherwise a
// negative code named below (or one of the service's own). Identifier 0 is the Session
// window's key; the manager hands out every other identifier once per run.
//
// `purpose` is the text a desktop may show beside the key in its own shortcut settings.
class CompanionHotKeyRegistering {
public:
    // The chord is held by another application.
    static constexpr std::int32_t chordHeldElsewhere = -9878;
    // The service accepted the key but gave no registration back.
    static constexpr std::int32_t noRegistration = -50;
    // No hot-key service is available on this desktop.
    static constexpr std::int32_t noHotKeyService = -9880;
    // The connection to the hot-key service failed or broke.
    static constexpr std::int32_t serviceConnectionFailed = -9881;
    // The desktop declined to bind the key.
    static constexpr std::int32_t desktopDidNotBind = -9882;

    // (identifier, pressed): one press or release of a registered key, on the main executor.
    using EventHandler = std::function<void(std::uint32_t id, bool pressed)>;
    // (identifier, status): a registration that stopped holding; the service has dropped it.
    using LostHandler = std::function<void(std::uint32_t id, std::int32_t status)>;

    virtual ~CompanionHotKeyRegistering() = default;

    // Stores the handlers, replacing earlier ones; connects to the service if not yet connected.
    virtual std::int32_t install(EventHandler onEvent, LostHandler onLost) = 0;
    // `carbonModifiers`: command 0x0100, shift 0x0200, option 0x0800, control 0x1000. Nothing is
    // kept on failure.
    virtual std::int32_t registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t carbonModifiers, const std::string& purpose) = 0;
    // 0 also for an identifier that is not registered; on failure the registration is kept, so
    // `shutdown` tries it again.
    virtual std::int32_t unregisterHotKey(std::uint32_t id) = 0;
    // Drops the handlers and releases every registration it can.
    virtual void shutdown() = 0;
};

// The registrar of a desktop without a hot-key service: nothing can be installed.
class UnavailableHotKeyRegistrar final : public CompanionHotKeyRegistering {
public:
    std::int32_t install(EventHandler, LostHandler) override { return noHotKeyService; }
    std::int32_t registerHotKey(std::uint32_t, std::uint32_t, std::uint32_t, const std::string&) override { return noHotKeyService; }
    std::int32_t unregisterHotKey(std::uint32_t) override { return 0; }
    void shutdown() override {}
};

}  // namespace korvel
