#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KORVELArray/ThreadPool.h"

namespace korvel::mx {

// The rows of one parallel call shared out among its threads. Each share is one stretch of rows,
// which the thread running it takes from the front, half of what is left at a time (between a
// smallest piece and 32 of them), so that its reads run on in address order from piece to piece
// instead of starting afresh at every range. A thread whose share runs out takes the back half of the largest
// share left as its new share, so that a thread slowed by other load on the machine hands on most
// of its rows. The pieces cover the rows once, without overlap, whichever threads run the shares
// and in whatever order: one thread may run them all, and a share nobody has started yet is taken
// from like any other.
class RowShares {
public:
    // `shares` equal shares of [0, rows) (below 2^32), taken at least `smallestPiece` rows at a
    // time. Not while a call runs them. Allocates only for more shares than ever before.
    void reset(std::int64_t rows, int shares, std::int64_t smallestPiece);

    int shares() const { return count_; }

    // body(begin, end) over the pieces of share `share`, then over those of the shares it takes
    // over, until no other share has two smallest pieces left. Any thread, concurrently with the
    // others.
    template <class Body>
    void run(int share, Body&& body) {
        std::int64_t begin = 0, end = 0;
        do {
            while (take(share, begin, end)) body(begin, end);
        } while (takeOver(share));
    }

    // Every share run on `pool`, one per thread, on as many threads as there are shares.
    template <class Body>
    void runOn(ThreadPool& pool, Body&& body) {
        pool.parallelForChunks(count_, 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t share = first; share < last; ++share) run(static_cast<int>(share), body);
        }, count_);
    }

private:
    struct alignas(64) Share {
        // The rows [front, back) not yet taken: front in the low 32 bits, back in the high.
        std::atomic<std::uint64_t> span{0};
    };

    // The next piece from the front of `share`, if any is left.
    bool take(int share, std::int64_t& begin, std::int64_t& end);
    // Moves the back half of the largest other share to `share`, whose own rows are all taken.
    // False when no other share has two smallest pieces left.
    bool takeOver(int share);

    std::unique_ptr<Share[]> shares_;
    int capacity_ = 0;
    int count_ = 0;
    std::int64_t smallest_ = 1;
};

}  // namespace korvel::mx
