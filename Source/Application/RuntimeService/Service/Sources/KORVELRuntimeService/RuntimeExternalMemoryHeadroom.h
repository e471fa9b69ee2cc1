#pragma once

#include <cstdint>
#include <mutex>

namespace korvel::runtime {

// The memory the client says it holds outside this process, which every later preflight keeps
// free on top of the request. Starts at 0. One call at a time; any thread.
class RuntimeExternalMemoryHeadroom final {
public:
    std::uint64_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void setBytes(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_ = bytes;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t bytes_ = 0;
};

}  // namespace korvel::runtime
