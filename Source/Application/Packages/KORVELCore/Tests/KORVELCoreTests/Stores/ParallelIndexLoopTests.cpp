/*
 * Checks that the parallel loop calls its body exactly once per index, for counts from zero to
 * 5000, and rethrows the failure of the lowest failing index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "KORVELCore/Stores/ParallelIndexLoop.h"

using namespace korvel;

TEST(ParallelIndexLoop, VisitsEveryIndexOnceAndReportsTheLowestFailure) {
    for (const std::size_t count : {0u, 1u, 63u, 5000u}) {
        std::vector<std::atomic<int>> visits(count);
        forEachIndexInParallel(count, [&](std::size_t index) { ++visits[index]; });
        for (std::size_t index = 0; index < count; ++index) ASSERT_EQ(visits[index].load(), 1) << count << " " << index;
    }
    for (const std::size_t first : {0u, 1234u, 4999u}) {
        try {
            forEachIndexInParallel(5000, [&](std::size_t index) {
                // With `first` at 1234, indices 999, 1234, 1999 and so on throw; the lowest, 999,
                // must be reported.
                if (index == first || index == 4999 || index % 1000 == 999) throw std::runtime_error(std::to_string(std::min(index, first)));
            });
            ADD_FAILURE() << "no failure reported";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), std::to_string(std::min<std::size_t>(first, 999)));
        }
    }
}
