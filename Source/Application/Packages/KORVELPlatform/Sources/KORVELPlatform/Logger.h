#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvel {

// One component's channel into the system log: the systemd journal with the program's
// reverse-DNS subsystem as SYSLOG_IDENTIFIER and the component as CATEGORY, or standard error
// where no journal runs. Never standard output: a worker's standard output is its protocol.
// Messages must not contain Session contents or secrets. Thread-safe.
class Logger final {
public:
    enum class Level { debug, info, notice, error, fault };

    Logger(std::string subsystem, std::string category);
    // A logger under this program's subsystem (see setProcessSubsystem).
    explicit Logger(std::string category);

    // Each program names its reverse-DNS subsystem once at start; "app.korvel.Tessary" until then.
    static void setProcessSubsystem(std::string subsystem);
    static std::string processSubsystem();

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }
    void log(Level level, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Where every logger writes; tests capture lines through it. Passing an empty function
    // restores the journal (or standard error).
    using Sink = std::function<void(Level, std::string_view subsystem, std::string_view category, std::string_view message)>;
    static void setSinkForTesting(Sink sink);

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace korvel
