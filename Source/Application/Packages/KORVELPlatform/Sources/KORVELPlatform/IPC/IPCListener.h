#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/IPC/IPCConnection.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

struct IPCListenerOptions {
    IPCConnectionOptions connection;
    // Connections served at once, and so reading threads: a peer that connects beyond it is
    // closed at once, unanswered, while the others go on.
    std::size_t maximumConnections = 64;
    // Told of every accepted connection that is lost, with the reason (for logging). Runs on the
    // thread that noticed the loss.
    std::function<void(const IPCError&)> onConnectionLost;
    // Told of every peer refused for running as another user.
    std::function<void(uid_t)> onPeerRefused;
};

// Accepts connections on a listening Unix socket and exports one object (`service`) on each. The
// transport is private to the user: every peer is checked with SO_PEERCRED and one that runs as
// another user is closed unanswered. Connections live until they are lost or the listener goes. A
// connection that cannot be served (beyond `maximumConnections`, or when no thread can be made for
// it) is closed and nothing else is touched.
// Destroying the listener stops accepting and closes every connection.
class IPCListener final {
public:
    // The runtime's listener: the socket handed over by socket activation (see
    // `inheritedListeningSocket`), else a socket bound at `runtimeSocketPath()`. Throws IPCError.
    static std::unique_ptr<IPCListener> open(Executor& executor, IPCCallHandler service, IPCListenerOptions options = {});

    // Serves an already-listening socket.
    IPCListener(FileDescriptor listening, Executor& executor, IPCCallHandler service, IPCListenerOptions options = {});
    ~IPCListener();
    IPCListener(const IPCListener&) = delete;
    IPCListener& operator=(const IPCListener&) = delete;

    // The path this listener bound itself; nothing for an inherited or adopted socket. A bound
    // socket file is removed when the listener goes.
    const std::optional<std::filesystem::path>& boundPath() const;

    // Connections accepted and not yet lost.
    std::size_t openConnectionCount() const;

private:
    struct Core;
    std::unique_ptr<Core> core_;
};

}  // namespace korvel
