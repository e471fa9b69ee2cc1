#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/IPC/IPCConnection.h"
#include "KORVELPlatform/Process/ChildProcess.h"

namespace korvel {

// The runtime executable's file name; the application finds it beside itself.
inline constexpr std::string_view runtimeExecutableName = "KORVELTessaryVIVErodoro";

// The runtime executable beside the running program (both are built into one folder).
std::filesystem::path defaultRuntimeExecutablePath();

// A started runtime service and the connection to it.
struct LaunchedRuntimeService {
    std::shared_ptr<IPCConnection> connection;
    // The service process, our child. Its id names the service: the peer of a socket cannot say
    // who serves it (SO_PEERCRED names whoever called listen()). Null when no process was started
    // (nothing can then be confirmed ended).
    std::shared_ptr<ChildProcess> process;
};

// How RuntimeClient starts the shared runtime service and connects to it. `launch` is called
// with the client's lock held: it may block briefly (start a process, connect) and must not call
// back into the client. It throws when the service cannot be started or reached, and then leaves
// no process behind.
class RuntimeServiceLauncher {
public:
    virtual ~RuntimeServiceLauncher() = default;
    // `callbacks` runs the connection's handlers (the event sinks' back-calls).
    virtual LaunchedRuntimeService launch(Executor& callbacks) = 0;
};

// Starts the runtime executable in service mode by socket activation: binds the socket at
// `runtimeSocketPath()`, starts the executable without arguments with that socket as descriptor
// 3, LISTEN_FDS=1 and LISTEN_PID set to the child's id, connects, and closes its own copy of the
// listening socket (so the socket dies with the service). Throws IPCError or ChildProcessError.
class RuntimeExecutableLauncher final : public RuntimeServiceLauncher {
public:
    explicit RuntimeExecutableLauncher(std::filesystem::path executable = defaultRuntimeExecutablePath());
    LaunchedRuntimeService launch(Executor& callbacks) override;

private:
    std::filesystem::path executable_;
};

}  // namespace korvel
