#pragma once

// Whether a usable network path exists, reported as it changes. The library watches it to pause
// a running download when the network goes and to resume interrupted ones when it returns.

#include <functional>
#include <memory>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

class NetworkPathMonitor {
public:
    // Told whether a usable path exists; runs on the executor the monitor was made with.
    using Handler = std::function<void(bool usable)>;

    virtual ~NetworkPathMonitor() = default;

    // Starts watching: the first report comes soon after, then one per change of the result.
    // Called once.
    virtual void start(Handler handler) = 0;
    // Stops watching; no report is delivered once it returned. Never fails; also run on
    // destruction.
    virtual void stop() = 0;
};

// Makes the monitor a library watches the network with; reports go to `mainExecutor`.
using NetworkPathMonitorFactory = std::function<std::unique_ptr<NetworkPathMonitor>(Executor& mainExecutor)>;

// The system's monitor: the kernel's routing socket (rtnetlink) on a thread of its own.
std::unique_ptr<NetworkPathMonitor> makeSystemNetworkPathMonitor(Executor& mainExecutor);

}  // namespace korvel
