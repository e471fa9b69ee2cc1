#pragma once

#include <cstdint>

namespace korvel {

// The version of the records exchanged between the application and the runtime. Every command,
// event, worker line and memory reply carries it; a receiver refuses any other number.
struct RuntimeContract {
    static constexpr std::int64_t protocolVersion = 16;
};

}  // namespace korvel
