/*
 * Runs a two-way call protocol over one connected socket. `IPCConnection` and `IPCRemoteObject`
 * are thin handles on a shared `ConnectionCore`, which numbers outgoing calls, matches replies to
 * them and hands the peer's calls to local handlers. Sending happens on the calling thread; what
 * the socket refuses is queued, and the one reading thread sends it later between its reads. That
 * thread stops reading while too many replies are unsent or too many calls unanswered. The first
 * failure is final: it answers the pending calls, and later ones fail at once.
 */
#include "KORVELPlatform/IPC/IPCConnection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>

#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/IPC/IPCFrame.h"
#include "KORVELPlatform/IPC/IPCSocket.h"

namespace korvel {
namespace ipc {

namespace {

// The read buffer starts at this size and returns to it after an unusually large frame.
constexpr std::size_t initialReadBuffer = 64 * 1024;

std::string inQuotes(std::string_view text) { return "“" + std::string(text) + "”"; }

IPCError lost(std::string description) { return IPCError(IPCErrorKind::connectionLost, std::move(description)); }

}  // namespace

// An object of ours that the peer may call: its calls run on its own strand, so in order.
struct LocalObject {
    LocalObject(IPCCallHandler callHandler, Executor& executor) : handler(std::move(callHandler)), strand(executor) {}
    IPCCallHandler handler;
    // Bypassed when `handleCallsOnReadingThread` is set; the reading thread then keeps the order
    // by itself.
    Strand strand;
};

// The single answer owed to one incoming call. If the last reference goes away unanswered, the
// destructor sends an error, so the peer's call does not stay pending and the count of unanswered
// calls still drops.
struct ReplyState {
    ReplyState(std::weak_ptr<ConnectionCore> owner, std::uint64_t id, std::string name)
        : core(std::move(owner)), callID(id), method(std::move(name)) {}
    ~ReplyState() {
        if (!answered.load(std::memory_order_acquire)) {
            answer(FrameKind::errorReply, "The call " + inQuotes(method) + " ended without a reply.");
        }
    }
    bool answer(FrameKind kind, std::string_view payload);

    // Weak, so a handler that holds on to a reply does not keep the core and its socket alive.
    std::weak_ptr<ConnectionCore> core;
    std::uint64_t callID;
    std::string method;
    std::atomic<bool> answered{false};
};

// The state shared by the connection, its reading thread, remote objects and posted calls. Each
// holds a shared pointer, so the core can outlive the `IPCConnection` that made it.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    ConnectionCore(FileDescriptor fd, Executor& callExecutor, IPCCallHandler exportedObject, IPCConnectionOptions connectionOptions)
        : socket(std::move(fd)), executor(callExecutor), exported(std::move(exportedObject)), options(connectionOptions) {
        // The length field has 32 bits.
        options.maximumFrameBytes = std::min<std::size_t>(options.maximumFrameBytes, UINT32_MAX);
    }

    // A sent call whose reply has not come. `passedObject` is the number of the object handed over
    // with the call, or 0 for none.
    struct Pending {
        IPCReplyHandler onReply;
        std::uint64_t passedObject;
    };

    FileDescriptor socket;
    // Held by reference, so the executor must outlive the core, even where a remote object keeps
    // the core beyond its connection.
    Executor& executor;
    IPCCallHandler exported;
    IPCConnectionOptions options;
    // Written to wake the reading thread: frames wait to be sent, or reading may resume.
    FileDescriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    std::mutex writeMutex;  // guards the socket's sending side and the queue below
    // Frames the socket did not take yet, in order; the first may be partly sent.
    std::deque<std::string> unsent;
    std::size_t unsentFront = 0;  // bytes of the first frame already sent
    // Changed only under `writeMutex`, but atomic so that `readingAllowed` can read it without the
    // lock.
    std::atomic<std::size_t> unsentBytes{0};
    // The peer's calls read and not answered yet.
    std::atomic<std::size_t> unansweredCalls{0};
    // Guards the members from `failure` to `closeHandler`. Handlers must be run after it is
    // released, because they may call back into the connection.
    mutable std::mutex mutex;
    // Set once, by `fail`, and never cleared; the first reason is the one later calls see.
    std::optional<IPCError> failure;
    std::uint64_t nextCallID = 1;
    // Starts at 1 because 0 has its own meaning: no object passed, or, as a call's target, the
    // exported object.
    std::uint64_t nextObjectID = 1;
    // Whoever takes an entry out runs its handler, either `handleFrame` or `fail`, so each
    // registered handler runs at most once.
    std::unordered_map<std::uint64_t, Pending> pending;
    // An entry lasts until the call that passed the object is answered or the connection fails.
    std::unordered_map<std::uint64_t, std::shared_ptr<LocalObject>> objects;
    std::function<void(const IPCError&)> closeHandler;

