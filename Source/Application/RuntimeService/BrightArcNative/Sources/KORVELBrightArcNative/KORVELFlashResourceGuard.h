#pragma once

#include <cstdint>
#include <stop_token>

namespace korvel::brightarc {

// The gate every BrightArc allocation that can be large passes first: `require` returns when
// `incrementalBytes` more bytes may be allocated and throws otherwise. Called with 0 bytes it is
// a safety point between steps. Stateless; any thread.
struct KORVELFlashResourceGuard {
    // Throws CancellationError when `stop` was requested. The thermal, host-memory and
    // worker-limit checks of the native engine join here with it; until then only cancellation
    // refuses.
    static void require(std::uint64_t incrementalBytes, const std::stop_token& stop);
};

}  // namespace korvel::brightarc
