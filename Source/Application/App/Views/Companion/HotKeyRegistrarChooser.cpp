/*
 * Decides which global hot-key backend fits the running desktop and builds it. choose() reads the
 * environment through the injected functions, finds a session bus address and lets the probe test
 * it, and falls back to X11 or to nothing. Its Choice is plain data, which make() turns into a
 * registrar, so choosing registers no keys.
 */
#include "Views/Companion/HotKeyRegistrarChooser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QUuid>

#include <cstdlib>
#include <utility>

#include "Views/Companion/PortalHotKeyRegistrar.h"
#include "Views/Companion/X11HotKeyRegistrar.h"

namespace korvel {

HotKeyRegistrarChooser::Environment HotKeyRegistrarChooser::Environment::current() {
    Environment environment;
    environment.variable = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // An unset variable becomes nullopt, since building a std::string from a null pointer is
        // undefined. A variable set to nothing stays an empty string, which the callers test for
        // themselves.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    environment.exists = [](const std::filesystem::path& path) {
        // The error_code overload doesn't throw: a path that can't be examined counts as absent.
        std::error_code error;
        return std::filesystem::exists(path, error);
    };
    return environment;
}

// The lambda supplies probePortal's default timeout, which a plain function pointer would lose.
HotKeyRegistrarChooser::HotKeyRegistrarChooser(Environment environment, PortalProbe probe)
    : environment_(std::move(environment)), probe_(probe ? std::move(probe) : PortalProbe([](const std::string& address) { return probePortal(address); })) {}

std::optional<std::string> HotKeyRegistrarChooser::sessionBusAddress() const {
    if (auto address = environment_.variable("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
    const auto runtime = environment_.variable("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    const std::filesystem::path socket = std::filesystem::path(*runtime) / "bus";
    if (!environment_.exists(socket)) return std::nullopt;
    // A runtime directory of /run/user/1000 gives unix:path=/run/user/1000/bus.
    return "unix:path=" + socket.string();
}

HotKeyRegistrarChooser::Choice HotKeyRegistrarChooser::choose() const {
    // A bus whose probe fails doesn't end the search; the X11 test below still runs.
    if (const auto address = sessionBusAddress(); address && probe_(*address)) return {Kind::portal, *address, {}};
    const auto display = environment_.variable("DISPLAY");
    const auto wayland = environment_.variable("WAYLAND_DISPLAY");
    const auto sessionType = environment_.variable("XDG_SESSION_TYPE");
    // An unset XDG_SESSION_TYPE passes, as nullopt differs from "wayland". DISPLAY=:0 alone thus
    // selects X11, while a non-empty WAYLAND_DISPLAY rules it out.
    if (display && !display->empty() && (!wayland || wayland->empty()) && sessionType != std::optional<std::string>("wayland")) {
        return {Kind::x11, {}, *display};
    }
    return {};
}

std::shared_ptr<CompanionHotKeyRegistering> HotKeyRegistrarChooser::make(const Choice& choice) {
    switch (choice.kind) {
        case Kind::portal: return std::make_shared<PortalHotKeyRegistrar>(choice.busAddress);
        case Kind::x11: return std::make_shared<X11HotKeyRegistrar>(choice.display);
        case Kind::unavailable: break;
    }
    return std::make_shared<UnavailableHotKeyRegistrar>();
}

bool HotKeyRegistrarChooser::probePortal(const std::string& busAddress, std::chrono::milliseconds timeout) {
    // Qt keeps connections by name for the whole process, so a fresh UUID keeps this probe from
    // picking up another connection.
    const QString name = QStringLiteral("korvel-portal-probe-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool offered = false;
    {
        // The inner scope destroys this object before disconnectFromBus(), as the connection
        // closes only once no reference is left.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
        if (bus.isConnected()) {
            QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("org.freedesktop.portal.GlobalShortcuts") << QStringLiteral("version");
            // Blocks the calling thread. The timeout bounds this call, not the connecting above.
            const QDBusMessage reply = bus.call(get, QDBus::Block, static_cast<int>(timeout.count()));
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
                const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
                bool isNumber = false;
                const uint version = value.toUInt(&isNumber);
                // toUInt() would also convert a string such as "1", so the type must be an
                // unsigned integer as well.
                offered = isNumber && value.metaType().id() == QMetaType::UInt && version >= 1;
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return offered;
}

}  // namespace korvel
