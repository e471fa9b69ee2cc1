#include "Runtime/SessionWorkerLifecyclePolicy.h"

#include <cerrno>
#include <csignal>

namespace korvel {

bool SessionWorkerLifecyclePolicy::killProcess(std::int32_t processID) {
    // kill() reads 0 as our own process group and -1 as every process we may signal.
    if (processID < 1) return false;
    return ::kill(processID, SIGKILL) == 0 || errno == ESRCH;
}

}  // namespace korvel
