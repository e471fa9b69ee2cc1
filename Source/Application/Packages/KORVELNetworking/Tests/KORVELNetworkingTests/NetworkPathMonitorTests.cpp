/*
 * Tests the rule that decides whether a snapshot of links and routes gives a usable network, and
 * then the real system monitor. The rule is checked on hand-built snapshots and needs no network.
 * The monitor test does depend on the running system: reports are handed to a test executor and
 * arrive only while this thread runs it, so the test polls until the first one comes, then stops
 * the monitor and looks for late ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELNetworking/NetworkPathMonitor.h"
#include "KORVELNetworking/NetworkPathSnapshot.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(NetworkPathSnapshotTests, AUsablePathNeedsADefaultRouteOnALinkThatIsUpRunningAndNotLoopback) {
    // A link is given as index, name, up, running and loopback. A route is given as IPv6 or not,
    // prefix length and link index, so prefix length 0 makes it a default route.
    const NetworkLink lo{1, "lo", true, true, true};
    const NetworkLink eth0{2, "eth0", true, true, false};
    const NetworkLink down{3, "eth1", false, false, false};
    const NetworkRoute defaultV4{false, 0, 2};
    struct Row {
        const char* name;
        NetworkPathSnapshot snapshot;
        bool usable;
    };
    for (const Row& row : {
             Row{"eth0 up with a default route", {{lo, eth0}, {defaultV4}}, true},
             Row{"only lo", {{lo}, {{false, 8, 1}, {false, 0, 1}}}, false},
             Row{"the default route on a down link", {{lo, down}, {{false, 0, 3}}}, false},
             Row{"an IPv6 default only", {{lo, eth0}, {{true, 0, 2}}}, true},
             Row{"a LAN route without default", {{lo, eth0}, {{false, 24, 2}}}, false},
             Row{"a default route without an interface", {{lo, eth0}, {{false, 0, std::nullopt}}}, false},
             Row{"up without carrier", {{NetworkLink{2, "eth0", true, false, false}}, {defaultV4}}, false},
         }) {
        EXPECT_EQ(isUsableNetworkPath(row.snapshot), row.usable) << row.name;
    }
}

TEST(NetworkPathMonitorTests, TheSystemMonitorReportsSoonAfterStartAndStopsCleanly) {
    TestExecutor main;
    std::vector<bool> reports;
    auto monitor = makeSystemNetworkPathMonitor(main);
    // The callback holds a reference to reports, which is declared before the monitor and
    // therefore outlives it.
    monitor->start([&](bool usable) { reports.push_back(usable); });
    // The monitor's thread reports in real time; run its deliveries until the first arrives.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (reports.empty()) {
        main.runUntilIdle();
        // Without a deadline a monitor that stays silent would hang the whole test run. ASSERT
        // leaves the test at once, where EXPECT would keep looping.
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no report within 10 s";
        std::this_thread::sleep_for(1ms);
    }
    monitor->stop();
    const std::size_t seen = reports.size();
    // Runs whatever was still queued when stop was called, so a report posted earlier but not yet
    // delivered must be dropped too.
    main.runUntilIdle();
    EXPECT_EQ(reports.size(), seen);  // nothing is delivered after stop
    monitor.reset();
}

}  // namespace
}  // namespace korvel
