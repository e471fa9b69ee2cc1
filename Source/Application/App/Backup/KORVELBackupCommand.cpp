#include "Backup/KORVELBackupCommand.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SystemUptime.h"
#include "KORVELPlatform/UTF8.h"

extern char** environ;

namespace korvel {

namespace {

constexpr std::size_t readBufferBytes = 16384;
constexpr std::size_t quotedTailBytes = 1024;
constexpr double pollSeconds = 0.01;
constexpr double terminationGraceSeconds = 0.5;

void pause() { std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds)); }

KORVELBackupError failedWithErrno(std::string_view message, int errorNumber) {
    return KORVELBackupError::commandFailed(std::string(message) + ": " + std::strerror(errorNumber));
}

// The parent's environment without the variables Info-ZIP reads as options: `zip` takes
// ZIPOPT, and ZIP whenever ZIPOPT is unset, so either could add "-m" (delete the inputs) or
// "-TT" (run a command) to the archiver's own arguments.
bool reachesArchiver(std::string_view entry) {
    return !entry.starts_with("ZIP=") && !entry.starts_with("ZIPOPT=");
}

// The child's side of a launch, between fork and exec: only async-signal-safe calls, no
// allocation. A failure writes its errno to `report` and exits.
[[noreturn]] void becomeArchiver(const char* executable, char* const* argumentVector, char* const* environmentVector,
                                 const char* currentDirectory, pid_t parent, int writeDescriptor, int report) {
    const auto fail = [report](int error) {
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    };
    // The archiver ends with this process, however it ends: a child that outlived a crash would
    // go on writing a hidden copy of the user's data. The signal follows the death of the
    // thread that forked, which blocks in `run` until the child is collected.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    // The default action for every signal, so SIGTERM and SIGKILL reach the child whatever this
    // process blocks or ignores; the mask is emptied just before exec.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        (void)::sigaction(number, &action, nullptr);
    }
    if (currentDirectory != nullptr && ::chdir(currentDirectory) != 0) fail(errno);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0) fail(errno);
    if (input != 0) {
        if (::dup2(input, 0) < 0) fail(errno);
        ::close(input);
    }
    if (::dup2(writeDescriptor, 1) < 0 || ::dup2(writeDescriptor, 2) < 0) fail(errno);
    // Every descriptor from 3 up, whatever its close-on-exec flag, so nothing this process holds
    // open leaks into the child; the report pipe closes itself at exec.
    if (report > 3) (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
    (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    (void)::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    ::execve(executable, argumentVector, environmentVector);
    fail(errno);
    ::_exit(127);
}

pid_t launch(const std::string& executable, const std::vector<std::string>& arguments,
             const std::optional<std::filesystem::path>& currentDirectory, int readDescriptor, int writeDescriptor) {
    if (readDescriptor < 3 || writeDescriptor < 3) {
        throw KORVELBackupError::commandFailed("Could not assign archive helper file descriptors.");
    }

    std::vector<std::string> argumentCopies;
    std::vector<std::string> environmentCopies;
    std::vector<char*> argumentVector;
    std::vector<char*> environmentVector;
    std::string directory;
    try {
        argumentCopies.reserve(arguments.size() + 1);
        argumentCopies.push_back(executable);
        argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (reachesArchiver(*entry)) environmentCopies.emplace_back(*entry);
        }
        argumentVector.reserve(argumentCopies.size() + 1);
        for (std::string& copy : argumentCopies) argumentVector.push_back(copy.data());
        argumentVector.push_back(nullptr);
        environmentVector.reserve(environmentCopies.size() + 1);
        for (std::string& copy : environmentCopies) environmentVector.push_back(copy.data());
        environmentVector.push_back(nullptr);
        if (currentDirectory) directory = currentDirectory->string();
    } catch (const std::bad_alloc&) {
        throw KORVELBackupError::commandFailed("Could not allocate archive helper arguments.");
    }

    // The child reports a failure before exec through this pipe; end of file means it ran.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) throw failedWithErrno("Could not prepare the archive helper", errno);
    if (report[0] < 3 || report[1] < 3) {
        ::close(report[0]);
        ::close(report[1]);
        throw KORVELBackupError::commandFailed("Could not assign archive helper file descriptors.");
    }
    const pid_t parent = ::getpid();
    // No handler of this process may run in the child before its dispositions are reset.
    sigset_t allSignals;
    sigset_t previous;
    sigfillset(&allSignals);
    ::pthread_sigmask(SIG_SETMASK, &allSignals, &previous);
    const pid_t identifier = ::fork();
    if (identifier == 0) {
        becomeArchiver(executable.c_str(), argumentVector.data(), environmentVector.data(), currentDirectory ? directory.c_str() : nullptr, parent,
                       writeDescriptor, report[1]);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (identifier < 0) {
        ::close(report[0]);
        throw failedWithErrno("Could not launch the archive helper", forkError);
    }
    int childError = 0;
    ssize_t count = 0;
    do {
        count = ::read(report[0], &childError, sizeof childError);
    } while (count < 0 && errno == EINTR);
    ::close(report[0]);
    if (count == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(identifier, &status, 0) < 0 && errno == EINTR) {
        }
        throw failedWithErrno("Could not launch the archive helper", childError);
    }
    return identifier;
}

