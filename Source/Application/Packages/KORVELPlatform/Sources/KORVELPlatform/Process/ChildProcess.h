#pragma once

#include <chrono>
#include <functional>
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

// A descriptor of ours that the child finds open under the number `target` (socket activation
// hands a listening socket over as descriptor 3). Ours stays as it is.
struct InheritedDescriptor {
    int source = -1;
    int target = -1;  // 3 or above: 0 to 2 are the standard streams
};

struct ChildProcessOptions {
    std::string executable;                              // a path; no search through PATH
    std::vector<std::string> arguments;                  // after argv[0], which is `executable`
    std::optional<std::vector<std::string>> environment; // "NAME=value" entries; absent: inherit
    bool pipeStandardInput = true;                       // false: the child shares ours
    bool pipeStandardOutput = true;                      // false: the child shares ours
    ChildErrorOutput standardError = ChildErrorOutput::discard;
    std::vector<InheritedDescriptor> inheritedDescriptors;
    // The name of an environment variable that the child finds set to its own process id in
    // decimal (LISTEN_PID of socket activation), replacing any entry of that name. The id exists
    // only once the child does, so such a child is started with fork and exec.
    std::optional<std::string> ownProcessIDVariable;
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
    // Throws ChildProcessError (and std::invalid_argument for an inherited descriptor aimed at a
    // standard stream).
    static ChildProcess spawn(const ChildProcessOptions& options);

    // This process's environment as "NAME=value" entries, to pass on with changes.
    static std::vector<std::string> currentEnvironment();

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

    // Runs `action` with the child's process id while holding off the reap, unless the child was
    // reaped already (then nothing). A signal that `action` sends can therefore reach only this
    // child, alive or a zombie, never a process that took over its id. `action` must be quick
    // and must not call back into this object.
    std::optional<bool> withUnreapedProcessID(const std::function<bool(pid_t)>& action);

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
