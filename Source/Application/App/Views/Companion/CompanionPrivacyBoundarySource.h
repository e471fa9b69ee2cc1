#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>

class QDBusMessage;
class QDBusPendingCallWatcher;

namespace korvel {

// Tells when a privacy boundary passes, so that the companion stops listening and speaking: the
// screen locks (its saver becomes active), the system prepares to sleep, or the user's session
// locks or stops being the active one (another user switched in). Display sleep alone gives no
// signal here. Main thread only.
class CompanionPrivacyBoundarySource {
public:
    virtual ~CompanionPrivacyBoundarySource() = default;
    // From now on `onBoundary` runs on the main thread at every boundary; starting again replaces it.
    virtual void start(std::function<void()> onBoundary) = 0;
    // No call after this returns.
    virtual void stop() = 0;
};

// The boundaries as the desktop's services announce them on D-Bus: `ActiveChanged(true)` of
// org.freedesktop.ScreenSaver and of org.gnome.ScreenSaver on the session bus; on the system bus,
// from logind itself, `PrepareForSleep(true)` and, for this process's session, `Lock` and its
// `Active` property turning false. A bus that cannot be reached is skipped, with one log line the
// first time.
class DBusCompanionPrivacyBoundarySource final : public QObject, public CompanionPrivacyBoundarySource {
    Q_OBJECT
public:
    // The buses by address; none: the user's session bus and the system bus.
    struct Buses {
        std::optional<std::string> session;
        std::optional<std::string> system;
    };

    explicit DBusCompanionPrivacyBoundarySource(Buses buses = {});
    ~DBusCompanionPrivacyBoundarySource() override;

    void start(std::function<void()> onBoundary) override;
    void stop() override;

private slots:
    void screenSaverActiveChanged(bool active);
    void prepareForSleep(bool starting);
    void sessionLocked();
    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    std::optional<QDBusConnection> open(const std::optional<std::string>& address, const QString& name, bool system);
    void watchSession(const QString& path);
    void cross();

    const Buses buses_;
    const QString sessionConnectionName_;
    const QString systemConnectionName_;
    std::optional<QDBusConnection> session_;
    std::optional<QDBusConnection> system_;
    QDBusPendingCallWatcher* sessionLookup_ = nullptr;
    QString sessionPath_;
    std::function<void()> onBoundary_;
    bool loggedSession_ = false;
    bool loggedSystem_ = false;
};

}  // namespace korvel
