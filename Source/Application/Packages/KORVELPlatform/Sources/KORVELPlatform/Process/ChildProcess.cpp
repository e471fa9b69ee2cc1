/*
 * Starts a child process with chosen streams and inherited descriptors, then lets the parent write
 * to it, signal it and wait for it. spawn makes the pipes and a list of descriptor moves, then
 * uses posix_spawn, or fork and exec when the child's own process ID must stand in its
 * environment. What the parent keeps lives in State. Signals are sent under the same mutex that
 * guards collecting the child, so that a process ID is not used once the system may have given it
 * to another process.
 */
#include "KORVELPlatform/Process/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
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

// Held by pointer, so moving a ChildProcess leaves the mutexes in place. A moved-from ChildProcess
// has no State and may only be destroyed or assigned to.
struct ChildProcess::State {
    mutable std::mutex mutex;
    // Separate from `mutex`: a write blocked on a full pipe must not hold up `kill`, which is
    // what unblocks it.
    mutable std::mutex inputMutex;
    pid_t pid = -1;
    // Once true, `pid` may be reused by the system and must no longer be signalled or waited for.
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
            // With WNOHANG a result of 0 means the child still runs, which ends in the `return
            // false` below.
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
    // Takes the lowest free number from 3 up. On failure this is -1, which makePipe finds through
    // valid().
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int savedErrno = errno;
    ::close(fd);
    // close may change errno, and spawn reports the one fcntl left.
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

// Ties the two posix_spawn objects to a scope, so they are also destroyed when spawn throws.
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

// Builds the null-terminated array that exec expects. The pointers lead into `strings`, which must
// outlive the result and must not grow or shrink meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

namespace {

// Copies of the descriptors the child inherits, numbered above every target, so that no dup2
// in the child overwrites a source still to be moved (and none lands on its own number, where
// dup2 would leave close-on-exec set).
std::vector<FileDescriptor> raisedSources(const std::vector<InheritedDescriptor>& inherited, const std::string& executable) {
    int floor = 3;
    for (const auto& entry : inherited) {
        if (entry.target < 3 || entry.source < 0) {
            throw std::invalid_argument("An inherited descriptor must name a source and a target of 3 or above.");
        }
        // Targets 5 and 9 raise the floor from 3 to 6 and then to 10, so the copies are numbered
        // from 10 up.
        floor = std::max(floor, entry.target + 1);
    }
    std::vector<FileDescriptor> raised;
    for (const auto& entry : inherited) {
        FileDescriptor copy(::fcntl(entry.source, F_DUPFD_CLOEXEC, floor));
        if (!copy.valid()) throw ChildProcessError(executable, errno);
        raised.push_back(std::move(copy));
    }
    return raised;
}

// Writes `value` in decimal into `out`, which has room for 20 digits, and ends it with NUL.
// Async-signal-safe: runs in the forked child.
void writeDecimal(char* out, long value) {
    char digits[24];
    int count = 0;
    unsigned long rest = static_cast<unsigned long>(value);
    // Digits come out last first: 407 is stored as 7, 0, 4 and turned round below. Testing at the
    // end lets 0 still give one digit.
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && count < 20);
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = '\0';
}

// The child side of a fork-and-exec start. Only async-signal-safe calls from here on.
[[noreturn]] void execInForkedChild(const std::vector<std::pair<int, int>>& moves, char* processIDDigits, const char* path,
                                    char* const* argv, char* const* envp, int errorReport) {
    // The same signal reset that the posix_spawn path asks for through its attributes.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGPIPE, &defaultAction, nullptr);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
    int failure = 0;
    for (const auto& [source, target] : moves) {
        // The copy dup2 makes has no close-on-exec flag, so the target survives exec while the
        // source closes.
        if (::dup2(source, target) < 0) {
            failure = errno;
            break;
        }
    }
    if (failure == 0) {
        // exec keeps the process ID, so the number written here stays right for the new program.
        // The digits go straight into the string `envp` already points to.
        if (processIDDigits != nullptr) writeDecimal(processIDDigits, ::getpid());
        ::execve(path, argv, envp);
        // Reached only when execve failed, since on success it does not return.
        failure = errno;
    }
    while (::write(errorReport, &failure, sizeof failure) < 0 && errno == EINTR) {}
    ::_exit(127);
}

}  // namespace

std::vector<std::string> ChildProcess::currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

