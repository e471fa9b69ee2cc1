#include "KORVELCore/Memory/SharedModelLoadCoordinator.h"

#include <exception>
#include <utility>

namespace korvel {

SharedModelLoadCoordinator::SharedModelLoadCoordinator(Executor& executor) : executor_(executor), strand_(executor) {}

Task<void> SharedModelLoadCoordinator::perform(std::string modelID, Operation operation) {
    const SharedTask<void> load = co_await joinOrStart(std::move(modelID), std::move(operation)).on(strand_);
    co_await load;
}

Task<SharedTask<void>> SharedModelLoadCoordinator::joinOrStart(std::string modelID, Operation operation) {
    if (const auto running = inFlight_.find(modelID); running != inFlight_.end()) co_return running->second;
    // An empty stop token: the load belongs to no caller, so no caller's cancellation ends it.
    SharedTask<void> load(executor_, run(modelID, std::move(operation)), std::stop_token{});
    inFlight_.emplace(std::move(modelID), load);
    load.start();
    co_return load;
}

Task<void> SharedModelLoadCoordinator::run(std::string modelID, Operation operation) {
    std::exception_ptr error;
    try {
        co_await operation();
    } catch (...) {
        error = std::current_exception();
    }
    // Removed before any waiter resumes, so a caller told of this outcome starts afresh.
    co_await finish(std::move(modelID)).on(strand_);
    if (error) std::rethrow_exception(error);
}

Task<void> SharedModelLoadCoordinator::finish(std::string modelID) {
    inFlight_.erase(modelID);
    co_return;
}

}  // namespace korvel
