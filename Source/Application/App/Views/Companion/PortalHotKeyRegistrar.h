#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionHotKeyRegistering.h"

class QDBusMessage;
class QDBusServiceWatcher;

namespace korvel {

// Global hot keys through the desktop portal's GlobalShortcuts on a session bus. Main thread only.
//
// `registerHotKey` answers at once; the desktop binds every registration together in one step per
// event-loop turn: the previous portal session is closed, a new one created and all current
// registrations bound to it (desktops differ on binding one session twice). What the desktop does
// not bind is reported lost with -9882, as is everything when it refuses or does not answer
// CreateSession within `createSessionTimeout`; the portal leaving the bus loses everything with
// -9881. The desktop may assign other keys than those asked for: that is the user's setting there.
//
// Shortcut identifiers are the triggers in the shortcuts specification's form ("CTRL+ALT+c"). A
// shortcut the desktop activates counts as released when no Deactivated follows within
// `releaseAfter`, because some desktops never send it.
class PortalHotKeyRegistrar final : public QObject, public CompanionHotKeyRegistering {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds releaseAfter;
        std::chrono::milliseconds createSessionTimeout;
    };
    static constexpr Timing standardTiming{std::chrono::seconds(1), std::chrono::seconds(5)};
    // The desktop entry's identifier, under which the desktop lists the shortcuts.
    static constexpr const char* applicationID = "app.korvel.Tessary";

    explicit PortalHotKeyRegistrar(std::string busAddress, Timing timing = standardTiming);
    ~PortalHotKeyRegistrar() override;

    std::int32_t install(EventHandler onEvent, LostHandler onLost) override;
    std::int32_t registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t carbonModifiers, const std::string& purpose) override;
    std::int32_t unregisterHotKey(std::uint32_t id) override;
    void shutdown() override;

    // CTRL, ALT, SHIFT, LOGO in that order, then the key's keysym name, joined by "+"; none for a
    // key without a keysym name.
    static std::optional<std::string> trigger(std::uint32_t keyCode, std::uint32_t carbonModifiers);

private slots:
    void shortcutActivated(const QDBusMessage& message);
    void shortcutDeactivated(const QDBusMessage& message);
    void requestAnswered(const QDBusMessage& message);

private:
    struct Registration {
        QString trigger;
        QString purpose;
    };
    enum class Step { createSession, bindShortcuts };
    struct PendingRequest {
        Step step;
        int generation;
    };

    bool isConnected() const { return bus_.has_value(); }
    void disconnectFromBus();
    void scheduleBind();
    void bind();
    void bindShortcuts(const QString& session, int generation);
    void subscribe(const QString& requestPath, Step step, int generation);
    // The reply to a call that answers with its request's path: a reply of another shape loses
    // every registration; a path other than the one subscribed to is subscribed to as well.
    void watchRequestReply(const QDBusPendingCall& pending, Step step, int generation, const QString& expectedRequest);
    void dropPendingRequests();
    void closeSession();
    void loseAll(std::int32_t status);
    void lose(const std::vector<std::uint32_t>& ids, std::int32_t status);
    void release(const QString& trigger);
    QString requestPath(const QString& token) const;
    QString nextToken(const char* prefix);

    std::string busAddress_;
    Timing timing_;
    QString connectionName_;
    std::optional<QDBusConnection> bus_;
    std::unique_ptr<QDBusServiceWatcher> portalWatcher_;
    EventHandler onEvent_;
    LostHandler onLost_;
    std::map<std::uint32_t, Registration> registrations_;
    bool bindQueued_ = false;
    int generation_ = 0;
    unsigned tokenCounter_ = 0;
    std::optional<QString> session_;  // the session being bound or bound
    std::map<QString, PendingRequest> pending_;
    QTimer createSessionTimer_;
    std::map<QString, std::unique_ptr<QTimer>> releaseTimers_;  // active shortcuts by trigger
};

}  // namespace korvel