ChildProcess ChildProcess::spawn(const ChildProcessOptions& options) {
    ignoreBrokenPipeSignal();
    auto fail = [&](int errorNumber) { return ChildProcessError(options.executable, errorNumber); };

    std::vector<FileDescriptor> raised = raisedSources(options.inheritedDescriptors, options.executable);
    Pipe input, output, error;
    if (options.pipeStandardInput && !makePipe(input)) throw fail(errno);
    if (options.pipeStandardOutput && !makePipe(output)) throw fail(errno);
    if (options.standardError == ChildErrorOutput::pipe && !makePipe(error)) throw fail(errno);
    FileDescriptor nullDevice;
    if (options.standardError == ChildErrorOutput::discard) {
        nullDevice = FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!nullDevice.valid()) throw fail(errno);
    }

    // Every descriptor the child gets, as (ours, its number), in the order they are moved.
    std::vector<std::pair<int, int>> moves;
    // The standard streams are moved first: a pipe end may happen to have the number of an
    // inherited target, and must be copied before that target overwrites it.
    if (options.pipeStandardInput) moves.emplace_back(input.read.get(), 0);
    if (options.pipeStandardOutput) moves.emplace_back(output.write.get(), 1);
    if (options.standardError == ChildErrorOutput::discard) moves.emplace_back(nullDevice.get(), 2);
    if (options.standardError == ChildErrorOutput::pipe) moves.emplace_back(error.write.get(), 2);
    for (std::size_t i = 0; i < raised.size(); ++i) moves.emplace_back(raised[i].get(), options.inheritedDescriptors[i].target);

    std::vector<std::string> argumentStrings;
    argumentStrings.push_back(options.executable);
    argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
    auto argv = pointers(argumentStrings);
    // Without an environment the child gets a copy of the parent's; a given one replaces it
    // entirely, even when empty.
    std::vector<std::string> environmentStrings = options.environment ? *options.environment : currentEnvironment();
    std::size_t processIDEntry = 0;
    if (options.ownProcessIDVariable) {
        const std::string prefix = *options.ownProcessIDVariable + "=";
        // Drops entries of the same name, so that the one added below is the only one the child
        // can find.
        std::erase_if(environmentStrings, [&](const std::string& entry) { return entry.starts_with(prefix); });
        processIDEntry = environmentStrings.size();
        // Room for 20 digits and the closing NUL, reserved now because the forked child must not
        // allocate. For a variable ID and child 407 the entry becomes ID=407.
        environmentStrings.push_back(prefix + std::string(21, '\0'));
    }
    auto envp = pointers(environmentStrings);

    pid_t pid = -1;
    if (options.ownProcessIDVariable) {
        // The first byte after the "=": index 3 for a two-letter name. The child writes to its own
        // copy of this memory, so the parent's string stays as it is.
        char* digits = environmentStrings[processIDEntry].data() + options.ownProcessIDVariable->size() + 1;
        int reportFds[2];
        if (::pipe2(reportFds, O_CLOEXEC) != 0) throw fail(errno);
        FileDescriptor reportRead(reportFds[0]);
        FileDescriptor reportWrite(reportFds[1]);
        pid = ::fork();
        if (pid < 0) throw fail(errno);
        if (pid == 0) execInForkedChild(moves, digits, options.executable.c_str(), argv.data(), envp.data(), reportWrite.get());
        // With the parent's write end still open, the read below would never see the end of the
        // pipe after a successful exec.
        reportWrite.reset();
        // Nothing to read means exec succeeded (the close-on-exec pipe closed with it).
        int childError = 0;
        ssize_t count;
        do {
            count = ::read(reportRead.get(), &childError, sizeof childError);
        } while (count < 0 && errno == EINTR);
        if (count == static_cast<ssize_t>(sizeof childError)) {
            int status = 0;
            // Collects the failed child here, since no ChildProcess will exist to do it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            throw fail(childError);
        }
    } else {
        SpawnSetup setup;
        // File actions run in the order they are added, which keeps the order of `moves`.
        for (const auto& [source, target] : moves) ::posix_spawn_file_actions_adddup2(&setup.actions_, source, target);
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
        const int result =
            ::posix_spawn(&pid, options.executable.c_str(), &setup.actions_, &setup.attributes_, argv.data(), envp.data());
        // posix_spawn returns the error number itself, so errno is not consulted.
        if (result != 0) throw fail(result);
    }

    auto state = std::make_unique<State>();
    state->pid = pid;
    // The parent keeps the opposite end of each pipe. A stream that was not piped leaves its
    // descriptor invalid.
    state->input = std::move(input.write);
    state->output = std::move(output.read);
    state->error = std::move(error.read);
    return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far goes to `old`, whose destructor kills and collects it at the end
        // of this block if it still runs. Without the self-assignment test an object would kill
        // its own child.
        ChildProcess old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

// Kills a child that still runs and blocks until it is collected, so it does not stay behind as a
// zombie. To let the child finish by itself, wait for its exit first.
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

// Set once in spawn, so no lock is needed. The number stays after the exit; to act on a process by
// its ID, use withUnreapedProcessID.
pid_t ChildProcess::processID() const { return state_->pid; }

// Locks because closeStandardInput may reset the descriptor, and so waits for a write in progress.
// The output and error descriptors are not changed after spawn and need no lock.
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

// Waits for a write in progress to end, so it cannot interrupt one blocked on a full pipe; kill
// can.
void ChildProcess::closeStandardInput() {
    std::lock_guard lock(state_->inputMutex);
    state_->input.reset();
}

bool ChildProcess::sendSignal(int signal) {
    std::lock_guard lock(state_->mutex);
    if (state_->reapLocked()) return false;
    // An exited child keeps its process ID until it is collected, and collecting needs this mutex,
    // so the number cannot pass to another process between the check and the signal.
    return ::kill(state_->pid, signal) == 0;
}

bool ChildProcess::kill() { return sendSignal(SIGKILL); }

// `action` runs with the mutex held and must not call back into methods that take it, such as kill
// or hasExited. An empty result means the child was gone and `action` did not run, as distinct
// from a false that `action` returned.
std::optional<bool> ChildProcess::withUnreapedProcessID(const std::function<bool(pid_t)>& action) {
    std::lock_guard lock(state_->mutex);
    if (state_->reapLocked()) return std::nullopt;
    return action(state_->pid);
}

bool ChildProcess::hasExited() {
    std::lock_guard lock(state_->mutex);
    return state_->reapLocked();
}

// Polls with pauses of 100, 200, 400 microseconds and so on up to 5000. The mutex is free during a
// pause, so another thread can still signal the child. The exit is tested before the deadline, so
// a timeout of 0 still checks once, and the last pause may run a little past the deadline.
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

// Does not collect the child itself: empty until another call, such as hasExited or waitForExit,
// has done so. The value is the raw one from waitpid, to be read with WIFEXITED and its relatives:
// on Linux exit code 3 appears as 768.
std::optional<int> ChildProcess::waitStatus() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) return std::nullopt;
    return state_->status;
}

}  // namespace korvel
