/*
 * Exercises FileRevealer against a D-Bus daemon started for the test, and FolderChooser through a
 * scripted dialog. PrivateBus starts the daemon and publishes its address; a recording object on
 * one connection plays the file manager while the revealer calls it from another. When no file
 * manager answers, the revealer turns to a callback that opens the enclosing folder, and its
 * finished signal carries the outcome. The moc include at the end is needed because a Q_OBJECT
 * class is defined in a source file.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Views/Shell/FileRevealer.h"
#include "Views/Shell/FolderChooser.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// A file manager on a private bus that only records what it was asked to show.
class RecordingFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;
    QString startupID;

public slots:
    // The object is registered with ExportScriptableSlots, so without Q_SCRIPTABLE this slot could
    // not be called over the bus. The class info above sets the interface name, which Qt would
    // otherwise derive from the class name.
    Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString& startupId) {
        shown = uris;
        startupID = startupId;
    }
};

// A private session bus of our own, ended with the object.
class PrivateBus {
public:
    // Every early return leaves address_ empty, whether the executable is missing, no output comes
    // in time or the stream ends. Callers test for the empty address.
    PrivateBus() {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        ChildProcessOptions options;
        options.executable = "/usr/bin/dbus-daemon";
        // --nofork keeps the daemon in the spawned process, so daemon_ refers to the bus itself.
        // --print-address=1 writes the address to standard output, where the loop below reads it.
        options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
        daemon_.emplace(ChildProcess::spawn(options));
        std::string line;
        // The address may arrive in pieces, so reading goes on until a newline is seen. The limit
        // of 5000 applies to each wait, not to the whole loop.
        while (line.find('\n') == std::string::npos) {
            if (!waitReadable(daemon_->standardOutput(), 5000) || readSome(daemon_->standardOutput(), line) <= 0) return;
        }
        address_ = QString::fromStdString(line.substr(0, line.find('\n')));
    }
    const QString& address() const { return address_; }

private:
    std::optional<ChildProcess> daemon_;
    QString address_;
};

using Outcome = FileRevealer::Outcome;

}  // namespace

TEST(FileRevealer, AsksTheFileManagerToShowTheFile) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    {
        // Two names give two separate connections; connecting twice under one name would hand back
        // the same one.
        QDBusConnection service = QDBusConnection::connectToBus(bus.address(), "file-manager");
        QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "revealer");
        ASSERT_TRUE(service.isConnected() && client.isConnected());
        RecordingFileManager manager;
        ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportScriptableSlots));
        ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

        int folderOpened = 0;
        FileRevealer revealer(client, [&](const QUrl&) { return ++folderOpened > 0; });
        QSignalSpy finished(&revealer, &FileRevealer::finished);
        // The spaces and the # test the encoding: they must arrive as %20 and %23, since a bare #
        // would start a URL fragment and cut the name short.
        revealer.reveal("/data/Sessions/Notes and plans #1.md");
        ASSERT_TRUE(finished.wait(5000));
        EXPECT_EQ(finished.front().front().value<Outcome>(), Outcome::shownByFileManager);
        EXPECT_EQ(manager.shown, QStringList{"file:///data/Sessions/Notes%20and%20plans%20%231.md"});
        EXPECT_EQ(manager.startupID, "");
        EXPECT_EQ(folderOpened, 0);
        service.unregisterService("org.freedesktop.FileManager1");
    }
    // Qt keeps named connections for the whole process, so they are dropped by name once the
    // handles in the block are gone.
    QDBusConnection::disconnectFromBus("file-manager");
    QDBusConnection::disconnectFromBus("revealer");
}

TEST(FileRevealer, OpensTheFolderWhenNoFileManagerAnswers) {
    struct Case {
        const char* name;
        bool withBus;
        bool opens;
        Outcome expected;
    };
    PrivateBus bus;
    const std::vector<Case> cases = {
        {"bus without a file manager", true, true, Outcome::openedFolder},
        {"no bus at all", false, true, Outcome::openedFolder},
        {"the folder cannot be opened either", false, false, Outcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a daemon just the first case is dropped; the two that need no bus still run.
        if (c.withBus && bus.address().isEmpty()) continue;
        QDBusConnection connection =
            c.withBus ? QDBusConnection::connectToBus(bus.address(), "lonely") : QDBusConnection(QString("unconnected"));
        std::vector<QUrl> opened;
        FileRevealer revealer(connection, [&](const QUrl& url) {
            opened.push_back(url);
            return c.opens;
        });
        QSignalSpy finished(&revealer, &FileRevealer::finished);
        revealer.reveal("/data/Exports/report.pdf");
        EXPECT_EQ(finished.count(), 0);  // always on a later turn
        ASSERT_TRUE(finished.wait(6000));
        EXPECT_EQ(finished.front().front().value<Outcome>(), c.expected);
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl("file:///data/Exports")});
    }
    QDBusConnection::disconnectFromBus("lonely");
}

TEST(FolderChooser, OffersFoldersOnlyFromTheStartFolder) {
    TemporaryFolder folder;
    FolderChooser chooser;
    // The script takes the place of the user: it sees the dialog as choose() has set it up, and
    // the path it returns becomes the result.
    chooser.setScript([&](QFileDialog& dialog) -> std::optional<std::filesystem::path> {
        EXPECT_EQ(dialog.windowTitle(), "Choose a Backup Folder");
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_EQ(dialog.labelText(QFileDialog::Accept), "Use Folder");
        EXPECT_EQ(std::filesystem::path(dialog.directory().absolutePath().toStdString()), folder.path());
        return folder / "chosen";
    });
    FolderChooser::Request request;
    request.title = "Choose a Backup Folder";
    request.prompt = "Use Folder";
    request.startFolder = folder.path();
    EXPECT_EQ(chooser.choose(request), folder / "chosen");
    chooser.setScript([](QFileDialog&) -> std::optional<std::filesystem::path> { return std::nullopt; });
    FolderChooser::Request plain;
    plain.title = "Choose";
    EXPECT_FALSE(chooser.choose(plain));
}

#include "FileRevealerTests.moc"
