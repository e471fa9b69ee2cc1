#pragma once

#include <cstdint>
#include <functional>

namespace korvel {

// How long to wait, after a kill, for a runtime process's exit to be confirmed: `maximumPolls`
// checks after the first, `pollIntervalMicroseconds` apart.
struct SessionWorkerExitWaitPolicy {
    std::uint32_t pollIntervalMicroseconds = 0;
    int maximumPolls = 0;  // never negative

    friend bool operator==(const SessionWorkerExitWaitPolicy&, const SessionWorkerExitWaitPolicy&) = default;
};

// The time limits of both runtime clients and their way of ending a process. The per-Session
// worker client uses all of it; the shared service client its exit waits and `requestTermination`.
struct SessionWorkerLifecyclePolicy {
    // How long a launched worker may take to produce its first output.
    std::int32_t startupTimeoutMilliseconds = 10000;
    // Reply deadline, in seconds, of every worker command other than load and preflight.
    double controlReplyTimeout = 30;
    // Reply deadline, in seconds, of load and preflight.
    double preparationReplyTimeout = 1800;
    // Exit confirmation after failures, retirements and `terminateWorker()` (at most 0.5 s).
    SessionWorkerExitWaitPolicy briefExitWait{10000, 50};
    // Exit confirmation of `terminateWorkerAndWait()` and `reconnect()` (at most 30 s).
    SessionWorkerExitWaitPolicy boundedExitWait{50000, 600};
    // Asks the system to end one process; the only way the clients signal one. Called from any
    // thread, outside every lock of the clients.
    std::function<bool(std::int32_t processID)> requestTermination = killProcess;

    // SIGKILL; true when it was sent or the process does not exist (ESRCH), false otherwise (a
    // process this user may not signal). An identifier below 1 names a group, not a process, and
    // is refused without a signal.
    static bool killProcess(std::int32_t processID);
};

}  // namespace korvel
