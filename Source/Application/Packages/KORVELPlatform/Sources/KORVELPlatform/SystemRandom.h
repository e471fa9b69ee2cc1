#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel {

// Fills `buffer` with bytes from the kernel's random source (getrandom). Blocks only until the
// pool is initialised at boot; throws std::system_error if the kernel refuses.
void fillRandomBytes(void* buffer, std::size_t count);

std::uint64_t randomUInt64();

}  // namespace korvel
