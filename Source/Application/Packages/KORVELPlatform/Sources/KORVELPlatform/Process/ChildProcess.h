#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

// Where a child's standard error goes.
enum class ChildErrorOutput { discard, pipe, inherit };

struct ChildProcessOptions {
    std::string executable;                              // a path; no search through PATH
    std::vector<std::string> arguments;                  // after argv[0], which is `executable`
    std::optional<std::vector<std::string>> environment; // "NAME=value" entries; absent: inherit
    bool pipeStandardInput = true;
    bool pipeStandardOutput = true;
    ChildErrorOutput standardError = ChildErrorOutput::discard;
};

// A child process that could not be started.
class ChildProcessError final : public Error {
public:
    ChildProcessError(std::string executable, int errorNumber);
    std::string description() const override;
    int errorNumber() const { return errorNumber_; }

private:
    std::string executable_;
    int errorNumber_;
};

// One child process, owned and reaped by this object. The child gets its own ends of fresh pipes
// as standard input and output; every descriptor of ours is close-on-exec, so a child never holds
// another child's pipe open (which would hide that child's end of file). Standard error goes to
// /dev/null unless asked otherwise.
//
// "Exited" means reaped: a killed child stays a zombie, and still answers `kill(pid, 0)`, until
// its parent collects it; `hasExited` collects it without blocking. A reaped child's process id
// may belong to someone else, so no signal is sent after the reap.
//
// Every method may be called from any thread. Destroying the object kills (SIGKILL) and reaps a
// child that is still running.
class ChildProcess final {
public:
    static ChildProcess spawn(const ChildProcessOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    pid_t processID() const;
    int standardInput() const;   // -1 once closed or when not piped
    int standardOutput() const;  // -1 when not piped
    int standardError() const;   // -1 unless ChildErrorOutput::pipe

    // Returns 0 or the errno of the failed write: EPIPE once the child is gone.
    int writeToStandardInput(std::string_view bytes);
    void closeStandardInput();

    // Sends `signal` unless the child was already reaped. Returns whether it was sent.
    bool sendSignal(int signal);
    bool kill();  // SIGKILL

    // Reaps the child if it has ended; true only once it is reaped.
    bool hasExited();
    bool isRunning() { return !hasExited(); }

    // Polls `hasExited` until it holds or `timeout` passes.
    bool waitForExit(std::chrono::milliseconds timeout);

    // The wait status once reaped (see WIFEXITED and friends).
    std::optional<int> waitStatus() const;

private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvel
