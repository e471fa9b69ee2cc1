/*
 * Runs parallelFor and parallelForChunks under many timings and checks that each index is handled
 * once per call, with the expected bounds and on no more threads than allowed. The bodies count
 * into atomics or collect ranges under a mutex, and the test compares the totals after the call
 * has returned. Repeated calls, pauses and rest() move the workers between polling and sleeping,
 * because a call reaches them differently in each state. Further tests cover exceptions thrown in
 * a range, the Awake hold and the destruction of pools in different states.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/ThreadPool.h"

namespace korvel::mx {
namespace {

using Range = std::pair<std::int64_t, std::int64_t>;

// The ranges one call hands out, in order: [count · p / parts, count · (p + 1) / parts).
std::vector<Range> evenRanges(std::int64_t count, std::int64_t parts) {
    std::vector<Range> ranges;
    // Multiplying before dividing spreads the remainder over the parts: 10 in 4 parts gives [0,2),
    // [2,5), [5,7), [7,10). Neighbouring parts share a bound, so there is no gap or overlap.
    for (std::int64_t part = 0; part < parts; ++part) ranges.emplace_back(count * part / parts, count * (part + 1) / parts);
    return ranges;
}

TEST(ThreadPoolTest, EveryIndexRunsOnceAlsoWhenNestedOrConcurrent) {
    ThreadPool pool(4);
    // One counter per index shows both skipped and repeated work, which a single total could hide.
    // They are atomic because the ranges run on several threads.
    std::vector<std::atomic<int>> hits(10000);
    pool.parallelFor(10000, 100, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            // A nested call runs inline instead of waiting for the busy pool.
            pool.parallelFor(1, 1, [&](std::int64_t, std::int64_t) { hits[static_cast<std::size_t>(i)]++; });
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            pool.parallelFor(10000, 10, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            });
        });
    }
    for (auto& caller : callers) caller.join();
    // One hit comes from the nested call and one from each of the three concurrent callers.
    for (const auto& hit : hits) ASSERT_EQ(hit.load(), 4);

    // A range that throws reaches the caller once every range is done, and the pool stays usable.
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.parallelFor(1000, 10, [&](std::int64_t begin, std::int64_t) {
        if (begin == 0) throw std::runtime_error("range failed");
        finished++;
    }), std::runtime_error);
    // 1000 indices on four threads make four ranges of 250. The one that starts at 0 throws, and
    // the other three must have finished before the exception arrives here.
    EXPECT_EQ(finished.load(), 3);
    std::atomic<std::int64_t> total{0};
    pool.parallelFor(100, 1, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
    EXPECT_EQ(total.load(), 100);
}

TEST(ThreadPoolTest, ChunksCoverEveryIndexOnceWhetherWorkersPollOrSleep) {
    ThreadPool pool(4);
    for (const std::int64_t count : {1, 7, 1000, 1001}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        std::atomic<int> ranges{0};
        std::atomic<std::int64_t> longest{0};
        // Back-to-back calls meet workers still polling; the pauses outlast the polling, so
        // later calls have to wake them.
        for (int call = 0; call < 40; ++call) {
            if (call % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pool.parallelForChunks(count, 10, [&](std::int64_t begin, std::int64_t end) {
                ranges++;
                // Keeps the maximum without a lock. A failed exchange reloads seen, so the loop
                // ends once this range is stored or a longer one is already there.
                std::int64_t seen = longest.load();
                while (end - begin > seen && !longest.compare_exchange_weak(seen, end - begin)) {
                }
                for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            });
        }
        // Nested in the pool's two ranges, the call runs inline on the same ranges.
        pool.parallelFor(2, 1, [&](std::int64_t, std::int64_t) {
            pool.parallelForChunks(count, 10, [&](std::int64_t begin, std::int64_t end) {
                ranges++;
                // A nested call may run on one thread but must keep the chunk limit, not collapse
                // into one long range.
                ASSERT_LE(end - begin, 10);
                for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            });
        });
        // Forty calls from the loop plus one from each of the two outer ranges make 42.
        for (const auto& hit : hits) ASSERT_EQ(hit.load(), 42);
        // Each call splits into count / 10 ranges, rounded up: 1001 gives 101, so 42 · 101 = 4242
        // in total.
        EXPECT_EQ(ranges.load(), 42 * ((count + 9) / 10));
        EXPECT_LE(longest.load(), 10);
    }
}

TEST(ThreadPoolTest, ChunkedCallsStayOnTheThreadsTheyAreGiven) {
    ThreadPool pool(4);
    for (const int most : {1, 2, 3}) {
        SCOPED_TRACE(most);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::vector<std::atomic<int>> hits(200);
        // Ranges that take a while, so that every worker polling for the call could join it.
        pool.parallelForChunks(200, 5, [&](std::int64_t begin, std::int64_t end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            // The set is shared by all the threads that run ranges, and std::set does not allow
            // unguarded concurrent inserts.
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }, most);
        for (const auto& hit : hits) ASSERT_EQ(hit.load(), 1);
        // An upper bound and not an exact count, because a worker may arrive too late to get a
        // range.
        EXPECT_LE(threads.size(), static_cast<std::size_t>(most));
        if (most == 1) {
            // A limit of one leaves the caller to do all the work on its own thread.
            EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
        }
    }
}


TEST(ThreadPoolTest, EachPartRunsOnceWithItsOwnBounds) {
    ThreadPool pool(4);
    struct Case {
        std::int64_t count, grainOrChunk;
        bool chunked;
        int maxThreads;
        std::int64_t parts;
    };
    // Without chunks, the number of parts is count / grain rounded up, but at most the pool's four
    // threads: 10 by 3 gives 4, 5 by 2 gives 3, and 1000 by 1 is held at 4. With chunks the thread
    // count does not cap it: 1000 by 10 gives 100, and 17 by 5 gives 4 even when limited to two
    // threads.
    const Case cases[] = {
        {10, 3, false, 0, 4},    {1000, 1, false, 0, 4}, {5, 2, false, 0, 3},  {7, 100, false, 0, 1},
        {1000, 10, true, 0, 100}, {17, 5, true, 2, 4},   {3, 1, true, 0, 3},   {2, 1, true, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " by " << c.grainOrChunk << (c.chunked ? " chunked" : ""));
        const std::vector<Range> expected = evenRanges(c.count, c.parts);
        // Back-to-back calls meet workers polling; after rest() they sleep and the caller takes
        // over the parts of those not yet awake.
        for (int call = 0; call < 60; ++call) {
            if (call % 3 == 2) pool.rest();
            std::mutex mutex;
            std::vector<Range> ranges;
            auto body = [&](std::int64_t begin, std::int64_t end) {
                std::lock_guard lock(mutex);
                ranges.emplace_back(begin, end);
            };
            if (c.chunked) {
                pool.parallelForChunks(c.count, c.grainOrChunk, body, c.maxThreads);
            } else {
                pool.parallelFor(c.count, c.grainOrChunk, body);
            }
            // Ranges arrive in whatever order the threads finish them. Sorted by their start, they
            // can be compared whole, which catches a missing, repeated or shifted part alike.
            std::sort(ranges.begin(), ranges.end());
            ASSERT_EQ(ranges, expected) << "call " << call;
        }
    }
}

TEST(ThreadPoolTest, AFailedRangeReachesTheCallerOnceTheOthersHaveRun) {
    ThreadPool pool(4);
    for (const bool chunked : {false, true}) {
        // 400 indices make 40 chunks of 10, or four parts of 100 on the four threads.
        const std::int64_t parts = chunked ? 40 : 4;
        // The caller's own part, a worker's, the last shared one, and every part.
        for (const std::int64_t failing : {std::int64_t{0}, std::int64_t{2}, parts - 1, std::int64_t{-1}}) {
            SCOPED_TRACE(testing::Message() << (chunked ? "chunked, " : "") << "failing part " << failing);
            for (int call = 0; call < 30; ++call) {
                if (call % 10 == 9) pool.rest();
                std::atomic<int> finished{0};
                auto body = [&](std::int64_t begin, std::int64_t) {
                    // A part is recognised by its first index: part 2 starts at 400 · 2 / 40 = 20
                    // in chunks and at 400 · 2 / 4 = 200 otherwise. A negative value makes each
                    // part throw.
                    if (failing < 0 || begin == 400 * failing / parts) throw std::runtime_error("range failed");
                    finished++;
                };
                if (chunked) {
                    EXPECT_THROW(pool.parallelForChunks(400, 10, body), std::runtime_error);
                } else {
                    EXPECT_THROW(pool.parallelFor(400, 100, body), std::runtime_error);
                }
                // Checked right after the call returns, so the exception may not overtake ranges
                // still running. When each part throws, the caller still gets a single exception
                // and nothing counts as finished.
                ASSERT_EQ(finished.load(), failing < 0 ? 0 : parts - 1);
            }
        }
    }
    // After all those failures the same pool must still complete an ordinary call.
    std::atomic<std::int64_t> total{0};
    pool.parallelForChunks(100, 1, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
    EXPECT_EQ(total.load(), 100);
}

// Callers on several threads at once, with calls nested in ranges, failing ranges, thread limits,
// and pauses long enough for the workers to fall asleep: every index runs once per call, and no
// call runs on more threads than it allows.
TEST(ThreadPoolTest, ConcurrentCallersOfEveryKindEachGetTheirRangesOnce) {
    ThreadPool pool(6);
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            // Seeding with the thread's number gives each caller its own repeatable sequence of
            // calls, although the interleaving of threads differs from run to run.
            std::mt19937 generator(static_cast<unsigned>(t));
            for (int call = 0; call < 150; ++call) {
                const std::int64_t count = std::uniform_int_distribution<std::int64_t>(1, 600)(generator);
                const std::int64_t chunk = std::uniform_int_distribution<std::int64_t>(1, 40)(generator);
                const int most = std::uniform_int_distribution<int>(0, 6)(generator);
                const int kind = std::uniform_int_distribution<int>(0, 9)(generator);
                // One draw in ten each picks nesting, a failure, a rest or a pause; the remaining
                // kinds are plain calls.
                const bool nested = kind == 0, failing = kind == 1;
                if (kind == 2) pool.rest();
                if (kind == 3) std::this_thread::sleep_for(std::chrono::microseconds(700));
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
                std::mutex mutex;
                std::set<std::thread::id> threads;
                auto body = [&](std::int64_t begin, std::int64_t end) {
                    {
                        // The lock covers just the insert. Holding it during the loop below would
                        // run the ranges one after another and keep it locked across nested calls.
                        std::lock_guard lock(mutex);
                        threads.insert(std::this_thread::get_id());
                    }
                    for (std::int64_t i = begin; i < end; ++i) {
                        if (nested) {
                            // The two nested ranges begin at 0 and 1 and add those numbers, so the
                            // index still ends at 1, as in the plain branch.
                            pool.parallelForChunks(2, 1, [&](std::int64_t b, std::int64_t) { hits[static_cast<std::size_t>(i)] += static_cast<int>(b); });
                        } else {
                            hits[static_cast<std::size_t>(i)]++;
                        }
                    }
                    // Thrown after the range has counted its indices, so the check for one hit per
                    // index holds for failing calls too. Just one range ends at count.
                    if (failing && end == count) throw std::runtime_error("last range failed");
                };
                try {
                    pool.parallelForChunks(count, chunk, body, most);
                    // Counted in an atomic and checked after the join. It covers both a lost
                    // exception here and an unexpected one in the handler below.
                    if (failing) failures++;
                } catch (const std::runtime_error&) {
                    if (!failing) failures++;
                }
                for (const auto& hit : hits) ASSERT_EQ(hit.load(), 1);
                // A drawn limit of 0 sets no bound to check.
                if (most > 0) {
                    ASSERT_LE(threads.size(), static_cast<std::size_t>(most));
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0);
}

// Waits (bounded) until the pool has counted more sleeps than `before`.
bool sleepsRiseAbove(const ThreadPool& pool, std::uint64_t before) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool.sleepCount() <= before) {
        // The deadline turns a pool whose workers stay awake into a failed check instead of a test
        // that hangs.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ThreadPoolTest, HeldAwakeNoThreadSleepsBetweenCallsUntilTheHoldEndsOrTheWorkersRest) {
    ThreadPool pool(4);
    std::vector<std::atomic<int>> hits(1000);
    const auto call = [&] {
        pool.parallelForChunks(1000, 10, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
        });
    };
    // Idle past their polling, the new pool's workers sleep.
    ASSERT_TRUE(sleepsRiseAbove(pool, 0));
    int calls = 0;
    {
        // The hold lasts as long as this object, so the end of the block is what releases the
        // workers.
        ThreadPool::Awake awake(pool);
        call();
        ++calls;
        // Taken after a call under the hold, when the workers have been brought back from the
        // sleep they were in before it.
        const std::uint64_t held = pool.sleepCount();
        // Pauses far longer than any polling, as between the tokens of a slow loop; an inner
        // hold ending does not end the outer one.
        for (int i = 0; i < 10; ++i) {
            { ThreadPool::Awake inner(pool); }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            call();
            ++calls;
        }
        EXPECT_EQ(pool.sleepCount(), held);

        // A rest still sends the workers to sleep; the next call brings them back to polling.
        pool.rest();
        // Waiting for a new sleep proves that rest() took effect, so the next call really does
        // meet sleeping workers.
        ASSERT_TRUE(sleepsRiseAbove(pool, held));
        call();
        ++calls;
        // A fresh count is needed because the rest has raised the old one. From here the hold must
        // work as before without being renewed.
        const std::uint64_t rested = pool.sleepCount();
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            call();
            ++calls;
        }
        EXPECT_EQ(pool.sleepCount(), rested);
    }
    // Read once the hold is gone. The call that follows gives the workers something to wake for,
    // after which idling must send them to sleep again.
    const std::uint64_t released = pool.sleepCount();
    call();
    ++calls;
    EXPECT_TRUE(sleepsRiseAbove(pool, released));
    // Each call adds one to each index, 1 + 10 + 1 + 5 + 1 = 18 calls in all, so none was lost
    // across holds and rests.
    for (const auto& hit : hits) ASSERT_EQ(hit.load(), calls);
}

TEST(ThreadPoolTest, PoolsStopWhetherTheirWorkersPollSleepOrNeverRan) {
    for (int round = 0; round < 30; ++round) {
        // Declared before the pool and therefore destroyed after it, so the counter is still there
        // while the workers stop.
        std::atomic<std::int64_t> total{0};
        ThreadPool pool(1 + round % 5);
        // Leaving the round here destroys a pool that was given no work. Rounds with remainder 1
        // destroy it straight after a call, and those with remainder 2 after a rest and a short
        // pause. Pool sizes run from 1 to 5.
        if (round % 3 == 0) continue;
        pool.parallelForChunks(64, 1, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
        EXPECT_EQ(total.load(), 64);
        if (round % 3 == 2) {
            pool.rest();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace
}  // namespace korvel::mx
