/*
 * Runs the pressure monitor against a copied fixture whose pressure file is swapped while it is
 * running, and once against the live system. The monitor's callback adds levels to Reports, and
 * the test thread waits there with a deadline, so the mutex in Reports guards what the two sides
 * share. Reports and the folder are declared before the monitor, so they outlive it and its
 * callbacks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Memory/HostMemoryFixtures.h"
#include "KORVELCore/Memory/LocalMemoryPressureMonitor.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records reported levels; waits for one with a deadline.
class Reports {
public:
    void add(LocalMemoryPressure level) {
        std::lock_guard lock(mutex_);
        levels_.push_back(level);
        changed_.notify_all();
    }
    // The count covers the levels since construction, so a report that came before the call is not
    // missed and a second wait has to ask for 2. The result is false when the time runs out.
    bool waitForCount(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return levels_.size() >= count; });
    }
    std::vector<LocalMemoryPressure> levels() {
        std::lock_guard lock(mutex_);
        return levels_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LocalMemoryPressure> levels_;
};

// Replaces a fixture file in one step, as the kernel's files change between reads.
void replaceFile(const fs::path& path, std::string_view text) {
    const fs::path temporary = path.string() + ".new";
    test::writeFile(temporary, text);
    fs::rename(temporary, path);
}

constexpr std::string_view calm = "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
// By the classifier's marks, full 2 lies between 1 and 10 and some 25 is above 10, so this is
// high; full 40 in the next text is critical.
constexpr std::string_view stalled = "some avg10=25.00 avg60=5.00 avg300=1.00 total=99\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=9\n";
constexpr std::string_view thrashing = "some avg10=80.00 avg60=5.00 avg300=1.00 total=99\nfull avg10=40.00 avg60=0.00 avg300=0.00 total=9\n";

}  // namespace

TEST(LocalMemoryPressureMonitor, ReportsAFixtureChangeWithinTwoSeconds) {
    test::TemporaryFolder folder;
    fs::copy(test::hostMemoryFixture("cgroup-v1"), folder.path(), fs::copy_options::recursive);
    const fs::path pressure = folder.path() / "proc/pressure/memory";
    // Calm has to be in place before the monitor starts, so that its first reading is normal and
    // there is nothing to report.
    replaceFile(pressure, calm);

    Reports reports;
    LocalMemoryPressureMonitor monitor({.fileRoot = folder.path()}, [&](LocalMemoryPressure level) { reports.add(level); });
    EXPECT_FALSE(monitor.isTriggerArmed());  // a fixture is no procfs file
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(reports.levels().empty());

    // With no trigger armed the change is found by polling, so the default interval has to fit
    // within the two seconds.
    const auto start = std::chrono::steady_clock::now();
    replaceFile(pressure, stalled);
    ASSERT_TRUE(reports.waitForCount(1, 2s));
    EXPECT_LE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(reports.levels(), std::vector{LocalMemoryPressure::high});
    EXPECT_EQ(monitor.currentLevel(), LocalMemoryPressure::high);
}

TEST(LocalMemoryPressureMonitor, RaisesAtOnceAndLowersAfterCalmReadings) {
    test::TemporaryFolder folder;
    fs::copy(test::hostMemoryFixture("cgroup-v1"), folder.path(), fs::copy_options::recursive);
    const fs::path pressure = folder.path() / "proc/pressure/memory";
    replaceFile(pressure, thrashing);

    Reports reports;
    LocalMemoryPressureMonitor monitor({.fileRoot = folder.path(), .pollInterval = 20ms, .readingsBeforeLowering = 3},
                                       [&](LocalMemoryPressure level) { reports.add(level); });
    ASSERT_TRUE(reports.waitForCount(1, 2s));
    EXPECT_EQ(reports.levels().front(), LocalMemoryPressure::critical);

    // Steady calm lowers the level once, after three calm readings.
    replaceFile(pressure, calm);
    // Three calm readings at 20 ms take about 60 ms. The sleep that follows leaves room for some
    // ten more polls, which would expose a repeated report.
    ASSERT_TRUE(reports.waitForCount(2, 2s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reports.levels(), (std::vector{LocalMemoryPressure::critical, LocalMemoryPressure::normal}));

    // A failed reading changes nothing.
    fs::remove(folder.path() / "proc/meminfo");
    replaceFile(pressure, thrashing);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(monitor.currentLevel(), LocalMemoryPressure::normal);
}

TEST(LocalMemoryPressureMonitor, WatchesTheLiveSystem) {
    Reports reports;
    {
        // Empty options select the live files. The inner block ends the monitor while reports
        // still exists.
        LocalMemoryPressureMonitor monitor({}, [&](LocalMemoryPressure level) { reports.add(level); });
        std::this_thread::sleep_for(50ms);
        // Whether a trigger could be armed depends on the kernel and privileges; either way the
        // monitor runs and stops cleanly.
        (void)monitor.isTriggerArmed();
    }
}
