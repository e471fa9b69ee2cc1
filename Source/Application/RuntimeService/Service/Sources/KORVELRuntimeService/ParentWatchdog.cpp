#include "KORVELRuntimeService/ParentWatchdog.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace korvel::runtime::ParentWatchdog {

void start(pid_t parent) {
    std::thread([parent] {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += std::chrono::seconds(1);
            std::this_thread::sleep_until(next);
            if (::getppid() != parent) {
                // Other threads may still be working: leave without running destructors under them.
                std::fflush(nullptr);
                ::_exit(0);
            }
        }
    }).detach();
}

}  // namespace korvel::runtime::ParentWatchdog
