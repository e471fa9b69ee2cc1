/*
 * Binds global shortcuts through the desktop portal over D-Bus and reports their presses, releases
 * and losses to two handlers. Once install has connected, adding or removing a key queues a bind,
 * which replaces the whole session: CreateSession, its Response, BindShortcuts, its Response. Each
 * bind raises generation_, and answers belonging to an earlier one are ignored. Keys that the
 * desktop does not bind are removed and passed to the lost handler. Activation signals carry the
 * trigger text, which is matched against the registrations to find the ids to call.
 */
#include "Views/Companion/PortalHotKeyRegistrar.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QList>
#include <QUuid>
#include <QVariantMap>

#include <set>
#include <utility>
#include <vector>

#include "Companion/CompanionKeyCodes.h"

namespace {

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcut {
    // Holds the trigger text, so the portal's lists and signals are matched by trigger and not by
    // the caller's number.
    QString id;
    QVariantMap properties;
};

// Writes the fields in the order the reader below expects; together they form one (sa{sv})
// structure.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

}  // namespace

// The macro specialises a Qt template and has to stand at global scope, so it sits between the two
// namespaces.
Q_DECLARE_METATYPE(PortalShortcut)

namespace korvel {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// Accepts the session handle as an object path or as a string. Any other type gives an empty text,
// which the caller treats as a failure.
QString objectPathText(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    if (value.metaType() == QMetaType::fromType<QString>()) return value.toString();
    return {};
}

}  // namespace

// The random part of the name gives each registrar its own connection, as Qt shares connections by
// name and disconnecting by name would otherwise end another's.
PortalHotKeyRegistrar::PortalHotKeyRegistrar(std::string busAddress, Timing timing)
    : busAddress_(std::move(busAddress)),
      timing_(timing),
      connectionName_(QStringLiteral("korvel-global-shortcuts-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    // Qt must know both types before it can write or read them in a message.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    createSessionTimer_.setSingleShot(true);
    connect(&createSessionTimer_, &QTimer::timeout, this, [this] {
        for (const auto& [path, request] : pending_) {
            // Gives up only if the current generation is still waiting for its session. Returning
            // straight after loseAll matters, because it clears the map this loop walks.
            if (request.step == Step::createSession && request.generation == generation_) {
                loseAll(desktopDidNotBind);
                return;
            }
        }
    });
}

PortalHotKeyRegistrar::~PortalHotKeyRegistrar() { shutdown(); }

// Builds the text in a fixed order, so equal combinations give equal texts, which the matching by
// trigger relies on. Modifiers 0x1100 with a key named k give "CTRL+LOGO+k". Other modifier bits
// are ignored, and an unknown key code gives no trigger.
std::optional<std::string> PortalHotKeyRegistrar::trigger(std::uint32_t keyCode, std::uint32_t carbonModifiers) {
    const auto name = CompanionKeyCodes::keysymName(keyCode);
    if (!name) return std::nullopt;
    std::string text;
    if ((carbonModifiers & 0x1000) != 0) text += "CTRL+";
    if ((carbonModifiers & 0x0800) != 0) text += "ALT+";
    if ((carbonModifiers & 0x0200) != 0) text += "SHIFT+";
    if ((carbonModifiers & 0x0100) != 0) text += "LOGO+";
    return text + std::string(*name);
}

std::int32_t PortalHotKeyRegistrar::install(EventHandler onEvent, LostHandler onLost) {
    onEvent_ = std::move(onEvent);
    onLost_ = std::move(onLost);
    // A second call only replaces the handlers.
    if (isConnected()) return 0;
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress_), connectionName_);
    if (!bus.isConnected()) {
        // Qt keeps the name even after a failed attempt, so it is removed to let a later install
        // try again.
        QDBusConnection::disconnectFromBus(connectionName_);
        return serviceConnectionFailed;
    }
    bus_ = bus;
    // Desktops list a program's shortcuts under its desktop entry; one without the registry (or
    // refusing it) still binds them, so the answer is not awaited.
    QDBusMessage registration = QDBusMessage::createMethodCall(portalService, portalPath, QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    registration << QString::fromLatin1(applicationID) << QVariantMap{};
    bus_->asyncCall(registration);
    bus_->connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this, SLOT(shortcutActivated(QDBusMessage)));
    bus_->connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Deactivated"), this, SLOT(shortcutDeactivated(QDBusMessage)));
    portalWatcher_ = std::make_unique<QDBusServiceWatcher>(portalService, *bus_, QDBusServiceWatcher::WatchForUnregistration);
    // A portal that leaves the bus takes its sessions with it, so every key is reported lost. The
    // connection itself stays open.
    connect(portalWatcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this, [this] { loseAll(serviceConnectionFailed); });
    return 0;
}

