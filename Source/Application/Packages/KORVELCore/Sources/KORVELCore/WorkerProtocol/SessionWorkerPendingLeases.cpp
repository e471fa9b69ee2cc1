/*
 * Holds the callbacks that wait for lease answers in a mutex-guarded map, which the timeout timers
 * also reach. A reply, a timeout or destruction moves an entry out of the map under the lock and
 * calls it back after unlocking. Whichever removes an entry first answers it; a later one finds
 * nothing and does nothing.
 */
#include "KORVELCore/WorkerProtocol/SessionWorkerPendingLeases.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel {

struct SessionWorkerPendingLeases::Core {
    struct Entry {
        KORVELReplyBlock<bool> answer;
        TimerHandle timeout;
    };
    std::mutex mutex;
    std::map<UUID, Entry> entries;

    // Only moves the entry out: callers invoke `answer` once the lock is free, as a callback that
    // re-entered the table would deadlock on this non-recursive mutex.
    std::optional<Entry> take(const UUID& leaseID) {
        std::lock_guard lock(mutex);
        const auto found = entries.find(leaseID);
        if (found == entries.end()) return std::nullopt;
        Entry entry = std::move(found->second);
        entries.erase(found);
        return entry;
    }
};

SessionWorkerPendingLeases::SessionWorkerPendingLeases(Executor& timers, Executor::Clock::duration wait)
    : core_(std::make_shared<Core>()), timers_(timers), wait_(wait) {}

SessionWorkerPendingLeases::~SessionWorkerPendingLeases() {
    std::map<UUID, Core::Entry> left;
    {
        std::lock_guard lock(core_->mutex);
        left.swap(core_->entries);
    }
    for (auto& [leaseID, entry] : left) {
        entry.timeout.cancel();
        entry.answer(false);
    }
}

void SessionWorkerPendingLeases::add(UUID leaseID, KORVELReplyBlock<bool> answer) {
    // Held until the handle is stored, so a timeout firing at once on another thread blocks in
    // `take` until the entry is complete.
    std::lock_guard lock(core_->mutex);
    auto& entry = core_->entries.insert_or_assign(leaseID, Core::Entry{std::move(answer), {}}).first->second;
    // The timer holds the table weakly: it may fire after the worker has gone.
    entry.timeout = timers_.postAfter(wait_, [weakCore = std::weak_ptr<Core>(core_), leaseID] {
        if (auto core = weakCore.lock()) {
            if (auto expired = core->take(leaseID)) expired->answer(false);
        }
    });
}

bool SessionWorkerPendingLeases::answer(const UUID& leaseID, bool accepted) {
    auto entry = core_->take(leaseID);
    if (!entry) return false;
    entry->timeout.cancel();
    entry->answer(accepted);
    return true;
}

std::size_t SessionWorkerPendingLeases::pendingCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
}

}  // namespace korvel
