#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/IPC/IPCError.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/Result.h"

namespace korvel {

namespace ipc {
struct ConnectionCore;
struct ReplyState;
}  // namespace ipc

class IPCRemoteObject;

// The answer to one call received from the peer. It is sent exactly once: the first `succeed` or
// `fail` goes out and later ones are ignored (they return false); when every copy is dropped
// unanswered, the caller receives an error saying so. Any thread may answer. Answering after the
// connection was lost does nothing.
class IPCReply {
public:
    bool succeed(std::string_view payload) const;
    bool fail(std::string_view description) const;

private:
    friend struct ipc::ConnectionCore;
    explicit IPCReply(std::shared_ptr<ipc::ReplyState> state) : state_(std::move(state)) {}
    std::shared_ptr<ipc::ReplyState> state_;
};

// What a call's reply handler gets: the reply's bytes, or why there are none. Reply handlers run
// on the connection's reading thread and must be quick: decide a one-shot, post to an executor.
using IPCOutcome = Result<std::string, IPCError>;
using IPCReplyHandler = std::function<void(IPCOutcome)>;

struct IPCConnectionOptions {
    // The largest frame accepted or sent (kind, call id and payload). A peer that sends a bigger
    // one fails the connection; a call that would need one is refused locally.
    std::size_t maximumFrameBytes = 64u << 20;
    // Runs the handlers of incoming calls on the connection's reading thread, in arrival order,
    // instead of on the executor: one thread hand-off less per call, for handlers that only hand
    // their work on and return (as the runtime's do). A handler that blocks then stalls the whole
    // connection, and one that waits for a reply on the same connection never gets it.
    bool handleCallsOnReadingThread = false;
    // Frames are never written with a blocking send: what the socket does not take at once waits
    // in the connection's own queue, sent by its reading thread as the peer reads. While more
    // than `pauseReadingAboveUnsentBytes` wait there, or more than `maximumUnansweredCalls` of
    // the peer's calls are unanswered, no more of its frames are read (its own sends then wait in
    // its socket). A queue past `closeAboveUnsentBytes` (a peer that stopped reading) fails the
    // connection; one frame alone is always queued, whatever its size within the frame limit.
    std::size_t pauseReadingAboveUnsentBytes = 16u << 20;
    std::size_t closeAboveUnsentBytes = 64u << 20;
    std::size_t maximumUnansweredCalls = 1024;
};

// A proxy for an object of the peer: its root, or an object it passed along with a call. Calls
// through one proxy reach the object in the order they were made. Copies are cheap.
class IPCRemoteObject {
public:
    void call(std::string_view method, std::string_view arguments, IPCReplyHandler onReply) const;
    // The one-shot fails with an IPCError.
    OneShot<std::string> call(std::string_view method, std::string_view arguments) const;
    bool isConnected() const;

private:
    friend struct ipc::ConnectionCore;
    friend class IPCConnection;
    IPCRemoteObject(std::shared_ptr<ipc::ConnectionCore> core, std::uint64_t objectID)
        : core_(std::move(core)), objectID_(objectID) {}
    std::shared_ptr<ipc::ConnectionCore> core_;
    std::uint64_t objectID_;
};

// One call from the peer: the method name, the argument bytes, the object the caller passed
// along for this call (the event sink of a stream), and the reply it waits for.
struct IPCIncomingCall {
    std::string method;
    std::string arguments;
    std::optional<IPCRemoteObject> passedObject;
    IPCReply reply;
};

// Answers the calls addressed to one object.
using IPCCallHandler = std::function<void(IPCIncomingCall)>;

// One end of a connected Unix stream socket carrying calls both ways (see IPCFrame.h for the
// frames). Each call gets exactly one reply; many calls may be outstanding at once and replies
// may come in any order. A call may pass a local object to the peer for the call's duration: the
// peer's calls to it (back-calls) run one at a time, in the order sent, until the call's reply
// arrives. Calls to the exported root object run concurrently on the executor (or see
// `handleCallsOnReadingThread`).
//
// Writes never block the calling thread (see IPCConnectionOptions), and the memory a frame takes is
// what has arrived of it, not what its header announces.
//
// When the connection is lost (the peer closed it or died, a write failed, a frame broke the
// protocol or the size limit, the peer stopped reading, or `close` was called) every outstanding call is answered at once
// with an `IPCErrorKind::connectionLost` error, later calls fail the same way, and the close
// handler runs once. Nothing waits on a dead connection.
//
// Thread-safe. Destroying the object closes the connection.
class IPCConnection {
public:
    // Takes over a connected stream socket. `exported` answers the peer's calls to our root
    // object; without it such calls get an error reply. Handlers run on `executor`, which must
    // outlive the connection.
    IPCConnection(FileDescriptor socket, Executor& executor, IPCCallHandler exported = {},
                  IPCConnectionOptions options = {});
    ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    // Connects to a listening socket. Throws IPCError (setupFailed).
    static std::unique_ptr<IPCConnection> connect(const std::filesystem::path& socketPath, Executor& executor,
                                                  IPCCallHandler exported = {}, IPCConnectionOptions options = {});

    // Calls the peer's root object. With `passedObject`, the peer may call that handler back
    // until this call's reply arrives. When the connection is already lost or the call is too
    // large, `onReply` runs at once on the calling thread.
    void call(std::string_view method, std::string_view arguments, IPCReplyHandler onReply);
    void call(std::string_view method, std::string_view arguments, IPCCallHandler passedObject, IPCReplyHandler onReply);
    OneShot<std::string> call(std::string_view method, std::string_view arguments, IPCCallHandler passedObject = {});

    IPCRemoteObject root() const;

    // Runs once when the connection is lost, with the reason, on the thread that noticed. Runs at
    // once when it is lost already.
    void setCloseHandler(std::function<void(const IPCError&)> handler);

    void close();
    bool isOpen() const;
    std::optional<IPCError> failure() const;

private:
    std::shared_ptr<ipc::ConnectionCore> core_;
    std::thread reader_;
};

}  // namespace korvel
