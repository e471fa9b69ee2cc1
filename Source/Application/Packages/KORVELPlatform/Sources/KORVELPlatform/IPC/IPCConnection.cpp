#include "KORVELPlatform/IPC/IPCConnection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unordered_map>

#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/IPC/IPCFrame.h"
#include "KORVELPlatform/IPC/IPCSocket.h"

namespace korvel {
namespace ipc {

namespace {

constexpr std::size_t initialReadBuffer = 64 * 1024;

std::string inQuotes(std::string_view text) { return "“" + std::string(text) + "”"; }

IPCError lost(std::string description) { return IPCError(IPCErrorKind::connectionLost, std::move(description)); }

}  // namespace

// An object of ours that the peer may call: its calls run on its own strand, so in order.
struct LocalObject {
    LocalObject(IPCCallHandler callHandler, Executor& executor) : handler(std::move(callHandler)), strand(executor) {}
    IPCCallHandler handler;
    Strand strand;
};

struct ReplyState {
    ReplyState(std::weak_ptr<ConnectionCore> owner, std::uint64_t id, std::string name)
        : core(std::move(owner)), callID(id), method(std::move(name)) {}
    ~ReplyState() {
        if (!answered.load(std::memory_order_acquire)) {
            answer(FrameKind::errorReply, "The call " + inQuotes(method) + " ended without a reply.");
        }
    }
    bool answer(FrameKind kind, std::string_view payload);

    std::weak_ptr<ConnectionCore> core;
    std::uint64_t callID;
    std::string method;
    std::atomic<bool> answered{false};
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    ConnectionCore(FileDescriptor fd, Executor& callExecutor, IPCCallHandler exportedObject, IPCConnectionOptions connectionOptions)
        : socket(std::move(fd)), executor(callExecutor), exported(std::move(exportedObject)), options(connectionOptions) {
        // The length field has 32 bits.
        options.maximumFrameBytes = std::min<std::size_t>(options.maximumFrameBytes, UINT32_MAX);
    }

    struct Pending {
        IPCReplyHandler onReply;
        std::uint64_t passedObject;
    };

    FileDescriptor socket;
    Executor& executor;
    IPCCallHandler exported;
    IPCConnectionOptions options;

    std::mutex writeMutex;  // one frame at a time on the socket
    mutable std::mutex mutex;
    std::optional<IPCError> failure;
    std::uint64_t nextCallID = 1;
    std::uint64_t nextObjectID = 1;
    std::unordered_map<std::uint64_t, Pending> pending;
    std::unordered_map<std::uint64_t, std::shared_ptr<LocalObject>> objects;
    std::function<void(const IPCError&)> closeHandler;

    void call(std::uint64_t target, std::string_view method, std::string_view arguments, IPCCallHandler passed,
              IPCReplyHandler onReply) {
        if (method.size() > maximumMethodBytes) {
            onReply(IPCOutcome::failure(IPCError(IPCErrorKind::callTooLarge, "The method name " + inQuotes(method) + " is longer than 255 bytes.")));
            return;
        }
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
                lock.unlock();
                onReply(IPCOutcome::failure(std::move(error)));
                return;
            }
            callID = nextCallID++;
            if (passed) {
                objectID = nextObjectID++;
                objects.emplace(objectID, std::make_shared<LocalObject>(std::move(passed), executor));
            }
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

    // Sends one whole frame. A failure fails the connection, after the write lock is released:
    // the reply handlers that `fail` runs may call again.
    void write(iovec* parts, int count) {
        int errorNumber = 0;
        {
            std::lock_guard lock(writeMutex);
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            while (message.msg_iovlen > 0) {
                const ssize_t sent = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno == EINTR) continue;
                    errorNumber = errno;
                    break;
                }
                auto remaining = static_cast<std::size_t>(sent);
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
        }
        if (errorNumber != 0) {
            fail(lost(std::string("The connection failed while sending: ") + std::strerror(errorNumber) + "."));
        }
    }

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
        for (auto& entry : answered) entry.second.onReply(IPCOutcome::failure(error));
        released.clear();
        if (handler) handler(error);
    }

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