std::int32_t PortalHotKeyRegistrar::registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t carbonModifiers, const std::string& purpose) {
    if (!isConnected()) return serviceConnectionFailed;
    const auto text = trigger(keyCode, carbonModifiers);
    if (!text) return noRegistration;
    // An id already in use is overwritten. Returning 0 means only that the key was noted; a
    // refusal by the desktop comes later through the lost handler.
    registrations_[id] = Registration{QString::fromStdString(*text), QString::fromStdString(purpose)};
    scheduleBind();
    return 0;
}

std::int32_t PortalHotKeyRegistrar::unregisterHotKey(std::uint32_t id) {
    // An unknown id still returns 0 but causes no new bind.
    if (registrations_.erase(id) > 0) scheduleBind();
    return 0;
}

void PortalHotKeyRegistrar::shutdown() {
    // The handlers go first, so nothing below can call back into the owner. Requests and the
    // session need the bus to be closed properly, which is why disconnecting comes last.
    onEvent_ = nullptr;
    onLost_ = nullptr;
    registrations_.clear();
    releaseTimers_.clear();
    ++generation_;
    dropPendingRequests();
    closeSession();
    disconnectFromBus();
}

void PortalHotKeyRegistrar::disconnectFromBus() {
    portalWatcher_.reset();
    if (!bus_) return;
    // Qt keeps a connection open while a QDBusConnection object refers to it, so this copy is
    // released before the name is closed.
    bus_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
}

// ---- Binding ----

void PortalHotKeyRegistrar::scheduleBind() {
    // Several changes before the event loop runs share one bind: registering three keys in a row
    // creates one session, not three.
    if (bindQueued_) return;
    bindQueued_ = true;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before bind runs, so a change made from then on queues another.
        bindQueued_ = false;
        bind();
    }, Qt::QueuedConnection);
}

void PortalHotKeyRegistrar::bind() {
    // From here on, replies and responses to earlier binds no longer match and are ignored.
    const int generation = ++generation_;
    dropPendingRequests();
    closeSession();
    // With no keys left, closing the old session was all there was to do.
    if (!isConnected() || registrations_.empty()) return;

    const QString handleToken = nextToken("korvel_create");
    const QString sessionToken = nextToken("korvel_session");
    // Subscribed before the call: the answer may come before the call's reply does.
    const QString expectedRequest = requestPath(handleToken);
    subscribe(expectedRequest, Step::createSession, generation);
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, QStringLiteral("CreateSession"));
    call << QVariantMap{{QStringLiteral("handle_token"), handleToken}, {QStringLiteral("session_handle_token"), sessionToken}};
    watchRequestReply(bus_->asyncCall(call, static_cast<int>(timing_.createSessionTimeout.count())), Step::createSession, generation, expectedRequest);
    // The timeout given to the call covers only its direct reply. This timer also covers the wait
    // for the Response signal that follows.
    createSessionTimer_.start(timing_.createSessionTimeout);
}

