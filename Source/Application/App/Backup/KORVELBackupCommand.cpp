#include "Backup/KORVELBackupCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

// The spawn file actions and attributes, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
            throw failedWithErrno("Could not prepare the archive helper", error);
        }
        if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw failedWithErrno("Could not prepare the archive helper", error);
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

void require(int error, std::string_view message) {
    if (error != 0) throw failedWithErrno(message, error);
}

pid_t launch(const std::string& executable, const std::vector<std::string>& arguments,
             const std::optional<std::filesystem::path>& currentDirectory, int readDescriptor, int writeDescriptor) {
    if (readDescriptor < 3 || writeDescriptor < 3) {
        throw KORVELBackupError::commandFailed("Could not assign archive helper file descriptors.");
    }
    SpawnSetup setup;

    // The file actions run in order: the working folder, input from /dev/null, the pipe onto 1
    // and 2, both pipe ends closed, then every descriptor from 3 up, whatever its close-on-exec
    // flag, so nothing this process holds open leaks into the child.
    if (currentDirectory) {
        require(::posix_spawn_file_actions_addchdir_np(setup.actions(), currentDirectory->c_str()),
                "Could not use the archive staging directory");
    }
    require(::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0), "Could not disable archive helper input");
    require(::posix_spawn_file_actions_adddup2(setup.actions(), writeDescriptor, 1), "Could not capture archive helper diagnostics");
    require(::posix_spawn_file_actions_adddup2(setup.actions(), writeDescriptor, 2), "Could not capture archive helper diagnostics");
    require(::posix_spawn_file_actions_addclose(setup.actions(), readDescriptor), "Could not close an archive helper pipe descriptor");
    require(::posix_spawn_file_actions_addclose(setup.actions(), writeDescriptor), "Could not close an archive helper pipe descriptor");
    require(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3), "Could not isolate archive helper file descriptors");

    // An empty signal mask and the default action for every signal, so SIGTERM and SIGKILL
    // reach the child whatever this process blocks or ignores.
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    require(::posix_spawnattr_setsigmask(setup.attributes(), &noSignals), "Could not prepare the archive helper");
    require(::posix_spawnattr_setsigdefault(setup.attributes(), &allSignals), "Could not prepare the archive helper");
    require(::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
            "Could not prepare the archive helper");

    std::vector<std::string> argumentCopies;
    std::vector<std::string> environmentCopies;
    std::vector<char*> argumentVector;
    std::vector<char*> environmentVector;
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
    } catch (const std::bad_alloc&) {
        throw KORVELBackupError::commandFailed("Could not allocate archive helper arguments.");
    }

    pid_t identifier = 0;
    const int error = ::posix_spawn(&identifier, executable.c_str(), setup.actions(), setup.attributes(), argumentVector.data(),
                                    environmentVector.data());
    if (error != 0) throw failedWithErrno("Could not launch the archive helper", error);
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
