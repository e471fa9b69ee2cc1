#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "KORVELCore/Runtime/KORVELRuntimeEventSink.h"
#include "KORVELPlatform/IPC/IPCConnection.h"

namespace korvel {

// The service's view of a client's event sink: each call goes to the client over IPC. Calls
// leave strictly one at a time: a call made while another waits for its reply is held back until
// that reply arrives, so the client sees events in order even from a runtime that does not wait.
// Once the client has refused an event, every later call is refused here without reaching it.
// A lost connection or an unreadable reply counts as a refusal. Replies are answered on the
// connection's reading thread: the runtime hands its next step on rather than working there.
// Thread-safe.
class KORVELRuntimeEventSinkProxy final : public KORVELRuntimeEventSink,
                                          public std::enable_shared_from_this<KORVELRuntimeEventSinkProxy> {
public:
    explicit KORVELRuntimeEventSinkProxy(IPCRemoteObject remote) : remote_(std::move(remote)) {}

    void receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) override;
    void reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) override;

    bool hasRefused() const;

private:
    struct PendingCall {
        std::string_view method;
        std::string data;
        KORVELReplyBlock<bool> reply;
    };

    void enqueue(PendingCall call);
    void sendNext();
    void finish(bool isEvent, bool taken, const KORVELReplyBlock<bool>& reply);

    IPCRemoteObject remote_;
    mutable std::mutex mutex_;
    std::deque<PendingCall> queue_;
    bool callInFlight_ = false;
    bool refused_ = false;
};

}  // namespace korvel
