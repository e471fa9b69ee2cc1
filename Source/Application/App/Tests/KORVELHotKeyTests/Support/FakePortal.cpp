/*
 * Plays the desktop's GlobalShortcuts portal on a given bus, with its answers set by a Script.
 * PortalObject handles method calls on the fake's own thread, notes sessions and bindings in the
 * shared Record, and sends the replies and Response signals. The test thread reads the same Record
 * through getters that return copies, with one mutex guarding both sides. The connection and the
 * PortalObject are set up and removed on that thread through blocking calls, so running_ is
 * settled when the constructor returns.
 */
#include "Support/FakePortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QList>
#include <QUuid>
#include <QVariantMap>

namespace {

// One entry of the shortcut lists in BindShortcuts and its response: an id with a map of
// properties. On the bus it is a structure of a string and a string-to-variant map, so the two
// operators must handle the fields in the same order.
struct BoundShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const BoundShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, BoundShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

}  // namespace

// The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(BoundShortcut)

namespace korvel::test {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

}  // namespace

// Shared by the FakePortal and its PortalObject. The test thread reads it while the portal's
// thread writes, so access it under the mutex once that thread runs.
struct FakePortal::Record {
    mutable std::mutex mutex;
    Script script;
    std::vector<QString> registered;
    int createSessionCalls = 0;
    std::vector<std::vector<Shortcut>> bindings;
    std::vector<QString> open;
    std::vector<QString> closed;
};

namespace {

class PortalObject final : public QDBusVirtualObject {
public:
    explicit PortalObject(std::shared_ptr<FakePortal::Record> record) : record_(std::move(record)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        const QString interface = message.interface();
        // Held until the method returns, replies included. A test that sees a new binding through
        // bindings() therefore knows that its response has already been sent, and an activation
        // sent afterwards follows it.
        std::lock_guard lock(record_->mutex);
        if (interface == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            // Every property reads as the number 1, whichever one is asked for. Get returns a
            // variant, hence the extra QDBusVariant around the value.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(1))))));
            return true;
        }
        if (member == QLatin1String("Register")) {
            record_->registered.push_back(message.arguments().value(0).toString());
            connection.send(message.createReply());
            return true;
        }
        if (member == QLatin1String("Close") && interface == QLatin1String("org.freedesktop.portal.Session")) {
            // The call's path is the session's own handle, as the registration below covers all
            // paths under the portal's.
            std::erase(record_->open, message.path());
            record_->closed.push_back(message.path());
            connection.send(message.createReply());
            return true;
        }
        // The portal convention builds request and session paths from the caller's unique name
        // without its colon and with dots made underscores, so :1.42 becomes 1_42. Together with
        // its own token, the caller can work out the request path and listen there before it
        // calls.
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        if (member == QLatin1String("CreateSession")) {
            ++record_->createSessionCalls;
            const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(0));
            const QString request = portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + options.value(QStringLiteral("handle_token")).toString();
            const QString session = portalPath + QStringLiteral("/session/") + sender + QLatin1Char('/') + options.value(QStringLiteral("session_handle_token")).toString();
            // The path goes out as a plain string instead of an object path. The call has been
            // counted, but no session is opened and no Response follows.
            if (record_->script.wrongReplySignature) {
                connection.send(message.createReply(request));
                return true;
            }
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            // The caller has a valid request path but never hears from it, and no session is
            // listed as open.
            if (!record_->script.answerCreateSession) return true;
            record_->open.push_back(session);
            // The reply above only names the request. The outcome comes in this signal on the
            // request's path, addressed to the caller alone, with 0 for success and the session
            // handle as a string.
            QDBusMessage response = QDBusMessage::createTargetedSignal(message.service(), request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            response << uint(0) << QVariantMap{{QStringLiteral("session_handle"), session}};
            connection.send(response);
            return true;
        }
        if (member == QLatin1String("BindShortcuts")) {
            const QList<BoundShortcut> asked = qdbus_cast<QList<BoundShortcut>>(message.arguments().value(1));
            const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(3));
            std::vector<FakePortal::Shortcut> shortcuts;
            QList<BoundShortcut> bound;
            for (const BoundShortcut& shortcut : asked) {
                // The record keeps everything that was asked for, including what leftOut removes
                // from the response, so bindings() shows the request and not the result.
                shortcuts.push_back({shortcut.id, shortcut.properties.value(QStringLiteral("description")).toString(),
                                     shortcut.properties.value(QStringLiteral("preferred_trigger")).toString()});
                if (!record_->script.leftOut.contains(shortcut.id)) bound.push_back(shortcut);
            }
            record_->bindings.push_back(std::move(shortcuts));
            const QString request = portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + options.value(QStringLiteral("handle_token")).toString();
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            QDBusMessage response = QDBusMessage::createTargetedSignal(message.service(), request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            // The list is sent even with a code other than 0, so a refused binding still names its
            // shortcuts.
            response << uint(record_->script.bindResponse) << QVariantMap{{QStringLiteral("shortcuts"), QVariant::fromValue(bound)}};
            connection.send(response);
            return true;
        }
        // Any other call gets an error reply at once, so the caller does not wait for its timeout.
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        return true;
    }

private:
    std::shared_ptr<FakePortal::Record> record_;
};

}  // namespace

