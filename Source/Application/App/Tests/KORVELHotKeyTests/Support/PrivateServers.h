#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Process/ChildProcess.h"

namespace korvel::test {

// Runs the main thread's event loop until the condition holds or the time is up.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A server that reports where it listens on a descriptor and ends with the object: `address()`
// is empty when its program is absent or it did not start.
class PrivateServer {
public:
    PrivateServer() = default;
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    ~PrivateServer();

    const std::string& address() const { return address_; }
    // Ends the server at once, as a crash would.
    void kill();

protected:
    void start(const std::string& executable, std::vector<std::string> arguments);
    void setAddress(std::string address) { address_ = std::move(address); }

private:
    std::optional<ChildProcess> server_;
    std::string address_;
};

// Xvfb on a free display of its own, reachable only through its local socket, with one screen of
// `screen` ("<width>x<height>x<depth>").
class VirtualDisplay final : public PrivateServer {
public:
    static constexpr const char* executable = "/usr/bin/Xvfb";
    explicit VirtualDisplay(const std::string& screen = "640x480x24");
};

// A session bus of its own whose configuration lists no service directories, so that no
// installed service (a desktop portal above all) is ever started on it.
class PrivateSessionBus final : public PrivateServer {
public:
    static constexpr const char* executable = "/usr/bin/dbus-daemon";
    explicit PrivateSessionBus(const std::filesystem::path& folder);
};

// Runs a program to its end with the environment's variables as "NAME=value" in `setting` set (the
// rest inherited); false when it failed.
bool runProgram(const std::string& executable, const std::vector<std::string>& arguments, const std::vector<std::string>& setting = {});

// Runs a program to its end with DISPLAY set; false when it failed.
bool runWithDisplay(const std::string& executable, const std::vector<std::string>& arguments, const std::string& display);

}  // namespace korvel::test