void PortalHotKeyRegistrar::bindShortcuts(const QString& session, int generation) {
    QList<PortalShortcut> shortcuts;
    std::set<QString> listed;
    for (const auto& [id, registration] : registrations_) {
        // Two ids with the same trigger are sent as one shortcut, described by the first one met.
        // Both still get its events, since activation looks up every id with that trigger.
        if (!listed.insert(registration.trigger).second) continue;
        shortcuts.push_back(PortalShortcut{registration.trigger, QVariantMap{{QStringLiteral("description"), registration.purpose},
                                                                             {QStringLiteral("preferred_trigger"), registration.trigger}}});
    }
    const QString handleToken = nextToken("korvel_bind");
    const QString expectedRequest = requestPath(handleToken);
    subscribe(expectedRequest, Step::bindShortcuts, generation);
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, QStringLiteral("BindShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(shortcuts) << QString() << QVariantMap{{QStringLiteral("handle_token"), handleToken}};
    watchRequestReply(bus_->asyncCall(call), Step::bindShortcuts, generation, expectedRequest);
}

void PortalHotKeyRegistrar::watchRequestReply(const QDBusPendingCall& pending, Step step, int generation, const QString& expectedRequest) {
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, step, generation, expectedRequest] {
        // Deleted later because its own signal is being handled.
        watcher->deleteLater();
        if (generation != generation_) return;
        const QDBusMessage reply = watcher->reply();
        // The reply must be a single object path, the request's. An error or any other shape loses
        // all keys.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("o")) {
            loseAll(desktopDidNotBind);
            return;
        }
        // An older portal answers on a request path of its own choosing.
        const QString path = reply.arguments().front().value<QDBusObjectPath>().path();
        if (path != expectedRequest && !pending_.contains(path)) subscribe(path, step, generation);
    });
}

void PortalHotKeyRegistrar::requestAnswered(const QDBusMessage& message) {
    const auto found = pending_.find(message.path());
    if (found == pending_.end()) return;
    // Copied because dropPendingRequests empties the map that holds it.
    const PendingRequest request = found->second;
    if (request.generation != generation_) return;
    // Both paths of one step (expected and returned) are done with.
    dropPendingRequests();
    if (request.step == Step::createSession) createSessionTimer_.stop();
    if (message.signature() != QLatin1String("ua{sv}")) {
        loseAll(desktopDidNotBind);
        return;
    }
    const uint code = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    // A portal response of 0 is success; other codes mean that the user cancelled or that the
    // request ended some other way.
    if (code != 0) {
        loseAll(desktopDidNotBind);
        return;
    }
    if (request.step == Step::createSession) {
        const QString session = objectPathText(results.value(QStringLiteral("session_handle")));
        if (session.isEmpty()) {
            loseAll(desktopDidNotBind);
            return;
        }
        session_ = session;
        // Continues under the same generation, so a bind started in the meantime makes this second
        // step's answer void.
        bindShortcuts(session, request.generation);
        return;
    }
    std::set<QString> bound;
    const QVariant listed = results.value(QStringLiteral("shortcuts"));
    // If the list is missing or has another type, bound stays empty and every key counts as
    // refused.
    if (listed.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = listed.value<QDBusArgument>();
        if (argument.currentSignature() == QLatin1String("a(sa{sv})")) {
            for (const PortalShortcut& shortcut : qdbus_cast<QList<PortalShortcut>>(argument)) bound.insert(shortcut.id);
        }
    }
    std::vector<std::uint32_t> unbound;
    for (const auto& [id, registration] : registrations_) {
        // With CTRL+k and ALT+j registered and only CTRL+k in the answer, the id of ALT+j is
        // reported lost.
        if (!bound.contains(registration.trigger)) unbound.push_back(id);
    }
    lose(unbound, desktopDidNotBind);
}

void PortalHotKeyRegistrar::subscribe(const QString& path, Step step, int generation) {
    // The path is kept so that dropPendingRequests can undo the subscription made here.
    pending_[path] = PendingRequest{step, generation};
    bus_->connect(portalService, path, requestInterface, QStringLiteral("Response"), this, SLOT(requestAnswered(QDBusMessage)));
}

void PortalHotKeyRegistrar::dropPendingRequests() {
    createSessionTimer_.stop();
    for (const auto& [path, request] : pending_) {
        if (bus_) bus_->disconnect(portalService, path, requestInterface, QStringLiteral("Response"), this, SLOT(requestAnswered(QDBusMessage)));
    }
    pending_.clear();
}

