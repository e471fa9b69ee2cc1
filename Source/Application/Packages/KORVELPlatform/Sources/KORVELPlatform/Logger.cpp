/*
 * Sends a log line to the test sink if one is set, else to the journal, and to standard error when
 * no journal runs or it refuses the line. One mutex guards both the sink and the process-wide
 * subsystem name. A logger made from a category alone copies that name when it is built, so
 * setProcessSubsystem has to run before such loggers are made.
 */
#include "KORVELPlatform/Logger.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace korvel {

namespace {

std::mutex sinkMutex;
Logger::Sink& testSink() {
    static Logger::Sink sink;
    return sink;
}

int priorityOf(Logger::Level level) {
    switch (level) {
        case Logger::Level::debug: return LOG_DEBUG;
        case Logger::Level::info: return LOG_INFO;
        case Logger::Level::notice: return LOG_NOTICE;
        case Logger::Level::error: return LOG_ERR;
        case Logger::Level::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* nameOf(Logger::Level level) {
    switch (level) {
        case Logger::Level::debug: return "debug";
        case Logger::Level::info: return "info";
        case Logger::Level::notice: return "notice";
        case Logger::Level::error: return "error";
        case Logger::Level::fault: return "fault";
    }
    return "info";
}

}  // namespace

namespace {

bool journalRunning() {
    // Tested once, on the first call, and kept for the life of the process.
    static const bool running = ::access("/run/systemd/journal/socket", W_OK) == 0;
    return running;
}

}  // namespace

static std::string& subsystemName() {
    static std::string name = "app.korvel.Tessary";
    return name;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

Logger::Logger(std::string category) : Logger(processSubsystem(), std::move(category)) {}

void Logger::setProcessSubsystem(std::string subsystem) {
    const std::lock_guard lock(sinkMutex);
    subsystemName() = std::move(subsystem);
}

std::string Logger::processSubsystem() {
    const std::lock_guard lock(sinkMutex);
    return subsystemName();
}

void Logger::setSinkForTesting(Sink sink) {
    const std::lock_guard lock(sinkMutex);
    testSink() = std::move(sink);
}

void Logger::log(Level level, std::string_view message) const {
    {
        const std::lock_guard lock(sinkMutex);
        if (testSink()) {
            // Runs with sinkMutex held, so the sink gets one line at a time. It must not log or
            // set a sink itself: the mutex is not recursive.
            testSink()(level, subsystem_, category_, message);
            return;
        }
    }
    // "%.*s" takes an int length, which also spares the message a closing NUL. The cap is 65536
    // bytes: a message of 70000 loses its last 4464.
    const int length = static_cast<int>(std::min<std::size_t>(message.size(), 1 << 16));
    if (journalRunning() &&
        sd_journal_send("MESSAGE=%.*s", length, message.data(), "PRIORITY=%d", priorityOf(level), "SYSLOG_IDENTIFIER=%s",
                        subsystem_.c_str(), "CATEGORY=%s", category_.c_str(), nullptr) == 0) {
        return;
    }
    std::fprintf(stderr, "%s[%s] %s: %.*s\n", subsystem_.c_str(), category_.c_str(), nameOf(level), length, message.data());
}

}  // namespace korvel
