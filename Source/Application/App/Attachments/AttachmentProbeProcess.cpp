/*
 * Runs one child process over a block of bytes and collects what it writes to standard output,
 * within one deadline and one size bound. The bytes go into a sealed memory file that the child
 * inherits; the parent then reads until the output ends, waits for the exit and turns the wait
 * status into a result. One deadline, taken before the memory file is made, covers reading and
 * exit together, so a slow read leaves less time for the exit.
 */
#include "Attachments/AttachmentProbeProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace {

using Status = AttachmentProbeRunStatus;
using Clock = std::chrono::steady_clock;

constexpr std::size_t readChunkBytes = 1 << 20;

// The bytes in a memory file that nobody can change any more: the child gets the same open
// file, so the seals are what keep it from writing, and what keep the bytes it reads the ones
// we hold.
std::optional<FileDescriptor> sealedMemoryFile(std::string_view bytes, int& error) {
    FileDescriptor memory(::memfd_create("korvel-attachment", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid()) {
        error = errno;
        return std::nullopt;
    }
    if (const int writeError = writeAll(memory.get(), bytes.data(), bytes.size()); writeError != 0) {
        error = writeError;
        return std::nullopt;
    }
    // Sealing has to follow the write, since the write seal would refuse it. The last seal stops
    // the set of seals from being changed.
    if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = errno;
        return std::nullopt;
    }
    return memory;
}

// Rounds up so that 0.3 ms left waits 1 ms; rounding down would give zero waits that spin until
// the deadline. A passed deadline gives 0, and 90 s left gives 60,000, after which the read loop
// asks again.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// The detail field depends on the status: an errno value when the start failed, the signal number
// after a signal, the exit code after a failed exit.
AttachmentProbeRun runAttachmentProbe(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                      std::string_view bytes, std::chrono::milliseconds timeout,
                                      std::uint64_t maximumOutputBytes) {
    AttachmentProbeRun run;
    const Clock::time_point deadline = Clock::now() + timeout;
    // The cap keeps the limit + 1 below from wrapping to 0 when a caller passes the largest 64-bit
    // value.
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(maximumOutputBytes, std::uint64_t{1} << 40));

    int error = 0;
    std::optional<FileDescriptor> memory = sealedMemoryFile(bytes, error);
    if (!memory) {
        run.detail = error;
        return run;
    }
    ChildProcessOptions options;
    options.executable = executable.string();
    options.arguments = arguments;
    options.environment = std::vector<std::string>{};
    options.standardError = ChildErrorOutput::discard;
    // The child finds the bytes at descriptor 3. The arguments do not carry that number, so both
    // programs must agree on it.
    options.inheritedDescriptors = {InheritedDescriptor{memory->get(), 3}};
    std::optional<ChildProcess> child;
    try {
        child.emplace(ChildProcess::spawn(options));
    } catch (const ChildProcessError& failure) {
        run.detail = failure.errorNumber();
        return run;
    }
    child->closeStandardInput();
    // The child holds its own descriptor by now, so closing this one leaves the file alive for it;
    // doing so before the spawn would leave nothing to inherit.
    memory->reset();

    // Uninitialised: only the pages the output fills become resident.
    run.outputBuffer.reset(new char[limit + 1]);
    const int output = child->standardOutput();
    std::optional<Status> stopped;
    for (;;) {
        if (Clock::now() >= deadline) {
            stopped = Status::timedOut;
            break;
        }
        // No data yet is not a verdict: the check at the top of the loop decides whether time is
        // up.
        if (!waitReadable(output, millisecondsUntil(deadline))) continue;
        // The extra byte tells a full output from an overflow: with a limit of 100, 100 bytes and
        // then the end pass, while a 101st byte stops the run. Room never reaches 0 here, so a
        // read of 0 always means the end of output.
        const std::size_t room = limit + 1 - run.outputSize;
        const ssize_t count = ::read(output, run.outputBuffer.get() + run.outputSize, std::min(room, readChunkBytes));
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) break;
        run.outputSize += static_cast<std::size_t>(count);
        if (run.outputSize > limit) {
            stopped = Status::outputOverflow;
            break;
        }
    }
    // A child can close its output and keep running, so the exit gets only the time that is left.
    if (!stopped && !child->waitForExit(std::chrono::milliseconds(millisecondsUntil(deadline)))) stopped = Status::timedOut;
    if (stopped) {
        run.status = *stopped;
        child->kill();
        child.reset();  // reaps it
        return run;
    }

    const int waitStatus = child->waitStatus().value_or(0);
    // The exit code is meaningful only for a normal exit, so death by signal is sorted out first.
    if (WIFSIGNALED(waitStatus)) {
        run.status = Status::signalled;
        run.detail = WTERMSIG(waitStatus);
    } else if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        run.status = Status::finished;
    } else {
        run.status = Status::failed;
        run.detail = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : waitStatus;
    }
    return run;
}

std::string describeAttachmentProbeRun(const AttachmentProbeRun& run) {
    switch (run.status) {
    case Status::finished: return "finished";
    case Status::notStarted: return std::string("could not be started: ") + std::strerror(run.detail);
    case Status::timedOut: return "killed when its time was up";
    case Status::outputOverflow: return "killed when its output passed the bound";
    case Status::signalled: return "ended by signal " + std::to_string(run.detail);
    case Status::failed: return "exited with status " + std::to_string(run.detail);
    }
    return "ended";
}

}  // namespace korvel