void PortalHotKeyRegistrar::closeSession() {
    if (!session_) return;
    if (bus_) {
        // The answer is not awaited. Clearing session_ below already makes later activation
        // signals be ignored.
        bus_->asyncCall(QDBusMessage::createMethodCall(portalService, *session_, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")));
    }
    session_.reset();
}

void PortalHotKeyRegistrar::loseAll(std::int32_t status) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, registration] : registrations_) ids.push_back(id);
    // Requests and session are gone before any handler runs, so a handler may register keys again
    // and the bind it queues starts clean.
    ++generation_;
    dropPendingRequests();
    closeSession();
    lose(ids, status);
}

void PortalHotKeyRegistrar::lose(const std::vector<std::uint32_t>& ids, std::int32_t status) {
    // All ids are erased before the first handler call. Erasing one by one could remove a key that
    // a handler had just registered again.
    for (const std::uint32_t id : ids) registrations_.erase(id);
    for (const std::uint32_t id : ids) {
        if (!onLost_) return;
        // A copy, because the handler may replace or clear onLost_ while it runs. That is also why
        // onLost_ is tested again for each id.
        const LostHandler handler = onLost_;
        handler(id, status);
    }
}

// ---- Activation ----

void PortalHotKeyRegistrar::shortcutActivated(const QDBusMessage& message) {
    // Only the leading session path and shortcut id are needed, so further arguments may follow.
    // Signals for a session other than the current one are dropped.
    if (!message.signature().startsWith(QLatin1String("os")) || !session_) return;
    if (message.arguments().at(0).value<QDBusObjectPath>().path() != *session_) return;
    const QString trigger = message.arguments().at(1).toString();
    std::vector<std::uint32_t> ids;
    for (const auto& [id, registration] : registrations_) {
        // The ids are gathered first because a handler may change registrations_ while it runs.
        if (registration.trigger == trigger) ids.push_back(id);
    }
    if (ids.empty()) return;
    auto& timer = releaseTimers_[trigger];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        connect(timer.get(), &QTimer::timeout, this, [this, trigger] { release(trigger); });
    }
    // A further activation restarts the wait, so a release is reported either on Deactivated or
    // once releaseAfter has passed since the latest activation.
    timer->start(timing_.releaseAfter);
    for (const std::uint32_t id : ids) {
        // An earlier handler in this loop may have removed the key or cleared onEvent_.
        if (!onEvent_ || !registrations_.contains(id)) continue;
        const EventHandler handler = onEvent_;
        handler(id, true);
    }
}

void PortalHotKeyRegistrar::shortcutDeactivated(const QDBusMessage& message) {
    if (!message.signature().startsWith(QLatin1String("os")) || !session_) return;
    if (message.arguments().at(0).value<QDBusObjectPath>().path() != *session_) return;
    const QString trigger = message.arguments().at(1).toString();
    // No timer means that the release was already reported, so a late signal does not report it
    // twice.
    if (!releaseTimers_.contains(trigger)) return;
    release(trigger);
}

void PortalHotKeyRegistrar::release(const QString& trigger) {
    const auto timer = releaseTimers_.find(trigger);
    if (timer == releaseTimers_.end()) return;
    // The timer may be the one whose signal is running.
    timer->second->stop();
    // Ownership passes to the event loop, since erasing the entry would otherwise destroy the
    // timer inside its own timeout. The trigger may also be a reference into that timer's
    // connected lambda, and it is still read below.
    timer->second.release()->deleteLater();
    releaseTimers_.erase(timer);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, registration] : registrations_) {
        if (registration.trigger == trigger) ids.push_back(id);
    }
    for (const std::uint32_t id : ids) {
        if (!onEvent_ || !registrations_.contains(id)) continue;
        const EventHandler handler = onEvent_;
        handler(id, false);
    }
}

QString PortalHotKeyRegistrar::requestPath(const QString& token) const {
    // The portal derives request paths from the caller's unique bus name: ":1.42" with token
    // korvel_bind3 gives /org/freedesktop/portal/desktop/request/1_42/korvel_bind3. bus_ must be
    // set.
    QString sender = bus_->baseService();
    if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

// One counter serves every prefix, so a first bind uses korvel_create1, korvel_session2 and
// korvel_bind3. No path repeats, and a late answer cannot be taken for a newer request's.
QString PortalHotKeyRegistrar::nextToken(const char* prefix) { return QString::fromLatin1(prefix) + QString::number(++tokenCounter_); }

}  // namespace korvel
