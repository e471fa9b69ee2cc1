#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// How one run of a probe program ended.
enum class AttachmentProbeRunStatus {
    // Exited with status 0 within the time, having written at most the bound.
    finished,
    // Could not be started (no such program, no memory file).
    notStarted,
    // Still running when the time was up; killed.
    timedOut,
    // Wrote more than the bound; killed.
    outputOverflow,
    // Ended by a signal (a crash, its own resource limits).
    signalled,
    // Exited with a status other than 0.
    failed,
};

struct AttachmentProbeRun {
    AttachmentProbeRunStatus status = AttachmentProbeRunStatus::notStarted;
    // The signal for `signalled`, the exit status for `failed`, the errno for `notStarted`.
    int detail = 0;
    // What the probe wrote on its standard output, complete only when `finished`: the first
    // `outputSize` bytes of `outputBuffer`.
    std::unique_ptr<char[]> outputBuffer;
    std::size_t outputSize = 0;

    std::string_view output() const { return {outputBuffer.get(), outputSize}; }
};

// Runs `executable` with `arguments` on a file's bytes and collects its standard output within
// bounds: the bytes go to the child as a memory file sealed against writing, shrinking and
// growing, open on its descriptor 3 (no path of the user's is ever named to it); its standard
// input is empty, its standard error discarded, its environment empty. The child is killed
// when `timeout` has passed since the start or its output exceeds `maximumOutputBytes`, and is
// always reaped before this returns: no probe outlives the call.
//
// The output buffer takes memory only for the bytes actually written, never more than
// `maximumOutputBytes` + 1. Blocking; any thread.
AttachmentProbeRun runAttachmentProbe(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                      std::string_view bytes, std::chrono::milliseconds timeout,
                                      std::uint64_t maximumOutputBytes);

// A few words on a run's end for the log, without anything of the file.
std::string describeAttachmentProbeRun(const AttachmentProbeRun& run);

}  // namespace korvel
