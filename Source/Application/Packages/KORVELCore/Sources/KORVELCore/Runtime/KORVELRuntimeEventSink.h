#pragma once

#include <string>

#include "KORVELCore/Runtime/KORVELReplyBlock.h"

namespace korvel {

// The callback object a client hands to the runtime for one streamed generation. The runtime
// calls it strictly one call at a time and waits for each reply before the next, so a sink sees
// its events in sequence order. Each method answers through its reply exactly once, from any
// thread.
class KORVELRuntimeEventSink {
public:
    virtual ~KORVELRuntimeEventSink() = default;

    // `eventData` is one JSON `RuntimeEvent`. True: the event was taken and the stream goes on.
    // False: refused; the runtime emits nothing more for that request and ends its generation
    // with an error.
    virtual void receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) = 0;

    // `requestData` is one JSON `RuntimeMemoryLeaseRequest`; the reply grants (true) or refuses
    // (false) the lease. Optional: a sink that does not take memory requests refuses them all.
    virtual void reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) {
        (void)requestData;
        reply(false);
    }
};

}  // namespace korvel
