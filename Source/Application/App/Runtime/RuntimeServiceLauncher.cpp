#include "Runtime/RuntimeServiceLauncher.h"

#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/RunningProgram.h"

namespace korvel {

std::filesystem::path defaultRuntimeExecutablePath() {
    return besideRunningExecutable(runtimeExecutableName).value_or(std::filesystem::path(runtimeExecutableName));
}

RuntimeExecutableLauncher::RuntimeExecutableLauncher(std::filesystem::path executable) : executable_(std::move(executable)) {}

LaunchedRuntimeService RuntimeExecutableLauncher::launch(Executor& callbacks) {
    const std::filesystem::path socketPath = runtimeSocketPath();
    FileDescriptor listening = bindListeningSocket(socketPath);

    ChildProcessOptions options;
    options.executable = executable_.string();
    options.pipeStandardInput = false;
    options.pipeStandardOutput = false;
    options.standardError = ChildErrorOutput::inherit;
    options.environment = ChildProcess::currentEnvironment();
    // Our own activation variables (if we were started that way) must not reach the service.
    std::erase_if(*options.environment, [](const std::string& entry) {
        return entry.starts_with("LISTEN_FDS=") || entry.starts_with("LISTEN_FDNAMES=");
    });
    options.environment->push_back("LISTEN_FDS=1");
    options.ownProcessIDVariable = "LISTEN_PID";
    options.inheritedDescriptors = {{listening.get(), 3}};
    auto process = std::make_shared<ChildProcess>(ChildProcess::spawn(options));

    // Connecting while we still hold the listening socket cannot be refused: the connection waits
    // in the backlog until the service accepts it, or is reset if the service dies first.
    std::shared_ptr<IPCConnection> connection = IPCConnection::connect(socketPath, callbacks);
    listening.reset();
    return {std::move(connection), std::move(process)};
}

}  // namespace korvel
