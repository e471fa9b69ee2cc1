/*
 * Listens for D-Bus signals on two private connections and funnels each boundary through `cross`
 * to one callback. `start` opens whichever bus is not yet open, so it can be repeated to replace
 * the callback or retry a bus that failed. Session signals need two steps: an asynchronous lookup
 * of this process's session path, then `watchSession` subscribes on that path. `stop` undoes all
 * of it, and a later `start` reuses the same connection names.
 */
#include "Views/Companion/CompanionPrivacyBoundarySource.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUuid>

#include <unistd.h>

#include "KORVELPlatform/Logger.h"

namespace korvel {

namespace {

const Logger& logger() {
    static const Logger log("Companion");
    return log;
}

const QString login1 = QStringLiteral("org.freedesktop.login1");

// Qt shares connections by name, so a random part keeps two sources from sharing one and closing
// it under each other.
QString connectionName(const char* bus) {
    return QStringLiteral("korvel-privacy-%1-").arg(QLatin1String(bus)) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace

DBusCompanionPrivacyBoundarySource::DBusCompanionPrivacyBoundarySource(Buses buses)
    : buses_(std::move(buses)), sessionConnectionName_(connectionName("session")), systemConnectionName_(connectionName("system")) {}

DBusCompanionPrivacyBoundarySource::~DBusCompanionPrivacyBoundarySource() { stop(); }

std::optional<QDBusConnection> DBusCompanionPrivacyBoundarySource::open(const std::optional<std::string>& address, const QString& name,
                                                                        bool system) {
    QDBusConnection bus = address ? QDBusConnection::connectToBus(QString::fromStdString(*address), name)
                                  : QDBusConnection::connectToBus(system ? QDBusConnection::SystemBus : QDBusConnection::SessionBus, name);
    if (bus.isConnected()) return bus;
    // Qt keeps even a failed connection under its name; removing it lets a later `start` try again
    // with the same name.
    QDBusConnection::disconnectFromBus(name);
    // One flag per bus, never reset, so repeated failures over the object's life add no more
    // lines.
    bool& logged = system ? loggedSystem_ : loggedSession_;
    if (!logged) {
        logged = true;
        logger().notice(std::string("The ") + (system ? "system" : "session") +
                        " bus cannot be reached; the companion does not hear the privacy boundaries it announces.");
    }
    return std::nullopt;
}

void DBusCompanionPrivacyBoundarySource::start(std::function<void()> onBoundary) {
    onBoundary_ = std::move(onBoundary);
    // A bus already open keeps its subscriptions; connecting again would deliver each signal
    // twice.
    if (!session_) {
        session_ = open(buses_.session, sessionConnectionName_, false);
        if (session_) {
            // Any sender may announce a saver: the only effect is that listening stops.
            for (const QString& service : {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")}) {
                // The object path follows from the service name: org.gnome.ScreenSaver becomes
                // /org/gnome/ScreenSaver.
                const QString path = QLatin1Char('/') + QString(service).replace(QLatin1Char('.'), QLatin1Char('/'));
                session_->connect(QString(), path, service, QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
            }
        }
    }
    if (!system_) {
        system_ = open(buses_.system, systemConnectionName_, true);
        if (system_) {
            system_->connect(login1, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                             QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
            QDBusMessage lookup = QDBusMessage::createMethodCall(login1, QStringLiteral("/org/freedesktop/login1"),
                                                                 QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
            lookup << static_cast<uint>(::getpid());
            // Asynchronous, so a slow reply does not block the main thread.
            sessionLookup_ = new QDBusPendingCallWatcher(system_->asyncCall(lookup), this);
            connect(sessionLookup_, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<QDBusObjectPath> reply = *call;
                // Forgotten before the deferred deletion, so that `stop` cannot delete the watcher
                // a second time. `deleteLater` is needed because the watcher is still emitting
                // this signal.
                if (call == sessionLookup_) sessionLookup_ = nullptr;
                call->deleteLater();
                // Any failed lookup ends here; the sleep signal subscribed above still works.
                if (reply.isError()) {
                    logger().notice("This process belongs to no login session; session locks and switches are not heard.");
                    return;
                }
                watchSession(reply.value().path());
            });
        }
    }
}

void DBusCompanionPrivacyBoundarySource::watchSession(const QString& path) {
    if (!system_ || path.isEmpty()) return;
    sessionPath_ = path;
    system_->connect(login1, path, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), this, SLOT(sessionLocked()));
    system_->connect(login1, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"), this,
                     SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

void DBusCompanionPrivacyBoundarySource::stop() {
    // Cleared first, so that nothing during the teardown can reach the owner.
    onBoundary_ = nullptr;
    if (sessionLookup_ != nullptr) {
        // Deleting the watcher drops its `finished` connection, so a late reply cannot call
        // `watchSession` after the stop.
        delete sessionLookup_;
        sessionLookup_ = nullptr;
    }
    if (session_) {
        // The stored copy goes first, because Qt closes a connection only once no QDBusConnection
        // object refers to it.
        session_.reset();
        QDBusConnection::disconnectFromBus(sessionConnectionName_);
    }
    if (system_) {
        system_.reset();
        QDBusConnection::disconnectFromBus(systemConnectionName_);
    }
    sessionPath_.clear();
}

void DBusCompanionPrivacyBoundarySource::screenSaverActiveChanged(bool active) {
    // False means that the saver ended, which is no boundary.
    if (active) cross();
}

void DBusCompanionPrivacyBoundarySource::prepareForSleep(bool starting) {
    if (starting) cross();
}

void DBusCompanionPrivacyBoundarySource::sessionLocked() { cross(); }

// `PropertiesChanged` serves every interface of the object, hence the first check. A change
// without `Active` concerns some other property and is ignored; `Active` turning true is the
// session coming back, not a boundary.
void DBusCompanionPrivacyBoundarySource::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (interface != QLatin1String("org.freedesktop.login1.Session")) return;
    const auto active = changed.find(QStringLiteral("Active"));
    if (active != changed.end() && !active->toBool()) cross();
}

void DBusCompanionPrivacyBoundarySource::cross() {
    if (onBoundary_) {
        // The callback may call `stop` or `start`, which replace `onBoundary_`; running a copy
        // keeps the function alive until it returns.
        const std::function<void()> onBoundary = onBoundary_;
        onBoundary();
    }
}

}  // namespace korvel
