#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "KORVELPlatform/Process/ChildProcess.h"

namespace korvel {

// Reads the start time of a process (field 22 of /proc/<pid>/stat, clock ticks since boot), or
// nothing when the process is gone or the file cannot be read. Replaceable in tests.
using ProcessStartTimeReader = std::function<std::optional<std::uint64_t>(std::int32_t processID)>;

// Names one process instance: an identifier the system reuses for another process comes with
// another start time. A plain value, safe to copy between threads.
struct RuntimeWorkerProcessIdentity {
    std::int32_t processID = 0;
    std::uint64_t startedAt = 0;
    // The process when it is our own child. A killed child stays a zombie, with the same start
    // time, until we reap it; asking the child first reaps it. Not part of the identity.
    std::shared_ptr<ChildProcess> child;

    // True once the process is gone: our child reaped, else another start time under the
    // identifier, else (no start time to read) `kill(pid, 0)` failing with ESRCH.
    bool hasExited(const ProcessStartTimeReader& readStartTime) const;

    static std::optional<std::uint64_t> readStartTime(std::int32_t processID);
    // The start time in the text of a stat file; the command name before it may hold spaces and
    // parentheses, so fields are counted after the last ")".
    static std::optional<std::uint64_t> parseStartTime(std::string_view statText);

    friend bool operator==(const RuntimeWorkerProcessIdentity& a, const RuntimeWorkerProcessIdentity& b) {
        return a.processID == b.processID && a.startedAt == b.startedAt;
    }
};

}  // namespace korvel
