/*
 * Runs the memory refresh behind an open Settings window and resolves which category to show.
 * Starting creates a liveness flag shared with a coroutine that samples, awaits the workspace
 * refresh and sleeps in turn. Stopping clears the flag and cancels the task, and the destructor
 * does the same.
 */
#include "Application/Settings/SettingsViewState.h"

#include "KORVELPlatform/Async/Sleep.h"

namespace korvel {

SettingsViewState::SettingsViewState(Executor& mainExecutor, Sources sources)
    : registrar(mainExecutor),
      systemMemorySnapshot(registrar, "systemMemorySnapshot",
                           sources.sampleMemory ? sources.sampleMemory() : SystemMemorySnapshot::current()),
      sources_(std::move(sources)) {
    // Filling in the default here lets the loop call `sampleMemory` without testing it.
    if (!sources_.sampleMemory) sources_.sampleMemory = [] { return SystemMemorySnapshot::current(); };
}

SettingsViewState::~SettingsViewState() { stopRefreshing(); }

void SettingsViewState::open(std::string_view text) { selectedCategory.set(settingsCategoryForName(text)); }

void SettingsViewState::startRefreshing() {
    if (refresh_) return;
    // Each start gets a new flag, so a stopped loop that is still suspended keeps its own false
    // one and cannot be revived.
    alive_ = std::make_shared<bool>(true);
    refresh_ = WorkspaceTask::start(registrar.executor(), refreshLoop(this, alive_));
}

void SettingsViewState::stopRefreshing() {
    if (alive_) *alive_ = false;
    alive_.reset();
    if (refresh_) refresh_->cancel();
    refresh_.reset();
}

Task<void> SettingsViewState::refreshLoop(SettingsViewState* state, std::shared_ptr<bool> alive) {
    const std::stop_token stop = co_await currentStopToken();
    // `alive` goes false when this loop was stopped, and with it the state may be gone.
    while (*alive && !stop.stop_requested()) {
        state->systemMemorySnapshot.set(state->sources_.sampleMemory());
        if (state->sources_.refreshLocalMemoryStatus) {
            Task<void> refresh = state->sources_.refreshLocalMemoryStatus();
            co_await std::move(refresh);
        }
        // The state may have been destroyed during the await, so only the coroutine's own flag and
        // token are read here.
        if (!*alive || stop.stop_requested()) co_return;
        co_await sleep(refreshInterval);
    }
}

}  // namespace korvel
