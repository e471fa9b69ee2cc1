/*
 * Accepts peers on a listening Unix socket and turns each one running under the same effective
 * user ID into an IPCConnection answered by the shared service handler. A single acceptor thread
 * polls, checks and adopts peers, and it alone changes the connection list until the destructor
 * has joined it. The mutex guards that list against counting from other threads. Shutdown signals
 * an eventfd, joins the acceptor, and only then destroys the connections.
 */
#include "KORVELPlatform/IPC/IPCListener.h"

#include <cerrno>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "KORVELPlatform/IPC/IPCSocket.h"

namespace korvel {

struct IPCListener::Core {
    Core(FileDescriptor listeningSocket, Executor& callExecutor, IPCCallHandler exported, IPCListenerOptions listenerOptions)
        : listening(std::move(listeningSocket)),
          executor(callExecutor),
          service(std::move(exported)),
          options(std::move(listenerOptions)),
          wake(::eventfd(0, EFD_CLOEXEC)) {}

    FileDescriptor listening;
    Executor& executor;
    IPCCallHandler service;
    IPCListenerOptions options;
    // Nothing reads this event back, so once written it stays readable and a stop signalled before
    // the acceptor reaches `poll` is not lost.
    FileDescriptor wake;
    // Set only when `open` bound the socket itself; an inherited socket leaves it empty, so the
    // destructor unlinks nothing.
    std::optional<std::filesystem::path> boundPath;
    mutable std::mutex mutex;
    std::list<std::unique_ptr<IPCConnection>> connections;
    std::thread acceptor;

    void acceptLoop() {
        for (;;) {
            pollfd watched[2] = {{listening.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the listening socket, so stopping wins over a peer that is waiting at
            // the same moment.
            if (watched[1].revents != 0) return;
            if (watched[0].revents == 0) continue;
            FileDescriptor peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer.valid()) {
                // The peer may have given up already (ECONNABORTED), or descriptors ran out for a
                // moment; keep serving either way, without spinning.
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            }
            const auto uid = peerUserID(peer.get());
            if (!uid || *uid != ::geteuid()) {
                // A peer whose user ID could not be read is dropped too, but without the callback,
                // as there is no ID to report.
                if (uid && options.onPeerRefused) options.onPeerRefused(*uid);
                continue;  // closed unanswered as `peer` goes
            }
            adopt(std::move(peer));
        }
    }

    void adopt(FileDescriptor peer) {
        // Declared outside the locked block so that lost connections are destroyed after the mutex
        // is released, on the early return as well.
        std::list<std::unique_ptr<IPCConnection>> finished;
        {
            std::lock_guard lock(mutex);
            // Lost connections are collected here, off their own reading threads.
            for (auto it = connections.begin(); it != connections.end();) {
                // Taken before the splice, which moves the node into `finished`; advancing `it`
                // afterwards would walk that list instead.
                auto next = std::next(it);
                if (!(*it)->isOpen()) finished.splice(finished.end(), connections, it);
                it = next;
            }
            // Lost connections no longer count here: with a maximum of 4 and 4 entries, one of
            // them lost, 3 remain and the peer is taken.
            if (connections.size() >= options.maximumConnections) return;  // closed unanswered as `peer` goes
        }
        // Gone before the new one is made: joining their threads gives back the stacks and tasks
        // that a new reading thread may need when the process is at its limits.
        finished.clear();
        std::unique_ptr<IPCConnection> connection;
        try {
            connection = std::make_unique<IPCConnection>(std::move(peer), executor, service, options.connection);
        } catch (const std::exception&) {
            // No thread (or memory) for this peer: it is closed, the others are served on.
            return;
        }
        // If the connection was lost since its construction, the handler runs right here, which is
        // why the mutex is not held yet.
        if (options.onConnectionLost) connection->setCloseHandler(options.onConnectionLost);
        std::lock_guard lock(mutex);
        connections.push_back(std::move(connection));
    }
};

std::unique_ptr<IPCListener> IPCListener::open(Executor& executor, IPCCallHandler service, IPCListenerOptions options) {
    if (auto inherited = inheritedListeningSocket()) {
        return std::make_unique<IPCListener>(std::move(*inherited), executor, std::move(service), std::move(options));
    }
    const auto path = runtimeSocketPath();
    auto listener = std::make_unique<IPCListener>(bindListeningSocket(path), executor, std::move(service), std::move(options));
    listener->core_->boundPath = path;
    return listener;
}

IPCListener::IPCListener(FileDescriptor listening, Executor& executor, IPCCallHandler service, IPCListenerOptions options)
    : core_(std::make_unique<Core>(std::move(listening), executor, std::move(service), std::move(options))) {
    if (!core_->wake.valid()) throw IPCError(IPCErrorKind::setupFailed, "The listener could not create its wake-up event.");
    ignoreBrokenPipeSignal();
    // The raw pointer stays valid because the destructor joins this thread before `core_` is
    // released.
    core_->acceptor = std::thread([core = core_.get()] { core->acceptLoop(); });
}

IPCListener::~IPCListener() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(core_->wake.get(), &one, sizeof one);
    core_->acceptor.join();
    std::list<std::unique_ptr<IPCConnection>> connections;
    {
        std::lock_guard lock(core_->mutex);
        // Swapped out so the connections are destroyed without the mutex, leaving it free for a
        // close handler that calls `openConnectionCount`.
        connections.swap(core_->connections);
    }
    connections.clear();
    if (core_->boundPath) ::unlink(core_->boundPath->c_str());
}

const std::optional<std::filesystem::path>& IPCListener::boundPath() const { return core_->boundPath; }

std::size_t IPCListener::openConnectionCount() const {
    std::lock_guard lock(core_->mutex);
    std::size_t count = 0;
    // Lost connections stay listed until the next peer is adopted, so the list's size could be too
    // high.
    for (const auto& connection : core_->connections) count += connection->isOpen() ? 1 : 0;
    return count;
}

}  // namespace korvel
