#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/RowShares.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx {
namespace {

using Piece = std::pair<std::int64_t, std::int64_t>;

// Each row's count of the pieces that held it.
std::vector<int> rowCounts(std::int64_t rows, const std::vector<Piece>& pieces) {
    std::vector<int> counts(static_cast<std::size_t>(rows), 0);
    for (const auto& [begin, end] : pieces) {
        EXPECT_LT(begin, end);
        for (std::int64_t row = begin; row < end; ++row) counts[static_cast<std::size_t>(row)]++;
    }
    return counts;
}

TEST(RowSharesTest, OneThreadRunningTheSharesInAnyOrderTakesEveryRowOnce) {
    struct Case {
        std::int64_t rows;
        int shares;
        std::int64_t piece;
    };
    for (const Case c : {Case{0, 4, 1}, Case{3, 8, 1}, Case{1000, 1, 7}, Case{1000, 15, 11}, Case{3072, 15, 11}, Case{97, 6, 40}}) {
        RowShares shares;
        for (const bool backwards : {false, true}) {
            shares.reset(c.rows, c.shares, c.piece);
            std::vector<Piece> pieces;
            for (int s = 0; s < shares.shares(); ++s) {
                shares.run(backwards ? shares.shares() - 1 - s : s, [&](std::int64_t begin, std::int64_t end) { pieces.emplace_back(begin, end); });
            }
            EXPECT_EQ(rowCounts(c.rows, pieces), std::vector<int>(static_cast<std::size_t>(c.rows), 1))
                << c.rows << " rows, " << c.shares << " shares, backwards " << backwards;
        }
    }
}

TEST(RowSharesTest, AThreadReadsOnThroughItsShareThenTakesOverTheOthers) {
    RowShares shares;
    shares.reset(1200, 4, 10);
    std::vector<Piece> pieces;
    shares.run(1, [&](std::int64_t begin, std::int64_t end) { pieces.emplace_back(begin, end); });
    // Its own rows first, each piece where the last one ended, halving down to the smallest piece.
    ASSERT_GE(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], Piece(300, 450));
    EXPECT_EQ(pieces[1], Piece(450, 525));
    std::size_t own = 0;
    while (own + 1 < pieces.size() && pieces[own + 1].first == pieces[own].second) ++own;
    EXPECT_EQ(pieces[own].second, 600);
    // Then the back half of the largest share left, and so on until no share has two smallest
    // pieces left: the shares nobody ran are down to fewer than 20 rows each.
    EXPECT_EQ(pieces[own + 1], Piece(150, 225));
    std::int64_t taken = 0;
    for (const auto& [begin, end] : pieces) taken += end - begin;
    EXPECT_GT(taken, 1200 - 3 * 20);
    std::vector<Piece> rest = pieces;
    for (const int s : {0, 2, 3}) shares.run(s, [&](std::int64_t begin, std::int64_t end) { rest.emplace_back(begin, end); });
    EXPECT_EQ(rowCounts(1200, rest), std::vector<int>(1200, 1));
    // A long share still goes in bounded pieces: a thread held up in one keeps the others waiting
    // only that long.
    shares.reset(100000, 2, 10);
    std::vector<Piece> first;
    shares.run(0, [&](std::int64_t begin, std::int64_t end) { first.emplace_back(begin, end); });
    EXPECT_EQ(first.front(), Piece(0, 320));
}

TEST(RowSharesTest, ThreadsStartingLateOrNeverStillLeaveEveryRowTakenOnce) {
    constexpr std::int64_t rows = 20000;
    RowShares shares;
    std::vector<std::atomic<int>> counts(rows);
    for (int round = 0; round < 20; ++round) {
        for (auto& count : counts) count.store(0);
        shares.reset(rows, 8, 3);
        const auto body = [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t row = begin; row < end; ++row) counts[static_cast<std::size_t>(row)]++;
        };
        // Seven threads, each starting a little later than the last; share 7 only once they are done.
        std::vector<std::thread> threads;
        for (int s = 0; s < 7; ++s) {
            threads.emplace_back([&, s] {
                std::this_thread::sleep_for(std::chrono::microseconds(20 * s));
                shares.run(s, body);
            });
        }
        for (auto& thread : threads) thread.join();
        shares.run(7, body);
        for (std::int64_t row = 0; row < rows; ++row) ASSERT_EQ(counts[static_cast<std::size_t>(row)].load(), 1) << "row " << row << ", round " << round;
    }
    // The same on a pool, its caller possibly running every share.
    ThreadPool pool(4);
    for (auto& count : counts) count.store(0);
    shares.reset(rows, 4, 5);
    shares.runOn(pool, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) counts[static_cast<std::size_t>(row)]++;
    });
    for (std::int64_t row = 0; row < rows; ++row) ASSERT_EQ(counts[static_cast<std::size_t>(row)].load(), 1) << "row " << row;
}

}  // namespace
}  // namespace korvel::mx
