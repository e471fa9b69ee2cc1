#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Runtime/RuntimeServiceLauncher.h"

namespace korvel::test {

// The runtime executable built with the tests, and the stand-in for its service mode.
std::filesystem::path runtimeExecutable();
std::filesystem::path fakeServiceExecutable();

// Whether the runtime executable runs in service mode: started without arguments it must keep
// running rather than exit at once. Builds whose runtime has no service mode yet skip the tests
// that need it.
bool runtimeServiceModeAvailable();

// Records what another launcher starts.
class RecordingLauncher final : public RuntimeServiceLauncher {
public:
    explicit RecordingLauncher(std::shared_ptr<RuntimeServiceLauncher> inner) : inner_(std::move(inner)) {}
    LaunchedRuntimeService launch(Executor& callbacks) override;
    std::size_t launchCount() const;
    pid_t processID(std::size_t launch) const;

private:
    std::shared_ptr<RuntimeServiceLauncher> inner_;
    mutable std::mutex mutex_;
    std::vector<pid_t> processIDs_;
};

}  // namespace korvel::test
