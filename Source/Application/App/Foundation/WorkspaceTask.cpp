/*
 * Wraps a task body so that a shared flag records its end, and starts it at once on the given
 * executor.
 */
#include "Foundation/WorkspaceTask.h"

namespace korvel {

namespace {

// Marks the flag when the body ends, whichever way it ends.
Task<void> runMarkingFinished(Task<void> body, std::shared_ptr<std::atomic<bool>> finished) {
    // The destructor does the marking, so an exception leaving the co_await sets the flag as well.
    struct Mark {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Mark() { flag->store(true); }
    } mark{std::move(finished)};
    co_await std::move(body);
}

}  // namespace

// Members initialise in declaration order: `stop` and `finished` must stay declared before `task`,
// whose initialiser reads both.
WorkspaceTask::State::State(Executor& executor, Task<void> body, std::stop_source source, std::shared_ptr<std::atomic<bool>> finishedFlag)
    : stop(std::move(source)),
      finished(std::move(finishedFlag)),
      task(executor, runMarkingFinished(std::move(body), finished), stop.get_token()) {}

WorkspaceTask WorkspaceTask::start(Executor& executor, Task<void> body) {
    auto state = std::make_shared<State>(executor, std::move(body), std::stop_source(), std::make_shared<std::atomic<bool>>(false));
    state->task.start();
    return WorkspaceTask(std::move(state));
}

}  // namespace korvel