    // Reports failures through `onReply` and not by throwing. The handler may therefore run on the
    // calling thread before this returns, or on the reading thread while the frame is still being
    // written.
    void call(std::uint64_t target, std::string_view method, std::string_view arguments, IPCCallHandler passed,
              IPCReplyHandler onReply) {
        // The length is stored in a single header byte below, so a longer name could not be
        // represented.
        if (method.size() > maximumMethodBytes) {
            onReply(IPCOutcome::failure(IPCError(IPCErrorKind::callTooLarge, "The method name " + inQuotes(method) + " is longer than 255 bytes.")));
            return;
        }
        // What the length field counts: kind, call number, prefix, name and arguments, but not the
        // field itself. A 4-byte name with 10 bytes of arguments gives 1 + 8 + 17 + 4 + 10 = 40,
        // the 17 being target, object number and name length.
        const std::size_t body = 1 + 8 + callPrefixBytes + method.size() + arguments.size();
        if (body > options.maximumFrameBytes) {
            onReply(IPCOutcome::failure(IPCError(
                IPCErrorKind::callTooLarge, "The call " + inQuotes(method) + " needs a frame of " + std::to_string(body) +
                                                " bytes, over the limit of " + std::to_string(options.maximumFrameBytes) + " bytes.")));
            return;
        }
        std::uint64_t callID = 0;
        std::uint64_t objectID = 0;
        {
            std::unique_lock lock(mutex);
            if (failure) {
                IPCError error = *failure;
                // The handler may start another call, which would lock the same non-recursive
                // mutex.
                lock.unlock();
                onReply(IPCOutcome::failure(std::move(error)));
                return;
            }
            callID = nextCallID++;
            if (passed) {
                objectID = nextObjectID++;
                objects.emplace(objectID, std::make_shared<LocalObject>(std::move(passed), executor));
            }
            // Registered before the frame is sent, since the reply can arrive before `write`
            // returns and an unknown call number would close the connection. If the connection
            // fails in between, `fail` finds the entry here and answers it.
            pending.emplace(callID, Pending{std::move(onReply), objectID});
        }
        unsigned char header[frameHeaderBytes + callPrefixBytes];
        storeHeader(header, static_cast<std::uint32_t>(body), FrameKind::call, callID);
        storeU64(header + frameHeaderBytes, target);
        storeU64(header + frameHeaderBytes + 8, objectID);
        header[frameHeaderBytes + 16] = static_cast<unsigned char>(method.size());
        iovec parts[3] = {{header, sizeof header},
                          {const_cast<char*>(method.data()), method.size()},
                          {const_cast<char*>(arguments.data()), arguments.size()}};
        write(parts, 3);
    }

    void sendReply(std::uint64_t callID, FrameKind kind, std::string_view payload) {
        unsigned char header[frameHeaderBytes];
        storeHeader(header, static_cast<std::uint32_t>(1 + 8 + payload.size()), kind, callID);
        iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
        write(parts, 2);
    }

    // The event counts up until it is read, so a signal given before the reader polls is not lost.
    // The result can be ignored: a write refused because the counter is full leaves the event
    // readable anyway.
    void signalWake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }

