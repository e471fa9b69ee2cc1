#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Backup/KORVELBackupRecords.h"

namespace korvel {

// Runs the archiver as a child process and waits for it: standard input is /dev/null, standard
// output and error share one pipe, and no other descriptor of this process reaches the child.
// The output kept is bounded, the deadline is an inactivity window that moves whenever
// `progress` reports growth, and every way out leaves the child collected. It never touches the
// files the child writes; the caller owns them. The child is killed (SIGKILL) when this process
// ends, however it ends, so no archiver outlives the program that started it.
//
// Synchronous: it blocks the calling thread and starts no thread. Several runs may go on at
// once on different threads; they only read the process environment.
struct KORVELBackupCommand {
    // Called once with the child's process identifier right after it started.
    using LaunchObserver = std::function<void(pid_t)>;
    // Samples how far the child has got (a count that grows with its work); may throw to abort.
    using ProgressSampler = std::function<std::uint64_t()>;

    // Starts `executable` (a path; PATH is never searched) with `arguments` in `currentDirectory`
    // and returns its whole output, read as UTF-8 with U+FFFD for ill-formed bytes, when it exits
    // with status 0. The child gets this process's environment without ZIP and ZIPOPT, and the
    // default disposition of every signal. Throws KORVELBackupError (commandFailed with the
    // exit status or signal and the output's last 1024 bytes; limitExceeded "Archive process
    // output"; deadlineExceeded), CancellationError once `stop` is requested, and whatever
    // `progress` throws.
    static std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::optional<std::filesystem::path>& currentDirectory, const KORVELBackupLimits& limits,
                           const LaunchObserver& onLaunch, const ProgressSampler& progress, const std::stop_token& stop);

    // The size of the largest regular file directly inside `folder` (links and subfolders are
    // passed over), 0 for none. Throws std::filesystem::filesystem_error when it cannot be listed.
    static std::uint64_t archiveBytesWritten(const std::filesystem::path& folder);
};

}  // namespace korvel
