/*
 * Runs throwaway servers as child processes for the tests, and short programs against them. A
 * server gets the write end of a pipe as descriptor 3, prints its address there, and the first
 * line becomes `address()`. Both constructors differ only in the arguments they hand to `start()`,
 * which has no error result: a failure leaves the address empty, so callers check that first. The
 * destructor ends whatever was started.
 */
#include "Support/PrivateServers.h"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel::test {

using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is tested before the clock, so one that already holds gives true even with
        // a timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

PrivateServer::~PrivateServer() {
    if (!server_) return;
    server_->sendSignal(SIGTERM);
    // SIGTERM gives the server up to five seconds to end by itself; only then is it killed, with a
    // second wait for that to take effect.
    if (!server_->waitForExit(5s)) server_->kill();
    server_->waitForExit(5s);
}

void PrivateServer::kill() {
    if (!server_) return;
    server_->kill();
    server_->waitForExit(5s);
}

void PrivateServer::start(const std::string& executable, std::vector<std::string> arguments) {
    if (::access(executable.c_str(), X_OK) != 0) return;
    int fds[2];
    // With O_CLOEXEC neither end leaks into a child under its own number; the server sees just the
    // copy placed at 3.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    ChildProcessOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.pipeStandardInput = false;
    options.pipeStandardOutput = false;
    options.inheritedDescriptors = {{writeEnd.get(), 3}};
    server_.emplace(ChildProcess::spawn(options));
    // The parent's copy must go, or a server that dies without printing would never cause end of
    // file and the loop would sit out its ten seconds.
    writeEnd.reset();
    std::string line;
    while (line.find('\n') == std::string::npos) {
        // Returning here keeps `server_` set, so a server that stays silent is still ended by the
        // destructor.
        if (!waitReadable(readEnd.get(), 10000) || readSome(readEnd.get(), line) <= 0) return;
    }
    address_ = line.substr(0, line.find('\n'));
}

VirtualDisplay::VirtualDisplay(const std::string& screen) {
    start(executable, {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    // Xvfb prints a bare number: "57" becomes ":57". An empty address stays empty, so a failed
    // start is not turned into ":".
    if (!address().empty()) setAddress(":" + address());
}

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
    const std::filesystem::path configuration = folder / "session-bus.conf";
    writeFileAtomically(configuration,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig>\n"
                        "  <type>session</type>\n"
                        "  <listen>unix:dir=" + folder.string() + "</listen>\n"
                        "  <policy context=\"default\">\n"
                        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                        "    <allow eavesdrop=\"true\"/>\n"
                        "    <allow own=\"*\"/>\n"
                        "  </policy>\n"
                        "</busconfig>\n");
    // With --nofork the daemon remains the spawned process, the one the signals reach.
    start(executable, {"--config-file=" + configuration.string(), "--nofork", "--nopidfile", "--print-address=3"});
}

bool runProgram(const std::string& executable, const std::vector<std::string>& arguments, const std::vector<std::string>& setting) {
    std::vector<std::string> environment;
    for (const std::string& entry : ChildProcess::currentEnvironment()) {
        const bool replaced = std::any_of(setting.begin(), setting.end(), [&](const std::string& variable) {
            // Compares names including the '=': "DISPLAY=:5" drops "DISPLAY=:0" but keeps
            // "DISPLAYS=2". Each setting needs its '=', as npos + 1 is 0 and would match every
            // entry.
            return entry.compare(0, variable.find('=') + 1, variable, 0, variable.find('=') + 1) == 0;
        });
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), setting.begin(), setting.end());
    ChildProcessOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = std::move(environment);
    options.pipeStandardInput = false;
    options.pipeStandardOutput = false;
    ChildProcess child = ChildProcess::spawn(options);
    if (!child.waitForExit(30s)) {
        child.kill();
        return false;
    }
    const auto status = child.waitStatus();
    // Death by a signal counts as failure, as does a nonzero exit code.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool runWithDisplay(const std::string& executable, const std::vector<std::string>& arguments, const std::string& display) {
    return runProgram(executable, arguments, {"DISPLAY=" + display});
}

}  // namespace korvel::test
