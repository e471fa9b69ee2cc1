/*
 * Forwards event-sink calls to the remote end one at a time. A call is queued under the mutex, and
 * the caller that finds nothing in flight starts sending; from then on, each answer from the
 * remote end triggers the next send. A refused event sets a flag that is never cleared, and from
 * then on queued and new calls are answered false locally.
 */
#include "KORVELCore/WorkerProtocol/KORVELRuntimeEventSinkProxy.h"

#include <vector>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"

namespace korvel {

void KORVELRuntimeEventSinkProxy::receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) {
    enqueue({KORVELRuntimeEventSinkMethod::receive, std::move(eventData), std::move(reply)});
}

void KORVELRuntimeEventSinkProxy::reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) {
    enqueue({KORVELRuntimeEventSinkMethod::reserveMemory, std::move(requestData), std::move(reply)});
}

bool KORVELRuntimeEventSinkProxy::hasRefused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void KORVELRuntimeEventSinkProxy::enqueue(PendingCall call) {
    bool startSending = false;
    bool refuse = false;
    {
        std::lock_guard lock(mutex_);
        refuse = refused_;
        if (!refuse) {
            // `call` is moved only on this branch, so its reply is still usable for the refusal
            // below.
            queue_.push_back(std::move(call));
            startSending = !callInFlight_;
            callInFlight_ = true;
        }
    }
    if (startSending) {
        sendNext();
    } else if (refuse) {
        call.reply(false);
    }
}

void KORVELRuntimeEventSinkProxy::sendNext() {
    // The empty method marks "nothing taken from the queue" and ends the chain below.
    PendingCall call{{}, {}, KORVELReplyBlock<bool>({}, {false})};
    std::vector<KORVELReplyBlock<bool>> refusedLater;
    {
        std::lock_guard lock(mutex_);
        if (refused_) {
            for (auto& waiting : queue_) refusedLater.push_back(std::move(waiting.reply));
            queue_.clear();
        }
        if (queue_.empty()) {
            callInFlight_ = false;
        } else {
            call = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    // Answered outside the lock, because a reply may make a new call on this sink and lock the
    // mutex again.
    for (const auto& reply : refusedLater) reply(false);
    if (call.method.empty()) return;

    const bool isEvent = call.method == KORVELRuntimeEventSinkMethod::receive;
    remote_.call(call.method, call.data, [self = shared_from_this(), isEvent, reply = call.reply](IPCOutcome outcome) {
        const bool taken = outcome && decodeRuntimeBoolean(*outcome).value_or(false);
        self->finish(isEvent, taken, reply);
    });
}

void KORVELRuntimeEventSinkProxy::finish(bool isEvent, bool taken, const KORVELReplyBlock<bool>& reply) {
    // A refused memory reservation does not close the sink; only a refused event does. With events
    // A, B and C queued and A refused, B and C are answered false without being sent.
    if (isEvent && !taken) {
        std::lock_guard lock(mutex_);
        refused_ = true;
    }
    // `callInFlight_` is still true here, so a call made from within the reply is queued for
    // `sendNext` rather than overtaking waiting ones.
    reply(taken);
    sendNext();
}

}  // namespace korvel