    // Sends what the socket takes now without waiting. Returns the errno of a failure, EAGAIN when
    // the socket is full, 0 when everything went.
    static int sendWithoutWaiting(int descriptor, msghdr& message) {
        while (message.msg_iovlen > 0) {
            // `MSG_NOSIGNAL` turns a closed peer into an EPIPE error in place of a signal that
            // could end the process.
            const ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return errno == EWOULDBLOCK ? EAGAIN : errno;
            }
            auto remaining = static_cast<std::size_t>(sent);
            // Drops the parts that went out whole and trims the next one. With parts of 30, 4 and
            // 10 bytes and 32 sent, the first is dropped and the second keeps 2 bytes. The `>=`
            // also drops empty parts, such as a call without arguments; otherwise the loop would
            // not finish.
            while (message.msg_iovlen > 0 && remaining >= message.msg_iov->iov_len) {
                remaining -= message.msg_iov->iov_len;
                ++message.msg_iov;
                --message.msg_iovlen;
            }
            if (message.msg_iovlen > 0) {
                message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + remaining;
                message.msg_iov->iov_len -= remaining;
            }
        }
        return 0;
    }

    // Sends one whole frame, or queues what the socket does not take at once, so no thread ever
    // waits on a peer that reads slowly or not at all. A failure fails the connection after the
    // write lock is released: the reply handlers that `fail` runs may call again.
    void write(iovec* parts, int count) {
        int errorNumber = 0;
        bool overflowed = false;
        {
            // Held for the whole frame, so that frames from different threads cannot mix on the
            // stream.
            std::lock_guard lock(writeMutex);
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            // Sending directly is allowed only when nothing is queued; otherwise this frame would
            // overtake earlier ones or land inside one that is partly sent.
            if (unsent.empty()) {
                errorNumber = sendWithoutWaiting(socket.get(), message);
                // A full socket is no failure: the parts still left in `message` are queued below.
                if (errorNumber == EAGAIN) errorNumber = 0;
            }
            if (errorNumber == 0 && message.msg_iovlen > 0) {
                // Copied because the parts point at the caller's header and arguments, which are
                // valid only during this call.
                std::string rest;
                for (std::size_t i = 0; i < message.msg_iovlen; ++i) {
                    rest.append(static_cast<const char*>(message.msg_iov[i].iov_base), message.msg_iov[i].iov_len);
                }
                const bool wasEmpty = unsent.empty();
                unsentBytes.fetch_add(rest.size(), std::memory_order_relaxed);
                unsent.push_back(std::move(rest));
                // A lone frame may exceed the limit; only a backlog closes the connection. With a
                // limit of 100 bytes, a remainder of 150 may wait, but the next frame queued
                // behind it while it is unsent closes the connection.
                overflowed = unsent.size() > 1 && unsentBytes.load(std::memory_order_relaxed) > options.closeAboveUnsentBytes;
                // With frames already queued, the reading thread is watching for a writable socket
                // or will look at the queue before it polls again, so only the first one needs a
                // signal.
                if (wasEmpty) signalWake();
            }
        }
        if (overflowed) {
            fail(lost("The other side stopped reading; the connection was closed."));
        } else if (errorNumber != 0) {
            fail(lost(std::string("The connection failed while sending: ") + std::strerror(errorNumber) + "."));
        }
    }

    // Sends queued frames while the socket takes them; on the reading thread, when it is
    // writable. Returns false when the connection failed.
    bool flushUnsent() {
        int errorNumber = 0;
        {
            std::lock_guard lock(writeMutex);
            while (!unsent.empty()) {
                std::string& front = unsent.front();
                iovec part{front.data() + unsentFront, front.size() - unsentFront};
                msghdr message{};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                errorNumber = sendWithoutWaiting(socket.get(), message);
                // The length in `part` is adjusted only after a partial send, so a finished frame
                // needs its own case. For a 100-byte frame with 40 bytes sent earlier, a socket
                // that takes 25 leaves 35; `sent` is 100 - 40 - 35 = 25 and `unsentFront` moves to
                // 65.
                const std::size_t left = message.msg_iovlen == 0 ? 0 : part.iov_len;
                const std::size_t sent = front.size() - unsentFront - left;
                unsentFront += sent;
                unsentBytes.fetch_sub(sent, std::memory_order_relaxed);
                // The partly sent frame stays at the front, and the next flush resumes at
                // `unsentFront`.
                if (errorNumber != 0) break;
                unsent.pop_front();
                unsentFront = 0;
            }
            if (errorNumber == EAGAIN) errorNumber = 0;
        }
        if (errorNumber != 0) {
            fail(lost(std::string("The connection failed while sending: ") + std::strerror(errorNumber) + "."));
            return false;
        }
        return true;
    }

    // Whether the peer's frames are read now: not while its replies pile up unsent or too many
    // of its calls wait for an answer.
    bool readingAllowed() const {
        // Unsent bytes fall through `flushUnsent` on the reading thread itself, so that condition
        // is looked at again without a signal. Answers come from other threads too, which is why
        // `callAnswered` signals.
        return unsentBytes.load(std::memory_order_relaxed) <= options.pauseReadingAboveUnsentBytes &&
               unansweredCalls.load(std::memory_order_relaxed) < options.maximumUnansweredCalls;
    }

    void callAnswered() {
        const std::size_t before = unansweredCalls.fetch_sub(1, std::memory_order_relaxed);
        // Only the step down from the limit lets reading resume: with a limit of 8, going from 8
        // to 7 signals and from 7 to 6 does not. Testing for equality is enough because
        // `readingAllowed` is checked before each frame, so the count does not pass the limit.
        if (before == options.maximumUnansweredCalls) signalWake();
    }

    // Ends the connection once; later callers return at the first check. Handlers and objects are
    // moved out under the lock and run or released after it, on the calling thread: first the
    // pending replies, then the local objects, and the close handler last.
    void fail(IPCError error) {
        std::unordered_map<std::uint64_t, Pending> answered;
        std::unordered_map<std::uint64_t, std::shared_ptr<LocalObject>> released;
        std::function<void(const IPCError&)> handler;
        {
            std::lock_guard lock(mutex);
            if (failure) return;
            failure = error;
            answered.swap(pending);
            released.swap(objects);
            handler = std::move(closeHandler);
        }
        // Wakes the reading thread and makes every later write fail; the descriptor itself stays
        // open until the core goes away, so its number is never reused under a reader.
        ::shutdown(socket.get(), SHUT_RDWR);
        {
            std::lock_guard lock(writeMutex);
            // Comes after the shutdown on purpose. A write that got the lock earlier has its
            // remainder cleared here, and a later one finds an empty queue and a socket that
            // refuses to send, so nothing is queued again.
            unsent.clear();
            unsentFront = 0;
            unsentBytes.store(0, std::memory_order_relaxed);
        }
        signalWake();
        for (auto& entry : answered) entry.second.onReply(IPCOutcome::failure(error));
        released.clear();
        if (handler) handler(error);
    }

    // A handler set after the failure runs at once on the calling thread, so a connection that
    // fails before its owner has set one is still reported.
    void setCloseHandler(std::function<void(const IPCError&)> handler) {
        std::optional<IPCError> already;
        {
            std::lock_guard lock(mutex);
            if (!failure) {
                closeHandler = std::move(handler);
                return;
            }
            already = failure;
        }
        if (handler) handler(*already);
    }

    // Waits until the socket has something to read (when reading is allowed), can take queued
    // frames (which are then sent), or the wake-up event fires. Returns false when the connection
    // failed.
    bool waitForWork() {
        for (;;) {
            // Worked out anew each round, because flushing frames or an answered call changes what
            // to wait for.
            const bool reading = readingAllowed();
            bool sending = false;
            {
                std::lock_guard lock(writeMutex);
                sending = !unsent.empty();
            }
            // With reading paused and nothing queued, no socket event is requested, yet `poll`
            // still reports a hang-up or an error.
            pollfd watched[2] = {{socket.get(), static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0)), 0},
                                 {wake.get(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                fail(lost(std::string("The connection failed while waiting: ") + std::strerror(errno) + "."));
                return false;
            }
            if (watched[1].revents != 0) {
                std::uint64_t count = 0;
                // Reading resets the counter to zero, so several signals cost one wake-up. It
                // happens before the state is looked at again; a signal that comes later stays for
                // the next poll.
                [[maybe_unused]] const auto drained = ::read(wake.get(), &count, sizeof count);
            }
            {
                std::lock_guard lock(mutex);
                if (failure) return false;
            }
            const short events = watched[0].revents;
            if ((events & (POLLOUT | POLLERR)) != 0 && sending && !flushUnsent()) return false;
            // A hang-up also counts as readable, since frames the peer sent before closing may
            // still wait in the socket. `recv` reports the end once they are taken.
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && reading) return true;
            if ((events & (POLLHUP | POLLERR)) != 0) {
                // Nothing more can be read or sent.
                fail(lost("The connection was closed by the other side."));
                return false;
            }
            // Returns even without new input: frames held back in the buffer during a pause can
            // perhaps be handled now, and no socket event would announce them.
            if (watched[1].revents != 0 || (events & POLLOUT) != 0) return true;
        }
    }

    // Handles the complete frames at the front of `buffer` while reading is allowed. Returns
    // false when the connection failed.
    bool handleBufferedFrames(std::string& buffer, std::size_t& begin, std::size_t end) {
        while (end - begin >= lengthFieldBytes && readingAllowed()) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data() + begin);
            const std::size_t length = loadU32(bytes);
            // The length covers the kind byte and the 8-byte call number, so fewer than 9 bytes
            // cannot be a frame.
            if (length < 1 + 8) {
                fail(lost("The other side sent a malformed frame; the connection was closed."));
                return false;
            }
            // Checked before the rest of the frame has arrived, so an announced size over the
            // limit is refused from the length field alone.
            if (length > options.maximumFrameBytes) {
                fail(lost("The other side sent a frame of " + std::to_string(length) + " bytes, over the limit of " +
                          std::to_string(options.maximumFrameBytes) + " bytes; the connection was closed."));
                return false;
            }
            // A length of 40 makes a frame of 44 bytes with a payload of 40 - 1 - 8 = 31.
            const std::size_t frameBytes = lengthFieldBytes + length;
            if (end - begin < frameBytes) break;
            const auto kind = static_cast<FrameKind>(bytes[4]);
            const std::uint64_t callID = loadU64(bytes + 5);
            // A view into the read buffer, valid only until the buffer is moved or resized;
            // `handleFrame` copies what outlives the call.
            const std::string_view payload(buffer.data() + begin + frameHeaderBytes, length - 1 - 8);
            if (!handleFrame(kind, callID, payload)) {
                fail(lost("The other side sent a malformed frame; the connection was closed."));
                return false;
            }
            begin += frameBytes;
        }
        return true;
    }

    // Unhandled bytes lie between `begin` and `end`. Buffered frames are tried before each wait
    // because a pause can leave complete ones behind.
    void readLoop() {
        std::string buffer(initialReadBuffer, '\0');
        std::size_t begin = 0;
        std::size_t end = 0;
        for (;;) {
            if (!handleBufferedFrames(buffer, begin, end)) return;
            if (begin == end) {
                begin = end = 0;
                // Give back the memory of an exceptionally large frame.
                if (buffer.size() > 16 * initialReadBuffer) {
                    buffer.resize(initialReadBuffer);
                    buffer.shrink_to_fit();
                }
            }
            if (!waitForWork()) return;
            // A wake-up can end the wait while reading is still paused; taking more bytes then
            // would defeat the pause.
            if (!readingAllowed()) continue;
            // Room for more bytes: move a partial frame to the front first, and grow the buffer
            // only when it is full of bytes that arrived, never to the size a header announces.
            if (end == buffer.size()) {
                if (begin > 0) {
                    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                    end -= begin;
                    begin = 0;
                } else {
                    // Double, but never past the frame being read: a frame at the limit costs
                    // its own size, not twice it.
                    std::size_t target = buffer.size() * 2;
                    if (end >= lengthFieldBytes) {
                        const std::size_t frame = lengthFieldBytes + loadU32(reinterpret_cast<const unsigned char*>(buffer.data()));
                        // For a frame of 300000 bytes in all, the buffer grows from 65536 to
                        // 131072, 262144 and then exactly 300000, each time only after it has
                        // filled up.
                        if (frame > buffer.size()) target = std::min(target, frame);
                    }
                    buffer.resize(target);
                }
            }
            // Must not block, because a wake-up may have ended the wait with nothing to read, and
            // a blocked thread could not send queued frames. The step above leaves room for at
            // least one byte, so a result of 0 can only mean that the peer closed.
            const ssize_t received = ::recv(socket.get(), buffer.data() + end, buffer.size() - end, MSG_DONTWAIT);
            if (received == 0) {
                fail(lost("The connection was closed by the other side."));
                return;
            }
            if (received < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                fail(lost(std::string("The connection failed while receiving: ") + std::strerror(errno) + "."));
                return;
            }
            end += static_cast<std::size_t>(received);
        }
    }

    // Returns false for anything that breaks the protocol, and the caller then closes the
    // connection. Reply handlers run here on the reading thread, so one that waits for another
    // reply on this connection would wait forever.
    bool handleFrame(FrameKind kind, std::uint64_t callID, std::string_view payload) {
        switch (kind) {
            case FrameKind::call: {
                const auto parsed = parseCallPayload(payload);
                if (!parsed) return false;
                receiveCall(callID, *parsed);
                return true;
            }
            case FrameKind::reply:
            case FrameKind::errorReply: {
                Pending answered;
                {
                    std::lock_guard lock(mutex);
                    const auto found = pending.find(callID);
                    // A reply nobody waits for cannot come from a sound peer.
                    if (found == pending.end()) return false;
                    answered = std::move(found->second);
                    pending.erase(found);
                    // A passed object can be called only while the call that passed it is open.
                    // Calls already posted to its strand hold their own reference and still run.
                    if (answered.passedObject != 0) objects.erase(answered.passedObject);
                }
                if (kind == FrameKind::reply) {
                    answered.onReply(IPCOutcome::success(std::string(payload)));
                } else {
                    answered.onReply(IPCOutcome::failure(IPCError(IPCErrorKind::remote, std::string(payload))));
                }
                return true;
            }
        }
        // The kind was cast from a raw byte, so values outside the enumeration do arrive here.
        return false;
    }

    void receiveCall(std::uint64_t callID, const CallPayload& payload) {
        // Counted before the reply state exists, because that state takes the count down again
        // exactly once, even when it is dropped unanswered.
        unansweredCalls.fetch_add(1, std::memory_order_relaxed);
        IPCIncomingCall call{
            std::string(payload.method),
            std::string(payload.arguments),
            payload.passedObject != 0 ? std::optional(IPCRemoteObject(shared_from_this(), payload.passedObject)) : std::nullopt,
            IPCReply(std::make_shared<ReplyState>(weak_from_this(), callID, std::string(payload.method))),
        };
        if (payload.target == 0) {
            if (!exported) {
                executor.post([call = std::move(call)] { call.reply.fail("The other side exports no object to call."); });
            } else if (options.handleCallsOnReadingThread) {
                exported(std::move(call));
            } else {
                // `self` keeps the core, and with it `exported`, alive until the call has run. No
                // strand is used, so calls to the exported object run in whatever order the
                // executor gives them.
                executor.post([self = shared_from_this(), call = std::move(call)]() mutable { self->exported(std::move(call)); });
            }
            return;
        }
        std::shared_ptr<LocalObject> object;
        {
            std::lock_guard lock(mutex);
            const auto found = objects.find(payload.target);
            // The copied pointer keeps the object alive if the connection fails while the call is
            // being handled.
            if (found != objects.end()) object = found->second;
        }
        // Not treated as a protocol error: the peer may send a call just as the reply that retires
        // the object is on its way.
        if (!object) {
            executor.post([call = std::move(call)] { call.reply.fail("The object the call " + inQuotes(call.method) + " was sent to is gone."); });
            return;
        }
        if (options.handleCallsOnReadingThread) {
            object->handler(std::move(call));
        } else {
            object->strand.post([object, call = std::move(call)]() mutable { object->handler(std::move(call)); });
        }
    }
};

