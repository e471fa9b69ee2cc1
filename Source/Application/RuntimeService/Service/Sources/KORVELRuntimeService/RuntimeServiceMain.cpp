/*
 * Starts the process either as a session worker or as the runtime service, depending on the
 * arguments. In service mode it watches the parent process, opens the listener with one shared
 * RuntimeService behind it, and then keeps the main thread asleep while other threads serve the
 * calls.
 */
#include "KORVELRuntimeService/RuntimeServiceMain.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCServiceAdapter.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCListener.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELRuntimeService/ParentWatchdog.h"
#include "KORVELRuntimeService/RuntimeLog.h"
#include "KORVELRuntimeService/RuntimeService.h"
#include "KORVELRuntimeService/SessionWorkerMain.h"

namespace korvel::runtime::RuntimeServiceMain {

void run(const std::vector<std::string>& arguments) {
    // Set before the mode is chosen, so both modes log under the same subsystem.
    Logger::setProcessSubsystem(logSubsystem);
    if (std::find(arguments.begin(), arguments.end(), SessionWorkerMain::sessionFlag) != arguments.end()) {
        SessionWorkerMain::run(arguments);
    }
    runService();
}

void runService() {
    // Writing to a connection the peer has closed would otherwise end the process by signal;
    // ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getppid();
    if (parent != 1) ParentWatchdog::start(parent);

    // Locals of a function that never returns: they live as long as the process.
    auto service = std::make_shared<RuntimeService>();
    ThreadPool connections(2);
    IPCListenerOptions options;
    // The service's handlers only hand their work to tasks and return.
    options.connection.handleCallsOnReadingThread = true;
    std::unique_ptr<IPCListener> listener;
    try {
        listener = IPCListener::open(connections, KORVELRuntimeXPCServiceAdapter(service).handler(), options);
    } catch (const std::exception& error) {
        runtimeLogger("Service").fault(std::string("The runtime socket could not be opened: ") + error.what());
        // _exit does not flush stdio buffers, so they are written out first.
        std::fflush(nullptr);
        ::_exit(1);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace korvel::runtime::RuntimeServiceMain
