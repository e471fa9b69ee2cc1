#include "KORVELArray/RowShares.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace korvel::mx {

namespace {

std::uint64_t spanOf(std::int64_t front, std::int64_t back) {
    return static_cast<std::uint64_t>(front) | static_cast<std::uint64_t>(back) << 32;
}
std::int64_t frontOf(std::uint64_t span) { return static_cast<std::int64_t>(span & 0xFFFFFFFFu); }
std::int64_t backOf(std::uint64_t span) { return static_cast<std::int64_t>(span >> 32); }

// The largest piece, in smallest pieces: a thread held up by other load in the middle of one keeps
// the others waiting for at most that much of its share. (Without a bound, the first pieces of a
// model's 148 MB output product are 5 MB; with 8, the gated product of a layer slowed down.)
constexpr std::int64_t largestPieces = 32;

}  // namespace

void RowShares::reset(std::int64_t rows, int shares, std::int64_t smallestPiece) {
    if (rows < 0 || rows > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("Too many rows to share out.");
    shares = std::max(shares, 1);
    if (shares > capacity_) {
        shares_ = std::make_unique<Share[]>(static_cast<std::size_t>(shares));
        capacity_ = shares;
    }
    count_ = shares;
    smallest_ = std::max<std::int64_t>(smallestPiece, 1);
    for (int s = 0; s < shares; ++s) {
        shares_[s].span.store(spanOf(rows * s / shares, rows * (s + 1) / shares), std::memory_order_relaxed);
    }
}

bool RowShares::take(int share, std::int64_t& begin, std::int64_t& end) {
    std::atomic<std::uint64_t>& span = shares_[share].span;
    std::uint64_t seen = span.load(std::memory_order_relaxed);
    for (;;) {
        const std::int64_t front = frontOf(seen), back = backOf(seen);
        if (front >= back) return false;
        const std::int64_t next = std::min(back, front + std::clamp((back - front) / 2, smallest_, largestPieces * smallest_));
        if (span.compare_exchange_weak(seen, spanOf(next, back), std::memory_order_acq_rel, std::memory_order_relaxed)) {
            begin = front;
            end = next;
            return true;
        }
    }
}

bool RowShares::takeOver(int share) {
    for (;;) {
        int largest = -1;
        std::uint64_t seen = 0;
        std::int64_t most = 2 * smallest_ - 1;
        for (int s = 0; s < count_; ++s) {
            const std::uint64_t span = shares_[s].span.load(std::memory_order_relaxed);
            if (s != share && backOf(span) - frontOf(span) > most) {
                largest = s;
                seen = span;
                most = backOf(span) - frontOf(span);
            }
        }
        if (largest < 0) return false;
        // The thread running that share reads on from its front: the back half is farthest from it.
        const std::int64_t front = frontOf(seen), back = backOf(seen);
        const std::int64_t split = back - (back - front) / 2;
        if (shares_[largest].span.compare_exchange_strong(seen, spanOf(front, split), std::memory_order_acq_rel, std::memory_order_relaxed)) {
            // No thread takes from this share while it is empty, so nothing is lost by storing.
            shares_[share].span.store(spanOf(split, back), std::memory_order_release);
            return true;
        }
    }
}

}  // namespace korvel::mx
