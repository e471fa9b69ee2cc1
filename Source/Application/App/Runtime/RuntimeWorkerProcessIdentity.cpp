/*
 * Decides whether a recorded process instance is gone, and extracts process start times from the
 * kernel's stat text. The exit check goes from our own child's state to the start time and falls
 * back to a signal probe when neither settles it. It uses the reader passed in, not the file
 * reader defined here.
 */
#include "Runtime/RuntimeWorkerProcessIdentity.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>

#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel {

bool RuntimeWorkerProcessIdentity::hasExited(const ProcessStartTimeReader& readStartTime) const {
    if (child && child->hasExited()) return true;
    if (processID > 1) {
        // A start time of 0 counts as unknown and leads on to the probe below.
        if (const auto started = readStartTime(processID); started && *started != 0) return *started != startedAt;
    }
    if (processID < 1) return false;
    // Signal 0 delivers nothing and just tests for the target. A failure other than ESRCH, such as
    // EPERM, means the process exists.
    return ::kill(processID, 0) != 0 && errno == ESRCH;
}

std::optional<std::uint64_t> RuntimeWorkerProcessIdentity::parseStartTime(std::string_view statText) {
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statText.substr(close + 1);
    // After the command name: field 3 (the state) onwards, so field 22 is the 20th.
    for (int field = 3;; ++field) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // When the field runs to the end of the text the search gives npos, which is cut down to
        // the remaining length.
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == 22) {
            std::uint64_t value = 0;
            const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, value);
            if (error != std::errc() || stop != rest.data() + end) return std::nullopt;
            return value;
        }
        rest.remove_prefix(end);
    }
}

std::optional<std::uint64_t> RuntimeWorkerProcessIdentity::readStartTime(std::int32_t processID) {
    if (processID < 1) return std::nullopt;
    const auto text = readKernelFile("/proc/" + std::to_string(processID) + "/stat");
    if (!text) return std::nullopt;
    return parseStartTime(text.value());
}

}  // namespace korvel
