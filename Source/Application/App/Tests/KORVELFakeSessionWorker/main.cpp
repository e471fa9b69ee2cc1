// A stand-in for the runtime in Session worker mode, for the worker client's tests. It takes the
// worker's command line; what it says first is chosen by KORVEL_FAKE_WORKER_MODE:
//   silent        nothing at all
//   ready         a correct ready line, then it reads and ignores its input
//   protocol15    a ready line with protocol version 15
//   otherSession  a ready line for another Session
//   otherProcess  a ready line with another process id
//   splitReady    a correct ready line in two writes 200 ms apart
//   closedInput   a correct ready line, then it closes its standard input
//   scripted      a correct ready line, then it copies every byte of its input to the Unix socket
//                 named by KORVEL_FAKE_WORKER_CONTROL and writes whatever arrives from there to its
//                 output, so a test decides each answer and its timing; SIGUSR1 makes it close its
//                 input
// With KORVEL_FAKE_WORKER_ARGV_FILE set it first writes its arguments there, one per line. It ends
// when its parent does, when the control socket closes (scripted), or when it is killed.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void writeOut(std::string_view bytes) {
    if (writeAll(1, bytes.data(), bytes.size()) != 0) std::_Exit(3);
}

[[noreturn]] void waitForever() {
    for (;;) std::this_thread::sleep_for(1h);
}

void watchParent() {
    const pid_t parent = ::getppid();
    std::thread([parent] {
        for (;;) {
            std::this_thread::sleep_for(100ms);
            if (::getppid() != parent) std::_Exit(0);
        }
    }).detach();
}

std::atomic<bool> closeInputRequested{false};

[[noreturn]] void relay(const std::string& controlPath) {
    std::signal(SIGUSR1, [](int) { closeInputRequested = true; });
    FileDescriptor control = connectToSocket(controlPath);
    const int socket = control.get();
    std::thread([socket] {
        std::string bytes;
        for (;;) {
            // Closed here, between reads: a read in progress would keep the pipe's end open.
            if (closeInputRequested) {
                ::close(0);
                return;
            }
            if (!waitReadable(0, 20)) continue;
            bytes.clear();
            if (readSome(0, bytes) <= 0) return;
            if (writeAll(socket, bytes.data(), bytes.size()) != 0) return;
        }
    }).detach();
    std::string bytes;
    for (;;) {
        bytes.clear();
        if (readSome(socket, bytes) <= 0) std::_Exit(0);
        writeOut(bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ignoreBrokenPipeSignal();
    watchParent();
    if (const std::string argvFile = environment("KORVEL_FAKE_WORKER_ARGV_FILE"); !argvFile.empty()) {
        std::ofstream out(argvFile);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    }
    const std::string mode = environment("KORVEL_FAKE_WORKER_MODE");
    if (mode == "silent") waitForever();

    const auto session = argc > 2 ? UUID::parse(argv[2]) : std::nullopt;
    if (!session) return 1;
    SessionWorkerMessage ready = SessionWorkerMessage::ready(*session, static_cast<std::int32_t>(::getpid()));
    if (mode == "protocol15") ready.protocolVersion = 15;
    if (mode == "otherSession") ready.sessionID = UUID::random();
    if (mode == "otherProcess") ready.processID += 1;
    const std::string line = *sessionWorkerLine(ready);

    if (mode == "splitReady") {
        writeOut(line.substr(0, line.size() / 2));
        std::this_thread::sleep_for(200ms);
        writeOut(line.substr(line.size() / 2));
    } else {
        writeOut(line);
    }
    if (mode == "closedInput") ::close(0);
    if (mode == "scripted") relay(environment("KORVEL_FAKE_WORKER_CONTROL"));
    // Reads and ignores input so that writes to it never block.
    std::string ignored;
    while (mode != "closedInput" && readSome(0, ignored) > 0) ignored.clear();
    waitForever();
}
