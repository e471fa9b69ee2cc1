#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Lets at most one load of a model run at a time. A caller that arrives while a load of the same
// model identifier runs joins it and completes as it does (the same error, when it fails) without
// running its own operation; one arriving after that load ended starts a new one. The key is the
// model identifier alone, so a load of another revision joins the running one.
//
// The running load is a task of its own on `executor`: a cancelled caller stops waiting but never
// stops the load. Its bookkeeping runs on a private strand, so the check for a running load and the
// start of a new one cannot interleave. The coordinator must outlive every load it started.
class SharedModelLoadCoordinator final {
public:
    using Operation = std::function<Task<void>()>;

    explicit SharedModelLoadCoordinator(Executor& executor);
    SharedModelLoadCoordinator(const SharedModelLoadCoordinator&) = delete;
    SharedModelLoadCoordinator& operator=(const SharedModelLoadCoordinator&) = delete;

    // Completes when the load for `modelID` has completed, rethrowing its error.
    Task<void> perform(std::string modelID, Operation operation);

private:
    Task<SharedTask<void>> joinOrStart(std::string modelID, Operation operation);
    Task<void> run(std::string modelID, Operation operation);
    Task<void> finish(std::string modelID);

    Executor& executor_;
    Strand strand_;
    std::unordered_map<std::string, SharedTask<void>> inFlight_;  // only touched on `strand_`
};

}  // namespace korvel
