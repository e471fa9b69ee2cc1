/*
 * Runs the test's side of a socket conversation with a separate worker process. The constructor
 * listens and publishes the mode and socket path in the environment, which the worker inherits, so
 * it must run before the launch; `accept` then takes the connection that `nextLine` and `send`
 * use. Failures and timeouts are thrown as runtime errors.
 */
#include "Support/FakeWorker.h"

#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "KORVELBuildPaths.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "Support/RuntimeExecutable.h"

namespace korvel::test {

std::filesystem::path fakeWorkerExecutable() { return KORVEL_FAKE_WORKER_EXECUTABLE; }

void setFakeWorkerMode(const std::string& mode) { ::setenv("KORVEL_FAKE_WORKER_MODE", mode.c_str(), 1); }

FakeWorkerScript::FakeWorkerScript() {
    // The socket listens before its path is published, so a worker can connect as soon as it
    // starts.
    const auto path = folder_.path() / "control.sock";
    listening_ = bindListeningSocket(path);
    setFakeWorkerMode("scripted");
    ::setenv("KORVEL_FAKE_WORKER_CONTROL", path.c_str(), 1);
}

void FakeWorkerScript::accept(std::chrono::milliseconds limit) {
    if (!waitReadable(listening_.get(), static_cast<int>(limit.count()))) throw std::runtime_error("the fake worker did not connect");
    // Close-on-exec keeps programs started later from inheriting the connection and holding it
    // open.
    connected_ = FileDescriptor(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connected_.valid()) throw std::runtime_error("accept failed");
    // A fresh reader drops any partial line left by the previous worker.
    lines_ = LineReader();
}

std::string FakeWorkerScript::nextLine(std::chrono::milliseconds limit) {
    // One deadline covers the whole call: with a limit of 10 s, bytes without a line end after 4 s
    // leave 6 s.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered lines come first, since one read may bring several and the socket would then
        // stay silent.
        const auto next = lines_.next();
        if (next.status == LineReader::Status::line) return std::string(next.line);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(connected_.get(), static_cast<int>(left.count()))) {
            throw std::runtime_error("the worker got no line in time");
        }
        std::string bytes;
        if (readSome(connected_.get(), bytes) <= 0) throw std::runtime_error("the fake worker went away");
        lines_.append(bytes);
    }
}

// The line that arrives is consumed, and a closed connection also counts as none arriving.
bool FakeWorkerScript::lineArrives(std::chrono::milliseconds period) {
    try {
        nextLine(period);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void FakeWorkerScript::send(const std::string& bytes) {
    if (writeAll(connected_.get(), bytes.data(), bytes.size()) != 0) throw std::runtime_error("the fake worker went away");
}

bool runtimeWorkerModeAvailable() {
    // The probe starts a process, so it runs once and later calls reuse the answer.
    static const bool available = [] {
        ChildProcessOptions options;
        options.executable = runtimeExecutable().string();
        options.arguments = {"--korvel-session-worker", UUID::random().uuidString(), "--korvel-session-worker-parent-pid",
                             std::to_string(::getpid())};
        ChildProcess probe = ChildProcess::spawn(options);
        std::string output;
        // Reads until the first line end, as output may come in pieces; each wait lasts up to 5 s,
        // and silence or end of output stops the loop.
        while (output.find('\n') == std::string::npos && waitReadable(probe.standardOutput(), 5000)) {
            if (readSome(probe.standardOutput(), output) <= 0) break;
        }
        return output.find("\"ready\"") != std::string::npos;
    }();
    return available;
}

}  // namespace korvel::test
