#include "KORVELPlatform/Process/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvel {

ChildProcessError::ChildProcessError(std::string executable, int errorNumber)
    : executable_(std::move(executable)), errorNumber_(errorNumber) {}

std::string ChildProcessError::description() const {
    return "The process “" + executable_ + "” could not be started: " + std::strerror(errorNumber_) + ".";
}

struct ChildProcess::State {
    mutable std::mutex mutex;
    // Separate from `mutex`: a write blocked on a full pipe must not hold up `kill`, which is
    // what unblocks it.
    mutable std::mutex inputMutex;
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    FileDescriptor input;
    FileDescriptor output;
    FileDescriptor error;

    // With `mutex` held.
    bool reapLocked() {
        if (reaped) return true;
        for (;;) {
            int waitStatus = 0;
            const pid_t result = ::waitpid(pid, &waitStatus, WNOHANG);
            if (result == pid) {
                reaped = true;
                status = waitStatus;
                return true;
            }
            if (result < 0 && errno == EINTR) continue;
            // ECHILD: someone else collected it (a foreign waitpid(-1)); it is gone either way.
            if (result < 0 && errno == ECHILD) {
                reaped = true;
                return true;
            }
            return false;
        }
    }
};

namespace {

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// Keeps our descriptors clear of 0, 1 and 2: dup2 onto the same number would leave the
// close-on-exec flag set and the child would lose the stream.
FileDescriptor aboveStandardStreams(int fd) {
    if (fd > 2) return FileDescriptor(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return FileDescriptor(moved);
}

bool makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read = aboveStandardStreams(fds[0]);
    pipe.write = aboveStandardStreams(fds[1]);
    return pipe.read.valid() && pipe.write.valid();
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess ChildProcess::spawn(const ChildProcessOptions& options) {
    ignoreBrokenPipeSignal();
    auto fail = [&](int errorNumber) { return ChildProcessError(options.executable, errorNumber); };

    Pipe input, output, error;
    if (options.pipeStandardInput && !makePipe(input)) throw fail(errno);
    if (options.pipeStandardOutput && !makePipe(output)) throw fail(errno);
    if (options.standardError == ChildErrorOutput::pipe && !makePipe(error)) throw fail(errno);

    SpawnSetup setup;
    if (options.pipeStandardInput) ::posix_spawn_file_actions_adddup2(&setup.actions_, input.read.get(), 0);
    if (options.pipeStandardOutput) ::posix_spawn_file_actions_adddup2(&setup.actions_, output.write.get(), 1);
    switch (options.standardError) {
        case ChildErrorOutput::discard:
            ::posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
            break;
        case ChildErrorOutput::pipe:
            ::posix_spawn_file_actions_adddup2(&setup.actions_, error.write.get(), 2);
            break;
        case ChildErrorOutput::inherit:
            break;
    }
    // An ignored signal stays ignored across exec: give the child SIGPIPE back, and an empty
    // signal mask whatever the spawning thread blocks.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    ::posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
    ::posix_spawnattr_setsigmask(&setup.attributes_, &emptyMask);
    ::posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argumentStrings;
    argumentStrings.push_back(options.executable);
    argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
    auto argv = pointers(argumentStrings);
    std::vector<std::string> environmentStrings;
    std::vector<char*> envp;
    if (options.environment) {
        environmentStrings = *options.environment;
        envp = pointers(environmentStrings);
    }

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, options.executable.c_str(), &setup.actions_, &setup.attributes_,
                                     argv.data(), options.environment ? envp.data() : environ);
    if (result != 0) throw fail(result);

    auto state = std::make_unique<State>();
    state->pid = pid;
    state->input = std::move(input.write);
    state->output = std::move(output.read);
    state->error = std::move(error.read);
    return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->reapLocked()) return;
    ::kill(state_->pid, SIGKILL);
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(state_->pid, &status, 0);
        if (result < 0 && errno == EINTR) continue;
        break;
    }
}

pid_t ChildProcess::processID() const { return state_->pid; }

int ChildProcess::standardInput() const {
    std::lock_guard lock(state_->inputMutex);
    return state_->input.get();
}

int ChildProcess::standardOutput() const { return state_->output.get(); }

int ChildProcess::standardError() const { return state_->error.get(); }

int ChildProcess::writeToStandardInput(std::string_view bytes) {
    // The lock keeps concurrent writers from interleaving and `closeStandardInput` from closing
    // the descriptor mid-write.
    std::lock_guard lock(state_->inputMutex);
    if (!state_->input.valid()) return EBADF;
    return writeAll(state_->input.get(), bytes.data(), bytes.size());
}

void ChildProcess::closeStandardInput() {
    std::lock_guard lock(state_->inputMutex);
    state_->input.reset();
}

bool ChildProcess::sendSignal(int signal) {
    std::lock_guard lock(state_->mutex);
    if (state_->reapLocked()) return false;
    return ::kill(state_->pid, signal) == 0;
}

bool ChildProcess::kill() { return sendSignal(SIGKILL); }

bool ChildProcess::hasExited() {
    std::lock_guard lock(state_->mutex);
    return state_->reapLocked();
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        if (hasExited()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

std::optional<int> ChildProcess::waitStatus() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) return std::nullopt;
    return state_->status;
}

}  // namespace korvel
