#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>

namespace korvel {

// Thrown when a task notices it was cancelled. Deliberately not an `Error`: cancellation is not a
// failure to report, and callers catch it separately.
class CancellationError final : public std::exception {
public:
    const char* what() const noexcept override { return "The task was cancelled."; }
};

// Throws `CancellationError` when a stop was requested on `token`.
inline void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

// Announces a large allocation of the given number of bytes before it happens. It may throw to
// refuse, which aborts the work that asked.
using BeforeAllocation = std::function<void(std::uint64_t)>;

}  // namespace korvel