// Only the first answer counts. True means that this one was the first, not that it was delivered:
// it is also returned when the core is gone or has failed.
bool ReplyState::answer(FrameKind kind, std::string_view payload) {
    if (answered.exchange(true, std::memory_order_acq_rel)) return false;
    const auto owner = core.lock();
    if (!owner) return true;
    // Comes before the size and failure checks, so each way out below has already freed the call's
    // place.
    owner->callAnswered();
    // A reply over the limit is replaced by an error; the peer's call fails, but the connection
    // stays open.
    if (1 + 8 + payload.size() > owner->options.maximumFrameBytes) {
        owner->sendReply(callID, FrameKind::errorReply,
                         "The reply to " + inQuotes(method) + " was larger than the limit of " +
                             std::to_string(owner->options.maximumFrameBytes) + " bytes.");
        return true;
    }
    {
        std::lock_guard lock(owner->mutex);
        if (owner->failure) return true;
    }
    owner->sendReply(callID, kind, payload);
    return true;
}

}  // namespace ipc

bool IPCReply::succeed(std::string_view payload) const { return state_->answer(ipc::FrameKind::reply, payload); }

bool IPCReply::fail(std::string_view description) const { return state_->answer(ipc::FrameKind::errorReply, description); }

namespace {
// Adapts the handler style to a result object that the handler completes. This may happen before
// `send` returns, for instance when the connection has already failed.
OneShot<std::string> oneShotCall(const std::function<void(IPCReplyHandler)>& send) {
    OneShot<std::string> outcome;
    send([outcome](IPCOutcome result) {
        if (result) {
            outcome.succeed(std::move(result).value());
        } else {
            outcome.fail(result.error());
        }
    });
    return outcome;
}
}  // namespace

