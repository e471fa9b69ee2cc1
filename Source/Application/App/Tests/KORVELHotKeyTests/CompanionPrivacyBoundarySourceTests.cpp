/*
 * Runs the companion's D-Bus listener against a private bus and counts how often it reports a
 * privacy boundary. Signals come from two kinds of sender: dbus-send, which is just another
 * program on the bus, and FakeLogin, which owns logind's name and answers the question about the
 * session. Signals that should count are awaited one at a time; for those that should not, a
 * further signal that does count is sent behind them as a mark. The last test needs no bus and
 * checks what is logged when neither can be reached.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QUuid>

#include <memory>
#include <string>
#include <vector>

#include "KORVELPlatform/Logger.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/PrivateServers.h"
#include "Views/Companion/CompanionPrivacyBoundarySource.h"

namespace korvel {
namespace {

using test::spinUntil;

// FakeLogin hands out this path in its answer, and the tests send the session's signals from it,
// so both must use the same one.
const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_3test");

// logind as far as the companion asks: it owns org.freedesktop.login1, answers GetSessionByPID
// with one session and sends that session's signals and the manager's when told to.
class FakeLogin final : public QDBusVirtualObject {
public:
    // The random connection name gives the fake a connection of its own, separate from other
    // connections in this process. It owns logind's bus name, which is what sets its signals apart
    // from those of dbus-send.
    explicit FakeLogin(const std::string& address)
        : name_(QStringLiteral("fake-login-") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
          bus_(QDBusConnection::connectToBus(QString::fromStdString(address), name_)) {
        // True only when connecting, taking the name and registering the object all succeeded; the
        // first failure stops the rest.
        running_ = bus_.isConnected() && bus_.registerService(QStringLiteral("org.freedesktop.login1")) &&
                   bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this);
    }
    ~FakeLogin() override {
        // Taken off the bus before the object goes away, so no later call can reach it.
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(name_);
    }
    bool isRunning() const { return running_; }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Any other call is left unhandled, and the process id in the question is not looked at:
        // every caller gets the same session.
        if (message.member() != QLatin1String("GetSessionByPID")) return false;
        // The answer must be typed as an object path, which D-Bus keeps distinct from a string.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath))));
        return true;
    }

    void signal(const QString& path, const QString& interface, const QString& member, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createSignal(path, interface, member);
        message.setArguments(arguments);
        // Sent on the connection that owns org.freedesktop.login1, so receivers see it as coming
        // from logind.
        bus_.send(message);
    }

private:
    // Declared before bus_ because members are initialised in this order and the connection is
    // opened under this name.
    QString name_;
    QDBusConnection bus_;
    bool running_ = false;
};

class PrivacyBoundaries : public ::testing::Test {
protected:
    // Declared before the bus, which is started in it, so the folder is removed only after the bus
    // object is gone.
    test::TemporaryFolder folder;
    std::unique_ptr<test::PrivateSessionBus> bus;
    int crossings = 0;

    void SetUp() override {
        if (::access(test::PrivateSessionBus::executable, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        bus = std::make_unique<test::PrivateSessionBus>(folder.path());
        ASSERT_FALSE(bus->address().empty()) << "the session bus did not start";
    }
    // A signal as any other program on the bus would send it.
    void send(const std::string& path, const std::string& member, const std::string& argument = {}) {
        std::vector<std::string> arguments{"--bus=" + bus->address(), "--type=signal", path, member};
        // dbus-send takes arguments as type:value, for example boolean:true; without one the
        // signal has an empty body.
        if (!argument.empty()) arguments.push_back(argument);
        ASSERT_TRUE(test::runProgram("/usr/bin/dbus-send", arguments));
    }
    // Signals arrive in order: once a boundary sent after others has been heard, so have they.
    void expectCrossingsAfterMark(int expected) {
        send("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true");
        EXPECT_TRUE(spinUntil([&] { return crossings >= expected + 1; }));
        // The mark is a crossing too: with 2 expected the count must stand at 3. It is then set
        // back to 2, so the numbers in the test go on as if no mark had been sent.
        EXPECT_EQ(crossings, expected + 1);
        crossings = expected;
    }
};

TEST_F(PrivacyBoundaries, SaversAnyoneAnnouncesAndLogindsOwnSignalsEachCrossOnce) {
    // Started before the source, so that logind's name already has an owner when the source asks
    // for its session.
    FakeLogin login(bus->address());
    ASSERT_TRUE(login.isRunning());
    // The one bus stands in for both: logind's name and signals live on it as on the system bus.
    DBusCompanionPrivacyBoundarySource source({bus->address(), bus->address()});
    source.start([&] { ++crossings; });

    send("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true");
    ASSERT_TRUE(spinUntil([&] { return crossings == 1; }));
    send("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver.ActiveChanged", "boolean:true");
    ASSERT_TRUE(spinUntil([&] { return crossings == 2; }));
    // The saver going off is not a boundary, so the count stays at 2.
    send("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:false");
    expectCrossingsAfterMark(2);

    const QString manager = QStringLiteral("/org/freedesktop/login1");
    login.signal(manager, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), {true});
    ASSERT_TRUE(spinUntil([&] { return crossings == 3; }));
    // logind sends true before the machine sleeps and false after it wakes; only the first is to
    // count.
    login.signal(manager, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), {false});
    expectCrossingsAfterMark(3);
    // The session is found asynchronously; its signals count once it is. A lock of the retries
    // heard late lands in the pause after them.
    ASSERT_TRUE(spinUntil([&] {
        // A signal sent before the source listens to the session is lost, so Lock is repeated
        // every 200 ms until one has been counted.
        login.signal(sessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), {});
        return spinUntil([&] { return crossings > 3; }, std::chrono::milliseconds(200));
    }));
    // The condition never holds, so this simply handles events for 300 ms and lets the locks still
    // under way arrive.
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    // How many of the repeated locks were counted depends on timing, so the count is set by hand
    // to a known value.
    crossings = 4;
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString session = QStringLiteral("org.freedesktop.login1.Session");
    // The arguments are those of the standard signal: the interface, the changed values and the
    // names of invalidated ones. The session becoming inactive counts as a boundary.
    login.signal(sessionPath, properties, QStringLiteral("PropertiesChanged"),
                 {session, QVariantMap{{QStringLiteral("Active"), false}}, QStringList()});
    ASSERT_TRUE(spinUntil([&] { return crossings == 5; }));
    login.signal(sessionPath, properties, QStringLiteral("PropertiesChanged"),
                 {session, QVariantMap{{QStringLiteral("Active"), true}}, QStringList()});
    // The same change under another interface's name, which must be ignored although path and
    // sender are right.
    login.signal(sessionPath, properties, QStringLiteral("PropertiesChanged"),
                 {QStringLiteral("org.freedesktop.login1.User"), QVariantMap{{QStringLiteral("Active"), false}}, QStringList()});
    // Another session's lock, and logind's signals from a program that is not logind, count nothing.
    login.signal(QStringLiteral("/org/freedesktop/login1/session/_9other"), session, QStringLiteral("Lock"), {});
    // These two carry the right paths and members and differ from the counted ones only in their
    // sender.
    send("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true");
    send(sessionPath.toStdString(), "org.freedesktop.login1.Session.Lock");
    expectCrossingsAfterMark(5);

    source.stop();
    send("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true");
    // A mark cannot help here, since a stopped source hears none; the test waits 300 ms for a
    // crossing that must not come.
    EXPECT_FALSE(spinUntil([&] { return crossings > 5; }, std::chrono::milliseconds(300)));
}

TEST(PrivacyBoundariesWithoutBuses, UnreachableBusesAreSkippedWithOneLineEach) {
    std::vector<std::string> lines;
    // The sink is shared by the whole process and refers to the local list, so it is removed below
    // before the list goes out of scope. Lines of other categories are left out.
    Logger::setSinkForTesting([&](Logger::Level, std::string_view, std::string_view category, std::string_view message) {
        if (category == "Companion") lines.emplace_back(message);
    });
    {
        // The inner block destroys the source while the sink is still in place, so anything it
        // logged on its way out would be counted too.
        test::TemporaryFolder folder;
        // A socket path in a fresh folder where no server listens, so connecting fails for both
        // buses.
        const std::string nowhere = "unix:path=" + (folder / "no-bus").string();
        DBusCompanionPrivacyBoundarySource source({nowhere, nowhere});
        int crossings = 0;
        source.start([&] { ++crossings; });
        source.start([&] { ++crossings; });
        source.stop();
        EXPECT_EQ(crossings, 0);
    }
    Logger::setSinkForTesting({});
    ASSERT_EQ(lines.size(), 2u);  // a second start tries both again, quietly
    // The order is part of the check: the session bus is reported first, then the system bus.
    EXPECT_EQ(lines[0], "The session bus cannot be reached; the companion does not hear the privacy boundaries it announces.");
    EXPECT_EQ(lines[1], "The system bus cannot be reached; the companion does not hear the privacy boundaries it announces.");
}

}  // namespace
}  // namespace korvel
