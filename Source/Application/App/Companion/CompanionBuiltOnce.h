#pragma once

#include <cassert>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Outcomes built at most once per key and kept, failures too: nothing is retried. Callers that
// prepare one key at the same time share its one build. Confined to the thread that made it
// (asserted), where any executor of that thread may use it: each caller resumes on its own
// executor. Only the builds run elsewhere.
template <class Key, class Outcome>
class CompanionBuiltOnce final {
public:
    CompanionBuiltOnce() = default;

    // The finished outcome, or none while it is not built yet.
    std::optional<Outcome> operator[](const Key& key) const {
        assert(isOwnThread() && "built outcomes belong to the thread that made them");
        const auto found = completed_.find(key);
        if (found == completed_.end()) return std::nullopt;
        return found->second;
    }

    bool isBuilding(const Key& key) const {
        assert(isOwnThread() && "built outcomes belong to the thread that made them");
        return inFlight_.contains(key);
    }

    // The stored outcome at once, or the outcome of the task `build()` makes, run on `where`
    // (joining one under way), resuming on the caller's executor. `build` is called only when no
    // build is stored or under way. A cancelled caller ends its wait alone: the build goes on, and
    // the next caller stores it. This must outlive the task.
    template <class Build>
    Task<Outcome> prepare(Key key, Executor& where, Build build) {
        assert(isOwnThread() && "built outcomes belong to the thread that made them");
        if (const auto found = completed_.find(key); found != completed_.end()) co_return found->second;
        auto running = inFlight_.find(key);
        if (running == inFlight_.end()) running = inFlight_.emplace(key, SharedTask<Outcome>(where, build())).first;
        const SharedTask<Outcome> task = running->second;
        Outcome outcome = co_await task;
        assert(isOwnThread());
        // The first waiter back stores the outcome; later ones find it there.
        completed_.try_emplace(key, outcome);
        inFlight_.erase(key);
        co_return outcome;
    }

private:
    bool isOwnThread() const { return std::this_thread::get_id() == thread_; }

    std::thread::id thread_ = std::this_thread::get_id();
    std::map<Key, Outcome> completed_;
    std::map<Key, SharedTask<Outcome>> inFlight_;
};

}  // namespace korvel
