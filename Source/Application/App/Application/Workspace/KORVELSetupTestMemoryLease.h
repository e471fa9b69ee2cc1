#pragma once

#include <mutex>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Guards the growth requests of one Quick Test generation: `active` from creation until the test
// stops accepting growth. Shared between the test and the runtime's lease calls; any thread,
// `active` only under `lock`.
struct KORVELSetupTestMemoryLease {
    explicit KORVELSetupTestMemoryLease(UUID request) : requestID(request) {}

    const UUID requestID;
    std::mutex lock;
    bool active = true;

    // Whether growth for `request` may still be granted.
    bool accepts(const UUID& request) {
        std::lock_guard guard(lock);
        return active && request == requestID;
    }
    void end() {
        std::lock_guard guard(lock);
        active = false;
    }
};

}  // namespace korvel
