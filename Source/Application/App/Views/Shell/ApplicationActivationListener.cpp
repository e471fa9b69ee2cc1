/*
 * Waits on a local socket for requests to activate the application and emits a signal for each
 * valid one. The event loop drives it: the listening notifier leads to `acceptConnections`, which
 * gives each accepted connection its own notifier, timer and entry in `pending`. An entry ends
 * through one shared lambda, on end of input, error, excess length or time-out, and just a
 * complete, exactly matching message emits the signal. Nothing here blocks, as all reads and
 * accepts are non-blocking.
 */
#include "Views/Shell/ApplicationActivationListener.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <list>
#include <sys/socket.h>
#include <unistd.h>

#include "Application/KORVELApplicationActivation.h"
#include "KORVELPlatform/IPC/IPCError.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace {

// One accepted connection, read until its writer closes it, the limit or the time-out.
struct PendingConnection {
    // Members are destroyed in reverse order, so the socket stays open until its notifier and
    // timer are gone.
    FileDescriptor socket;
    std::string received;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> timeout;
};

}  // namespace

struct ApplicationActivationListener::State {
    std::filesystem::path path;
    std::string expectedMessage;
    FileDescriptor listening;
    std::unique_ptr<QSocketNotifier> notifier;
    // A list, because the lambdas hold iterators to their own entries, and these stay valid while
    // other entries come and go.
    std::list<PendingConnection> pending;
};

ApplicationActivationListener::ApplicationActivationListener(const std::filesystem::path& root, std::string bundleIdentifier,
                                                             QObject* parent)
    : QObject(parent), state_(std::make_unique<State>()) {
    const auto path = KORVELApplicationActivation::socketPath(root);
    // Thrown before anything is bound. The destructor does not run for a throwing constructor, so
    // no file is removed.
    if (!path) throw IPCError(IPCErrorKind::setupFailed, "XDG_RUNTIME_DIR is not set to an absolute path, so activation has no socket.");
    state_->path = *path;
    state_->expectedMessage = KORVELApplicationActivation::requestMessage(bundleIdentifier);
    state_->listening = bindListeningSocket(state_->path, maximumPendingConnections);
    // Accepting drains every pending connection and must stop, not wait, when none is left.
    ::fcntl(state_->listening.get(), F_SETFL, ::fcntl(state_->listening.get(), F_GETFL) | O_NONBLOCK);
    state_->notifier = std::make_unique<QSocketNotifier>(state_->listening.get(), QSocketNotifier::Read);
    connect(state_->notifier.get(), &QSocketNotifier::activated, this, [this] { acceptConnections(); });
}

ApplicationActivationListener::~ApplicationActivationListener() {
    // Drops unfinished connections without the finishing lambda, so destruction emits no signal.
    // Each notifier goes before the descriptor it watches.
    state_->pending.clear();
    state_->notifier.reset();
    state_->listening.reset();
    ::unlink(state_->path.c_str());
}

const std::filesystem::path& ApplicationActivationListener::socketPath() const { return state_->path; }

void ApplicationActivationListener::acceptConnections() {
    for (;;) {
        FileDescriptor socket(::accept4(state_->listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.valid()) return;  // EAGAIN: none left; anything else: try again on the next wake-up
        // Connections of other users are dropped unread; the loop goes on to the next one.
        if (peerUserID(socket.get()) != ::geteuid()) continue;
        // With 8 entries waiting, a ninth connection is accepted and dropped at once, not left in
        // the queue.
        if (state_->pending.size() >= static_cast<std::size_t>(maximumPendingConnections)) continue;

        auto& connection = state_->pending.emplace_back();
        const auto position = std::prev(state_->pending.end());
        connection.socket = std::move(socket);
        // The single way out for an entry. It erases the entry `position` refers to, so callers
        // must return right after it and not touch `position` again.
        auto finish = [this, position](bool heard) {
            // Compared first, because erasing the entry destroys the received text.
            const bool matches = heard && position->received == state_->expectedMessage;
            // Neither may call again once the entry is gone; and deleting a notifier or timer inside its own
            // signal is not allowed, so the loop deletes them.
            position->notifier->setEnabled(false);
            position->timeout->stop();
            QObject::disconnect(position->notifier.get(), nullptr, this, nullptr);
            QObject::disconnect(position->timeout.get(), nullptr, this, nullptr);
            // Released from the entry, or the erase below would delete them on the spot.
            position->notifier.release()->deleteLater();
            position->timeout.release()->deleteLater();
            state_->pending.erase(position);
            // Emitted last, when the entry is gone and the list is consistent for whatever the
            // slots do.
            if (matches) emit activationRequested();
        };
        connection.timeout = std::make_unique<QTimer>();
        connection.timeout->setSingleShot(true);
        connect(connection.timeout.get(), &QTimer::timeout, this, [finish] { finish(false); });
        // Covers the whole connection and is not restarted by arriving data, so sending slowly
        // does not extend it. A full message whose sender has not closed by then is dropped too.
        connection.timeout->start(connectionTimeoutMilliseconds);
        connection.notifier = std::make_unique<QSocketNotifier>(connection.socket.get(), QSocketNotifier::Read);
        connect(connection.notifier.get(), &QSocketNotifier::activated, this, [position, finish] {
            // One byte more than the limit, so a single read can already show that a message is
            // too long. A message of exactly the limit is still accepted.
            char buffer[KORVELApplicationActivation::maximumMessageBytes + 1];
            for (;;) {
                const ssize_t count = ::recv(position->socket.get(), buffer, sizeof buffer, 0);
                if (count > 0) {
                    position->received.append(buffer, static_cast<std::size_t>(count));
                    if (position->received.size() > KORVELApplicationActivation::maximumMessageBytes) return finish(false);
                    continue;
                }
                // The sender has closed its end, which marks the message as complete; until then
                // even a matching text is not acted on.
                if (count == 0) return finish(true);
                if (errno == EINTR) continue;
                // Nothing more for now: what has arrived stays in the entry, and the notifier
                // calls again when more comes.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return finish(false);
            }
        });
    }
}

}  // namespace korvel
