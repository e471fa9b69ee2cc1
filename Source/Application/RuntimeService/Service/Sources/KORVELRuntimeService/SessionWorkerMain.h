#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel::runtime {

// The runtime executable as the private worker of one Session: JSON lines on standard input and
// output, its own RuntimeService, and a watchdog that ends it with status 0 once the parent it
// was started by is gone.
namespace SessionWorkerMain {

inline constexpr std::string_view sessionFlag = "--korvel-session-worker";
inline constexpr std::string_view parentFlag = "--korvel-session-worker-parent-pid";
inline constexpr std::string_view launchRefusal = "KORVEL Session worker launch requires an exact Session UUID.";
inline constexpr std::string_view parentRefusal = "KORVEL Session worker parent identity did not match at launch.";

// The Session the arguments name: the argument after the first `sessionFlag`, as a UUID.
std::optional<UUID> sessionID(const std::vector<std::string>& arguments);
// The parent the arguments name: the argument after the first `parentFlag`, a decimal signed
// 32-bit number with an optional sign, when it is at least 2. Anything else names none.
std::optional<std::int32_t> parentProcessID(const std::vector<std::string>& arguments);

// Runs the worker; never returns. Refuses with a line on standard error and status 1 when the
// arguments name no Session or a parent that is not this process's parent. Otherwise writes the
// `ready` line, builds the service and serves standard input until the process is ended; the end
// of input stops the reading, not the process.
[[noreturn]] void run(const std::vector<std::string>& arguments);

}  // namespace SessionWorkerMain

}  // namespace korvel::runtime
