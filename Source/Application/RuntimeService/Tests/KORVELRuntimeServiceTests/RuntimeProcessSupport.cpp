/*
 * Helpers for tests that start the real runtime as a separate process: they prepare its folders
 * and environment, read its output and wait for its files and its exit. The waits are bounded by a
 * steady-clock deadline, so a runtime that hangs makes a test fail instead of blocking it. To
 * collect the exit status of a program whose shell has ended, call adoptOrphans before that shell
 * exits, take the pid from startThroughShell and pass it to waitForChild.
 */
#include "RuntimeProcessSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <memory>
#include <thread>
#include <vector>

#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel::runtime::test {

std::filesystem::path runtimeExecutable() { return KORVEL_RUNTIME_EXECUTABLE; }

RuntimeFolders::RuntimeFolders() {
    std::filesystem::create_directories(storage());
    std::filesystem::create_directories(runtime());
    std::filesystem::create_directories(resources());
    // Replaces whatever mode the umask left with owner-only access, which the XDG convention
    // requires of a runtime directory.
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

std::vector<std::string> RuntimeFolders::environment() const {
    std::vector<std::string> entries = ChildProcess::currentEnvironment();
    // Inherited entries go first, because a lookup in an environment with duplicates usually finds
    // the earlier one. The LISTEN_ variables belong to socket activation and would tell the
    // started runtime that it had been handed sockets.
    std::erase_if(entries, [](const std::string& entry) {
        return entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("KORVEL_STORAGE_ROOT=") ||
               entry.starts_with("KORVEL_RESOURCES_DIR=") || entry.starts_with("LISTEN_");
    });
    entries.push_back("XDG_RUNTIME_DIR=" + runtime().string());
    entries.push_back("KORVEL_STORAGE_ROOT=" + storage().string());
    entries.push_back("KORVEL_RESOURCES_DIR=" + resources().string());
    return entries;
}

std::optional<std::string> LineInput::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is read, so a line that has already arrived is
        // returned even with a zero timeout. With "12\nab" pending, the call returns "12" and
        // keeps "ab" for the next one.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd_, static_cast<int>(left.count()))) return std::nullopt;
        // An unfinished last line is not returned here; it stays in pending_, where rest() can
        // still fetch it.
        if (readSome(fd_, pending_) <= 0) return std::nullopt;
    }
}

std::string LineInput::rest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd_, static_cast<int>(left.count()))) break;
        if (readSome(fd_, pending_) <= 0) break;
    }
    // Includes what next() had buffered, and empties the buffer so that no text is delivered
    // twice.
    return std::exchange(pending_, {});
}

bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as present, and the
        // error code keeps a missing parent folder from throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void adoptOrphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Gives the raw wait status, to be read with WIFEXITED and its relatives. Pass a positive pid,
// since waitpid takes -1 as any child. At least one attempt is made even with a zero timeout.
std::optional<int> waitForChild(pid_t child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped == child) return status;
        // Not (yet) ours: an orphan becomes our child only once its parent is gone.
        if (reaped < 0 && errno != EINTR && errno != ECHILD) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

pid_t startThroughShell(const std::string& script, const std::vector<std::string>& environment) {
    ChildProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    options.environment = environment;
    options.pipeStandardInput = false;
    // The shell lives as long as its script runs: kept for the life of the test program and never
    // destroyed, so that no destructor kills it.
    static auto* const shells = new std::vector<std::unique_ptr<ChildProcess>>();
    // The vector holds pointers, so `shell` stays valid when a later call makes the vector grow.
    ChildProcess* shell = shells->emplace_back(std::make_unique<ChildProcess>(ChildProcess::spawn(options))).get();
    LineInput output(shell->standardOutput());
    const std::optional<std::string> line = output.next(std::chrono::seconds(10));
    // -1 means that no full line came within ten seconds; a line that does not start with a number
    // makes std::stol throw.
    if (!line) return -1;
    return static_cast<pid_t>(std::stol(*line));
}

}  // namespace korvel::runtime::test