void IPCRemoteObject::call(std::string_view method, std::string_view arguments, IPCReplyHandler onReply) const {
    core_->call(objectID_, method, arguments, {}, std::move(onReply));
}

OneShot<std::string> IPCRemoteObject::call(std::string_view method, std::string_view arguments) const {
    return oneShotCall([&](IPCReplyHandler onReply) { call(method, arguments, std::move(onReply)); });
}

bool IPCRemoteObject::isConnected() const {
    std::lock_guard lock(core_->mutex);
    return !core_->failure;
}

// Reading starts at once, so the peer's calls can reach `exported` before the constructor has
// returned to its caller.
IPCConnection::IPCConnection(FileDescriptor socket, Executor& executor, IPCCallHandler exported, IPCConnectionOptions options)
    : core_(std::make_shared<ipc::ConnectionCore>(std::move(socket), executor, std::move(exported), options)) {
    ignoreBrokenPipeSignal();
    // The thread holds its own reference to the core and does not touch the `IPCConnection`, which
    // may be destroyed while the loop is still finishing.
    reader_ = std::thread([core = core_] { core->readLoop(); });
}

IPCConnection::~IPCConnection() {
    // Must come before the join: the failure it records wakes the reading thread and makes its
    // loop end.
    close();
    // A handler running on the reading thread may destroy the connection. A thread cannot join
    // itself, so it is detached and finishes on its own reference to the core.
    if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
    } else {
        reader_.join();
    }
}

