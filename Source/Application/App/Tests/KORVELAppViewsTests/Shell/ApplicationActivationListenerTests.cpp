/*
 * Plays both copies of the program in one process: the owner, which holds the lock and listens on
 * a socket, and a second copy that is refused and asks the owner to come forward. The socket's
 * path follows from the root folder, which is how the two sides meet. Requests are heard through
 * the Qt event loop, so the tests wait with that loop running before they count signals.
 */
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include "Application/KORVELApplicationActivation.h"
#include "Application/KORVELApplicationOwnership.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Shell/ApplicationActivationListener.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Ownership = KORVELApplicationOwnership;
using OwnershipError = KORVELApplicationOwnership::OwnershipError;
constexpr std::string_view identifier = "app.korvel.Tessary";

// The refused copy's side, in this process: acquire, then the launch failure with a scripted alert.
void launchRefusedCopy(const std::filesystem::path& root, std::string& shownMessage) {
    // Works only while the caller holds the lock on this root, as acquire has to throw. If it does
    // not, the helper returns early, the message stays empty and the caller's comparison fails.
    const auto error = thrownError<OwnershipError>([&] { Ownership::acquire(root, identifier); });
    ASSERT_TRUE(error);
    AlertPresenter presenter;
    presenter.setScript([&](const KORVELAlert& alert, QMessageBox&) {
        shownMessage = alert.messageText;
        return KORVELAlertResponse{};
    });
    Ownership::presentLaunchFailure(*error, identifier, root, presenter);
}

// Sends raw bytes, so tests can also send malformed requests. MSG_NOSIGNAL turns a closed peer
// into an error return; without it SIGPIPE could end the test process.
void send(const std::filesystem::path& socket, std::string_view bytes) {
    FileDescriptor connection = connectToSocket(socket);
    ASSERT_EQ(::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

}  // namespace

TEST(ApplicationActivationListener, RefusedCopyActivatesTheOwnerOnce) {
    TemporaryFolder folder;
    const auto root = folder / "root";
    // Kept in a variable because the lock must be held while the second copy tries to take it.
    auto ownership = Ownership::acquire(root, identifier);
    ApplicationActivationListener listener(root, std::string(identifier));
    QSignalSpy activated(&listener, &ApplicationActivationListener::activationRequested);

    std::string shown;
    launchRefusedCopy(root, shown);
    EXPECT_EQ(shown, "KORVEL is already running");
    ASSERT_TRUE(activated.wait(2000));
    // Leaves time for a second signal, so that the count of 1 means once and not merely at least
    // once.
    QTest::qWait(50);
    EXPECT_EQ(activated.count(), 1);
}

TEST(ApplicationActivationListener, CorruptRecordActivatesNothing) {
    TemporaryFolder folder;
    const auto root = folder / "root";
    auto ownership = Ownership::acquire(root, identifier);
    ApplicationActivationListener listener(root, std::string(identifier));
    QSignalSpy activated(&listener, &ApplicationActivationListener::activationRequested);
    // The running copy's record is damaged while it holds the lock.
    ASSERT_EQ(::pwrite(ownership.descriptor(), "{\"pro", 5, 0), 5);
    // Five bytes remain, an unfinished JSON object. They are written through the owner's own
    // descriptor, so the lock stays held and the second copy is still refused.
    ASSERT_EQ(::ftruncate(ownership.descriptor(), 5), 0);

    std::string shown;
    launchRefusedCopy(root, shown);
    EXPECT_EQ(shown, "KORVEL is already running");
    // A signal that must not come can only be given time to arrive.
    QTest::qWait(100);
    EXPECT_EQ(activated.count(), 0);
}

TEST(ApplicationActivationListener, HearsOnlyWellFormedRequestsForItsIdentifier) {
    TemporaryFolder folder;
    const auto root = folder / "root";
    ApplicationActivationListener listener(root, std::string(identifier));
    QSignalSpy activated(&listener, &ApplicationActivationListener::activationRequested);
    EXPECT_EQ(listener.socketPath(), KORVELApplicationActivation::socketPath(root));

    send(listener.socketPath(), "activate app.korvel.Other");
    // Begins like a valid request but runs on too long; it must be dropped whole, not cut to the
    // part that fits.
    send(listener.socketPath(), "activate app.korvel.Tessary and then some more bytes than any request holds, and more");
    send(listener.socketPath(), "activate");
    QTest::qWait(100);
    EXPECT_EQ(activated.count(), 0);

    send(listener.socketPath(), KORVELApplicationActivation::requestMessage(identifier));
    send(listener.socketPath(), KORVELApplicationActivation::requestMessage(identifier));
    // Two equal requests give two signals, so they are not merged, and the bad ones before them
    // did not stop the listener.
    ASSERT_TRUE(QTest::qWaitFor([&] { return activated.count() == 2; }, 2000));

    // The socket goes with its listener.
    std::filesystem::path otherSocket;
    {
        // A different root gives a different socket, and ending this listener removes its own file
        // only.
        ApplicationActivationListener other(folder / "other", std::string(identifier));
        otherSocket = other.socketPath();
        EXPECT_TRUE(std::filesystem::exists(otherSocket));
        EXPECT_NE(otherSocket, listener.socketPath());
    }
    EXPECT_FALSE(std::filesystem::exists(otherSocket));
    EXPECT_TRUE(std::filesystem::exists(listener.socketPath()));
}