// One started child. Once `reaped` is set the identifier is never used again, so no signal can
// reach a recycled process.
struct OwnedChild {
    pid_t identifier = 0;
    int status = 0;
    bool reaped = false;

    // A collection without blocking, retried at once while interrupted: the identifier when the
    // child was collected, 0 while it runs, -1 with errno on failure.
    pid_t tryCollect() {
        pid_t result = 0;
        do {
            result = ::waitpid(identifier, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        return result;
    }

    // Never fails and reports nothing: SIGTERM, half a second's grace, then SIGKILL and a
    // blocking wait.
    void stopAndReap() noexcept {
        if (reaped) return;
        if (const pid_t result = tryCollect(); result == identifier || (result < 0 && errno == ECHILD)) {
            reaped = true;
            return;
        }
        ::kill(identifier, SIGTERM);
        const double graceEnds = systemUptime() + terminationGraceSeconds;
        while (systemUptime() < graceEnds) {
            if (const pid_t result = tryCollect(); result == identifier || (result < 0 && errno == ECHILD)) {
                reaped = true;
                return;
            }
            pause();
        }
        ::kill(identifier, SIGKILL);
        for (;;) {
            const pid_t result = ::waitpid(identifier, &status, 0);
            if (result == identifier || (result < 0 && errno == ECHILD)) break;
            if (result < 0 && errno == EINTR) continue;
            pause();
        }
        reaped = true;
    }
};

// Both pipe ends and the child, released on every way out of a run.
struct RunResources {
    int readDescriptor = -1;
    int writeDescriptor = -1;
    std::optional<OwnedChild> child;

    ~RunResources() {
        if (child) child->stopAndReap();
        closeRead();
        (void)closeWrite();
    }
    void closeRead() noexcept {
        if (readDescriptor >= 0) ::close(std::exchange(readDescriptor, -1));
    }
    // Linux releases the descriptor even when close reports an error, so it is never closed twice.
    int closeWrite() noexcept {
        if (writeDescriptor < 0) return 0;
        return ::close(std::exchange(writeDescriptor, -1)) == 0 ? 0 : errno;
    }
};

std::string exitFailureText(int status, const std::string& output) {
    const int signal = status & 0x7F;
    const std::string reason = signal != 0 ? "signal " + std::to_string(signal) : "status " + std::to_string((status >> 8) & 0xFF);
    std::string text = "The archive helper exited with " + reason + ".";
    const std::string_view tailBytes = std::string_view(output).substr(output.size() > quotedTailBytes ? output.size() - quotedTailBytes : 0);
    const std::string decoded = utf8::lossyUTF8(tailBytes);
    const std::string_view tail = unicode::trimmingWhitespace(decoded);
    if (!tail.empty()) {
        text += " ";
        text += tail;
    }
    return text;
}

}  // namespace

std::string KORVELBackupCommand::run(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::optional<std::filesystem::path>& currentDirectory, const KORVELBackupLimits& limits,
                                     const LaunchObserver& onLaunch, const ProgressSampler& progress, const std::stop_token& stop) {
    const double start = systemUptime();
    const double window = limits.operationSeconds >= 0 ? limits.operationSeconds : 0;
    checkCancellation(stop);
    double deadline = start + window;
    if (!(systemUptime() < deadline)) throw KORVELBackupError::deadlineExceeded();

    RunResources resources;
    int pipeEnds[2] = {-1, -1};
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw KORVELBackupError::commandFailed("Could not monitor the archive helper.");
    resources.readDescriptor = pipeEnds[0];
    resources.writeDescriptor = pipeEnds[1];
    const int flags = ::fcntl(resources.readDescriptor, F_GETFL);
    if (flags < 0 || ::fcntl(resources.readDescriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw KORVELBackupError::commandFailed("Could not monitor the archive helper.");
    }

    resources.child = OwnedChild{launch(executable, arguments, currentDirectory, resources.readDescriptor, resources.writeDescriptor)};
    OwnedChild& child = *resources.child;
    if (onLaunch) onLaunch(child.identifier);

    // End of file arrives once the child and everything it started have closed their copies.
    if (const int error = resources.closeWrite(); error != 0) {
        throw std::filesystem::filesystem_error("close", std::error_code(error, std::generic_category()));
    }

    std::string output;
    std::vector<char> buffer(readBufferBytes);
    const double product = limits.operationSeconds * 0.25;
    const double interval = std::isnan(product) || product < 0.01 ? 0.01 : std::min(product, 0.25);
    double sampleDue = 0;
    std::uint64_t highestProgress = 0;
    const std::int64_t outputLimit = limits.processOutputBytes;
    checkCancellation(stop);

    for (;;) {
        const double now = systemUptime();
        if (now >= sampleDue) {
            const std::uint64_t value = progress ? progress() : 0;
            if (value > highestProgress) {
                highestProgress = value;
                deadline = systemUptime() + window;
            }
            sampleDue = now + interval;
        }
        checkCancellation(stop);
        if (!(systemUptime() < deadline)) throw KORVELBackupError::deadlineExceeded();

        const ssize_t count = ::read(resources.readDescriptor, buffer.data(), buffer.size());
        if (count > 0) {
            const auto held = static_cast<std::int64_t>(output.size());
            if (held > outputLimit || outputLimit - held < count) throw KORVELBackupError::limitExceeded("Archive process output");
            output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count < 0) {
            if (errno != EAGAIN && errno != EINTR) throw failedWithErrno("Could not read archive helper output", errno);
            pause();
        } else {
            const pid_t result = child.tryCollect();
            if (result == child.identifier) {
                child.reaped = true;
                break;
            }
            if (result < 0) {
                const int error = errno;
                if (error == ECHILD) child.reaped = true;
                throw failedWithErrno("Could not collect the archive helper exit status", error);
            }
            pause();
        }
        checkCancellation(stop);
    }

    if (progress) (void)progress();
    checkCancellation(stop);
    if (child.status != 0) throw KORVELBackupError::commandFailed(exitFailureText(child.status, output));
    return utf8::lossyUTF8(output);
}

std::uint64_t KORVELBackupCommand::archiveBytesWritten(const std::filesystem::path& folder) {
    std::uint64_t largest = 0;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) continue;
        largest = std::max(largest, static_cast<std::uint64_t>(status.st_size));
    }
    return largest;
}

}  // namespace korvel
