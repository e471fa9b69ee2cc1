/*
 * Gives tests the paths of the executables set at build time, probes whether the real runtime
 * stays up as a service, and notes the process id of each completed launch.
 */
#include "Support/RuntimeExecutable.h"

#include <chrono>

#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {

std::filesystem::path runtimeExecutable() { return KORVEL_RUNTIME_EXECUTABLE; }
std::filesystem::path fakeServiceExecutable() { return KORVEL_FAKE_SERVICE_EXECUTABLE; }

bool runtimeServiceModeAvailable() {
    // The static local runs the probe once per process; later calls reuse its answer without
    // spawning again.
    static const bool available = [] {
        // Its own runtime folder, so that a service binding its socket there stays out of the way.
        TemporaryFolder runtimeFolder;
        ChildProcessOptions options;
        options.executable = runtimeExecutable().string();
        options.pipeStandardInput = options.pipeStandardOutput = false;
        options.environment = ChildProcess::currentEnvironment();
        // The inherited entry goes first, so the child sees a single XDG_RUNTIME_DIR.
        std::erase_if(*options.environment, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
        options.environment->push_back("XDG_RUNTIME_DIR=" + runtimeFolder.path().string());
        ChildProcess probe = ChildProcess::spawn(options);
        // Still running after 500 ms counts as available; an exit within that time does not.
        return !probe.waitForExit(std::chrono::milliseconds(500));
    }();
    return available;
}

LaunchedRuntimeService RecordingLauncher::launch(Executor& callbacks) {
    LaunchedRuntimeService launched = inner_->launch(callbacks);
    std::lock_guard lock(mutex_);
    // A launch without a process is stored as 0, which keeps indexes in step with launches.
    processIDs_.push_back(launched.process ? launched.process->processID() : 0);
    return launched;
}

std::size_t RecordingLauncher::launchCount() const {
    std::lock_guard lock(mutex_);
    return processIDs_.size();
}

pid_t RecordingLauncher::processID(std::size_t launch) const {
    std::lock_guard lock(mutex_);
    // Counts from zero; `at` throws for a launch that has not happened.
    return processIDs_.at(launch);
}

}  // namespace korvel::test
