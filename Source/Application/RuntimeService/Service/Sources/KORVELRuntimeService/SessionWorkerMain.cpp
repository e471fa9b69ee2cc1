#include "KORVELRuntimeService/SessionWorkerMain.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

#include "KORVELCore/WorkerProtocol/SessionWorkerDispatcher.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerLineWriter.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELRuntimeService/ParentWatchdog.h"
#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime::SessionWorkerMain {

namespace {

// The argument right after the first occurrence of `flag`.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, std::string_view flag) {
    const auto found = std::find(arguments.begin(), arguments.end(), flag);
    if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
    return *std::next(found);
}

[[noreturn]] void refuse(std::string_view text) {
    const std::string line = std::string(text) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(2, line.data(), line.size());
    ::_exit(1);
}

// Feeds standard input to the dispatcher until it ends; the process goes on without it.
void readStandardInput(SessionWorkerDispatcher& dispatcher) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(0, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        dispatcher.receive(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
}

}  // namespace

std::optional<UUID> sessionID(const std::vector<std::string>& arguments) {
    const auto value = valueAfter(arguments, sessionFlag);
    if (!value) return std::nullopt;
    return UUID::parse(*value);
}

std::optional<std::int32_t> parentProcessID(const std::vector<std::string>& arguments) {
    const auto value = valueAfter(arguments, parentFlag);
    if (!value || value->empty()) return std::nullopt;
    std::string_view digits = *value;
    // from_chars takes a leading minus but not a plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    std::int32_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (parsed < 2) return std::nullopt;
    return parsed;
}

void run(const std::vector<std::string>& arguments) {
    const std::optional<UUID> session = sessionID(arguments);
    if (!session) refuse(launchRefusal);
    const std::optional<std::int32_t> parent = parentProcessID(arguments);
    if (parent && ::getppid() != *parent) refuse(parentRefusal);

    std::signal(SIGPIPE, SIG_IGN);
    const std::int32_t processID = static_cast<std::int32_t>(::getpid());
    // Built in place: the writer holds a lock and cannot move.
    const std::shared_ptr<SessionWorkerLineWriter> output(new SessionWorkerLineWriter(SessionWorkerLineWriter::forDescriptor(1)));
    // Said before anything slow is built, so the launcher's handshake never waits for the service.
    output->write(SessionWorkerMessage::ready(*session, processID));

    if (parent) ParentWatchdog::start(*parent);

    // Locals of a function that never returns: they live as long as the process.
    ThreadPool timers(1);
    auto service = std::make_shared<RuntimeService>();
    SessionWorkerDispatcher dispatcher(*session, processID, service, output, timers);
    std::thread(readStandardInput, std::ref(dispatcher)).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace korvel::runtime::SessionWorkerMain