std::unique_ptr<IPCConnection> IPCConnection::connect(const std::filesystem::path& socketPath, Executor& executor,
                                                      IPCCallHandler exported, IPCConnectionOptions options) {
    return std::make_unique<IPCConnection>(connectToSocket(socketPath), executor, std::move(exported), options);
}

void IPCConnection::call(std::string_view method, std::string_view arguments, IPCReplyHandler onReply) {
    core_->call(0, method, arguments, {}, std::move(onReply));
}

void IPCConnection::call(std::string_view method, std::string_view arguments, IPCCallHandler passedObject,
                         IPCReplyHandler onReply) {
    core_->call(0, method, arguments, std::move(passedObject), std::move(onReply));
}

OneShot<std::string> IPCConnection::call(std::string_view method, std::string_view arguments, IPCCallHandler passedObject) {
    // Capturing by reference is fine here because `oneShotCall` runs this function before it
    // returns.
    return oneShotCall([&](IPCReplyHandler onReply) {
        core_->call(0, method, arguments, std::move(passedObject), std::move(onReply));
    });
}

// Shares the core, so the returned object stays usable after the connection is destroyed; its
// calls then fail with the recorded reason.
IPCRemoteObject IPCConnection::root() const { return IPCRemoteObject(core_, 0); }

void IPCConnection::setCloseHandler(std::function<void(const IPCError&)> handler) {
    core_->setCloseHandler(std::move(handler));
}

// Takes the same path as a lost connection: pending calls fail, queued frames are dropped without
// being sent, and the close handler runs. Closing again does nothing.
void IPCConnection::close() { core_->fail(IPCError(IPCErrorKind::connectionLost, "The connection was closed.")); }

bool IPCConnection::isOpen() const { return !failure(); }

std::optional<IPCError> IPCConnection::failure() const {
    std::lock_guard lock(core_->mutex);
    return core_->failure;
}

}  // namespace korvel