FakePortal::FakePortal(const std::string& busAddress, Script script)
    : anchor_(std::make_unique<QObject>()),
      connectionName_(QStringLiteral("fake-portal-") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      record_(std::make_shared<Record>()) {
    // Both types must be registered before a message is handled, or the casts and the shortcut
    // list in the response could not be converted.
    qDBusRegisterMetaType<BoundShortcut>();
    qDBusRegisterMetaType<QList<BoundShortcut>>();
    // Set before the thread starts and only read afterwards.
    record_->script = std::move(script);
    anchor_->moveToThread(&thread_);
    thread_.start();
    // Runs on the portal's thread while the constructor waits, so capturing this is fine and
    // running_ can be read without a lock afterwards. If the connection fails, running_ stays
    // false and isRunning() tells the test.
    QMetaObject::invokeMethod(anchor_.get(), [this, busAddress] {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName_);
        if (!bus.isConnected()) return;
        auto* object = new PortalObject(record_);
        object->setParent(anchor_.get());
        // SubPath sends calls on paths below the portal's to the same object, such as Close on a
        // session. Owning the name comes last, so a caller that finds the portal also finds its
        // object.
        running_ = bus.registerVirtualObject(portalPath, object, QDBusConnection::SubPath) && bus.registerService(portalService);
    }, Qt::BlockingQueuedConnection);
}

FakePortal::~FakePortal() {
    // Runs on the thread where the PortalObject lives, and the connection goes first. The thread
    // may stop only after this, since the blocking call needs its event loop.
    QMetaObject::invokeMethod(anchor_.get(), [this] {
        QDBusConnection::disconnectFromBus(connectionName_);
        for (QObject* child : anchor_->children()) delete child;
    }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

// This and the getters below return copies made under the lock. Two calls in a row may see
// different states, so wait for a condition rather than combine single reads.
std::vector<QString> FakePortal::registeredApplications() const {
    std::lock_guard lock(record_->mutex);
    return record_->registered;
}

int FakePortal::createSessionCalls() const {
    std::lock_guard lock(record_->mutex);
    return record_->createSessionCalls;
}

std::vector<std::vector<FakePortal::Shortcut>> FakePortal::bindings() const {
    std::lock_guard lock(record_->mutex);
    return record_->bindings;
}

std::vector<QString> FakePortal::openSessions() const {
    std::lock_guard lock(record_->mutex);
    return record_->open;
}

std::vector<QString> FakePortal::closedSessions() const {
    std::lock_guard lock(record_->mutex);
    return record_->closed;
}

void FakePortal::activate(const QString& session, const QString& shortcut) { sendShortcutSignal("Activated", session, shortcut); }
void FakePortal::deactivate(const QString& session, const QString& shortcut) { sendShortcutSignal("Deactivated", session, shortcut); }

void FakePortal::sendShortcutSignal(const char* member, const QString& session, const QString& shortcut) {
    // Broadcast from the portal's path, not addressed to one caller as the Response signals are.
    // The session is not checked against the open ones, which lets a test send activations for a
    // closed session.
    QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface, QString::fromLatin1(member));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << shortcut << qulonglong(0) << QVariantMap{};
    QDBusConnection(connectionName_).send(signal);
}

void FakePortal::leaveBus() {
    // Blocks until the name has been given up. The connection and the object remain, so only the
    // name's owner changes on the bus.
    QMetaObject::invokeMethod(anchor_.get(), [this] { QDBusConnection(connectionName_).unregisterService(portalService); }, Qt::BlockingQueuedConnection);
}

}  // namespace korvel::test
