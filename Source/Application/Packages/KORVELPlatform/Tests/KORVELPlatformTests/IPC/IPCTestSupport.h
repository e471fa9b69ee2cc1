#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "KORVELPlatform/IPC/IPCConnection.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel::test {

// Counts down to zero; waits with a generous real-time limit.
class Countdown {
public:
    explicit Countdown(int count) : count_(count) {}
    void arrive() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) done_.notify_all();
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int count_;
};

// A listening socket in the abstract namespace: no file, so no folder permissions stand between
// a peer and the listener's own checks.
FileDescriptor listenAbstract(const std::string& name);
FileDescriptor connectAbstract(const std::string& name);
std::string uniqueAbstractName();

// The bytes of one call frame to the root object, as a raw peer would send them.
std::string rawCallFrame(std::uint64_t callID, const std::string& method, const std::string& arguments);

}  // namespace korvel::test
