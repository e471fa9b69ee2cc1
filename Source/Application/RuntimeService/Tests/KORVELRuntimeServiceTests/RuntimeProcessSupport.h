#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::runtime::test {

// The runtime executable built with these tests.
std::filesystem::path runtimeExecutable();

// Fresh storage, runtime and resource folders, and the environment that points a started runtime
// at them.
class RuntimeFolders final {
public:
    RuntimeFolders();
    std::filesystem::path storage() const { return folder_ / "storage"; }
    std::filesystem::path runtime() const { return folder_ / "runtime"; }
    std::filesystem::path resources() const { return folder_ / "resources"; }
    std::filesystem::path socketPath() const { return runtime() / "KORVELTessary" / "runtime.sock"; }
    // This process's environment with XDG_RUNTIME_DIR, KORVEL_STORAGE_ROOT and
    // KORVEL_RESOURCES_DIR replaced.
    std::vector<std::string> environment() const;

private:
    korvel::test::TemporaryFolder folder_;
};

// Reads the lines a descriptor delivers.
class LineInput final {
public:
    explicit LineInput(int fd) : fd_(fd) {}
    // The next line without its LF; nothing at the end of input or once `timeout` passed.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Whatever arrives until the end of input or `timeout`.
    std::string rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    int fd_;
    std::string pending_;
};

bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// Makes this test process adopt its orphaned descendants, so that a runtime whose starter exits
// becomes its child and its exit status can be collected.
void adoptOrphans();
// The wait status of a child (an orphan to be adopted included) once it exits, or nothing after
// `timeout`.
std::optional<int> waitForChild(pid_t child, std::chrono::milliseconds timeout);

// Runs `script` with /bin/sh, standard output piped; returns the first line it writes (the
// started program's pid, as the scripts here print it) and leaves the shell to end on its own.
pid_t startThroughShell(const std::string& script, const std::vector<std::string>& environment);

}  // namespace korvel::runtime::test
