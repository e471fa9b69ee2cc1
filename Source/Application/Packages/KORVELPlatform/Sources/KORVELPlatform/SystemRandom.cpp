/*
 * Draws random bytes from the kernel with getrandom, looping until the whole buffer is filled or
 * an error is thrown.
 */
#include "KORVELPlatform/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace korvel {

void fillRandomBytes(void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        // One call may return fewer bytes than asked for, above all on large requests, so the loop
        // advances by what arrived.
        const ssize_t got = ::getrandom(out, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        count -= static_cast<std::size_t>(got);
    }
}

std::uint64_t randomUInt64() {
    std::uint64_t value = 0;
    fillRandomBytes(&value, sizeof value);
    return value;
}

}  // namespace korvel