    void readLoop() {
        std::string buffer(initialReadBuffer, '\0');
        std::size_t begin = 0;
        std::size_t end = 0;
        for (;;) {
            if (end == buffer.size()) {
                if (begin > 0) {
                    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                    end -= begin;
                    begin = 0;
                } else {
                    buffer.resize(buffer.size() * 2);
                }
            }
            const ssize_t received = ::recv(socket.get(), buffer.data() + end, buffer.size() - end, 0);
            if (received == 0) {
                fail(lost("The connection was closed by the other side."));
                return;
            }
            if (received < 0) {
                if (errno == EINTR) continue;
                fail(lost(std::string("The connection failed while receiving: ") + std::strerror(errno) + "."));
                return;
            }
            end += static_cast<std::size_t>(received);
            while (end - begin >= lengthFieldBytes) {
                const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data() + begin);
                const std::size_t length = loadU32(bytes);
                if (length < 1 + 8) {
                    fail(lost("The other side sent a malformed frame; the connection was closed."));
                    return;
                }
                if (length > options.maximumFrameBytes) {
                    fail(lost("The other side sent a frame of " + std::to_string(length) + " bytes, over the limit of " +
                              std::to_string(options.maximumFrameBytes) + " bytes; the connection was closed."));
                    return;
                }
                const std::size_t frameBytes = lengthFieldBytes + length;
                if (end - begin < frameBytes) {
                    // Make room for the whole frame; its size is within the limit.
                    if (buffer.size() - begin < frameBytes) {
                        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                        end -= begin;
                        begin = 0;
                        if (buffer.size() < frameBytes) buffer.resize(frameBytes);
                    }
                    break;
                }
                const auto kind = static_cast<FrameKind>(bytes[4]);
                const std::uint64_t callID = loadU64(bytes + 5);
                const std::string_view payload(buffer.data() + begin + frameHeaderBytes, length - 1 - 8);
                if (!handleFrame(kind, callID, payload)) {
                    fail(lost("The other side sent a malformed frame; the connection was closed."));
                    return;
                }
                begin += frameBytes;
            }
            if (begin == end) {
                begin = end = 0;
                // Give back the memory of an exceptionally large frame.
                if (buffer.size() > 16 * initialReadBuffer) {
                    buffer.resize(initialReadBuffer);
                    buffer.shrink_to_fit();
                }
            }
        }
    }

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
        return false;
    }

    void receiveCall(std::uint64_t callID, const CallPayload& payload) {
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
                executor.post([self = shared_from_this(), call = std::move(call)]() mutable { self->exported(std::move(call)); });
            }
            return;
        }
        std::shared_ptr<LocalObject> object;
        {
            std::lock_guard lock(mutex);
            const auto found = objects.find(payload.target);
            if (found != objects.end()) object = found->second;
        }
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

bool ReplyState::answer(FrameKind kind, std::string_view payload) {
    if (answered.exchange(true, std::memory_order_acq_rel)) return false;
    const auto owner = core.lock();
    if (!owner) return true;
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

IPCConnection::IPCConnection(FileDescriptor socket, Executor& executor, IPCCallHandler exported, IPCConnectionOptions options)
    : core_(std::make_shared<ipc::ConnectionCore>(std::move(socket), executor, std::move(exported), options)) {
    ignoreBrokenPipeSignal();
    reader_ = std::thread([core = core_] { core->readLoop(); });
}

IPCConnection::~IPCConnection() {
    close();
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
    return oneShotCall([&](IPCReplyHandler onReply) {
        core_->call(0, method, arguments, std::move(passedObject), std::move(onReply));
    });
}

IPCRemoteObject IPCConnection::root() const { return IPCRemoteObject(core_, 0); }

void IPCConnection::setCloseHandler(std::function<void(const IPCError&)> handler) {
    core_->setCloseHandler(std::move(handler));
}

void IPCConnection::close() { core_->fail(IPCError(IPCErrorKind::connectionLost, "The connection was closed.")); }

bool IPCConnection::isOpen() const { return !failure(); }

std::optional<IPCError> IPCConnection::failure() const {
    std::lock_guard lock(core_->mutex);
    return core_->failure;
}

}  // namespace korvel
