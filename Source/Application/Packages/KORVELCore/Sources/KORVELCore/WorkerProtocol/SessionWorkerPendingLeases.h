#pragma once

#include <chrono>
#include <memory>

#include "KORVELCore/Runtime/KORVELReplyBlock.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The memory leases a worker has asked the application for and not yet heard back on: lease
// UUID → the runtime's waiting answer. An entry leaves when its reply arrives or when its wait
// runs out (a refusal), whichever comes first; only that first one answers the runtime.
// Thread-safe. Timeouts run on `timers`, which must outlive the table; leases still pending when
// the table goes are refused.
class SessionWorkerPendingLeases final {
public:
    static constexpr std::chrono::seconds defaultWait{10};

    explicit SessionWorkerPendingLeases(Executor& timers, Executor::Clock::duration wait = defaultWait);
    ~SessionWorkerPendingLeases();
    SessionWorkerPendingLeases(const SessionWorkerPendingLeases&) = delete;
    SessionWorkerPendingLeases& operator=(const SessionWorkerPendingLeases&) = delete;

    void add(UUID leaseID, KORVELReplyBlock<bool> answer);

    // Answers and removes the lease; false when it is not pending (never asked, answered or
    // expired).
    bool answer(const UUID& leaseID, bool accepted);

    std::size_t pendingCount() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    Executor& timers_;
    Executor::Clock::duration wait_;
};

}  // namespace korvel
