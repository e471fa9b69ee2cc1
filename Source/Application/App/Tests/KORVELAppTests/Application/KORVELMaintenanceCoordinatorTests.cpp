/*
 * Drives the maintenance coordinator through begin, progress reports, failure and dismissal, with
 * times passed in so that no clock affects the results. Reports during a run replace the stored
 * progress, and counts taken far enough apart feed a smoothed rate that gives the time left and
 * the expected end. A new phase identity throws that estimate away. Test bodies run as one job on
 * an executor and can check how many changes observers heard. The last test covers the functions
 * that turn progress and durations into text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Maintenance/MaintenanceStatusText.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

using Unit = KORVELMaintenanceProgressUnit;
using Outcome = KORVELMaintenanceCoordinator::Outcome;

// Counts from a fixed start, so at(0.4) is reference time 1000.4.
Date at(double seconds) { return Date{1000 + seconds}; }

KORVELMaintenanceProgress report(std::optional<std::uint64_t> completed, std::optional<std::uint64_t> total,
                                 std::optional<Unit> unit = Unit::bytes, std::string phase = "Writing archive") {
    KORVELMaintenanceProgress progress;
    progress.operation = KORVELMaintenanceOperation::dataBackup;
    progress.phase = std::move(phase);
    progress.completed = completed;
    progress.total = total;
    progress.unit = unit;
    return progress;
}

// Runs `body` with a coordinator on its executor, counting the changes observers heard.
template <class Body>
void withCoordinator(Body body) {
    TestExecutor executor;
    // The job runs inside runUntilIdle, before this function returns, so capturing by reference
    // works. The subscription is declared last and so is destroyed before the counter it writes to
    // and the coordinator it watches.
    executor.post([&] {
        KORVELMaintenanceCoordinator coordinator(executor);
        int heard = 0;
        const auto subscription = coordinator.registrar.observe("", [&heard](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) ++heard;
        });
        body(coordinator, heard);
    });
    executor.runUntilIdle();
}

void expectNear(const std::optional<double>& value, double expected, const char* what) {
    // A failed ASSERT returns from this helper only, which protects the dereference below; the
    // calling test carries on.
    ASSERT_TRUE(value.has_value()) << what;
    EXPECT_NEAR(*value, expected, 1e-9) << what;
}

}  // namespace

TEST(KORVELMaintenanceCoordinator, EstimatesTheTimeRemainingFromSmoothedSamples) {
    withCoordinator([](KORVELMaintenanceCoordinator& c, int&) {
        ASSERT_TRUE(c.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", at(0)));
        c.update(report(0, 1000), at(0));
        EXPECT_FALSE(c.estimatedRemainingSeconds());
        // 100 units in 0.4 s is 250 a second, so the 900 left take 3.6 s and end at 4.0.
        c.update(report(100, 1000), at(0.4));
        expectNear(c.estimatedRemainingSeconds(), 3.6, "first sample");
        expectNear(c.estimatedCompletionAt() ? std::optional(c.estimatedCompletionAt()->timeIntervalSinceReferenceDate) : std::nullopt,
                   at(4.0).timeIntervalSinceReferenceDate, "first end");
        // This stretch covers 200 units in 0.4 s, or 500 a second. The smoothed rate is 312.5, so
        // 700 units take 2.24 s and the end moves to 0.8 + 2.24 = 3.04.
        c.update(report(300, 1000), at(0.8));
        // 0.25 × 500 + 0.75 × 250 units a second.
        expectNear(c.estimatedRemainingSeconds(), 700 / 312.5, "smoothed");
        expectNear(std::optional(c.estimatedCompletionAt()->timeIntervalSinceReferenceDate), at(3.04).timeIntervalSinceReferenceDate,
                   "smoothed end");
        // All done: nothing left, ending now.
        c.update(report(1000, 1000), at(1.0));
        expectNear(c.estimatedRemainingSeconds(), 0, "done");
        EXPECT_EQ(c.estimatedCompletionAt(), at(1.0));
    });
}

TEST(KORVELMaintenanceCoordinator, SamplesOnlyAfterTheMinimumIntervalAndRestartsOnANewPhase) {
    withCoordinator([](KORVELMaintenanceCoordinator& c, int&) {
        ASSERT_TRUE(c.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", at(0)));
        c.update(report(0, 1000), at(0));
        // 0.2 s apart: the sample point moves only on every second report.
        c.update(report(50, 1000), at(0.2));
        // Too early for a sample, but the progress itself is stored.
        EXPECT_FALSE(c.estimatedRemainingSeconds());
        EXPECT_EQ(c.progress()->completed, 50u);
        // Measured from the sample at 0, not from the report at 0.2: 100 units in 0.4 s is 250 a
        // second.
        c.update(report(100, 1000), at(0.4));
        expectNear(c.estimatedRemainingSeconds(), 900 / 250.0, "second report");
        // The estimate keeps its old value and does not follow the newer count: it still rests on
        // 900 units left, not 850.
        c.update(report(150, 1000), at(0.6));
        expectNear(c.estimatedRemainingSeconds(), 900 / 250.0, "third report: no sample");
        c.update(report(200, 1000), at(0.8));
        expectNear(c.estimatedRemainingSeconds(), 800 / 250.0, "fourth report: 250 again");
        // No count, or an unchanged one: progress only.
        c.update(report(std::nullopt, 1000), at(2.0));
        expectNear(c.estimatedRemainingSeconds(), 800 / 250.0, "no count");
        c.update(report(200, 1000), at(3.0));
        expectNear(c.estimatedRemainingSeconds(), 800 / 250.0, "unchanged count");
        // Without a total after reports with one: a new phase (identity total "0").
        c.update(report(300, std::nullopt), at(3.5));
        EXPECT_FALSE(c.estimatedRemainingSeconds());
        EXPECT_FALSE(c.estimatedCompletionAt());
        EXPECT_EQ(c.progress(), report(300, std::nullopt));
    });
    // The same phase text with another total, or another unit, starts afresh.
    for (const auto& next : {report(400, 2000), report(400, 1000, Unit::files)}) {
        withCoordinator([&](KORVELMaintenanceCoordinator& c, int&) {
            ASSERT_TRUE(c.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", at(0)));
            c.update(report(0, 1000), at(0));
            c.update(report(100, 1000), at(0.4));
            ASSERT_TRUE(c.estimatedRemainingSeconds());
            // Total and unit are part of the phase identity, so the old rate is not applied to the
            // new count. The first report of a phase has no earlier sample to compare with, hence
            // no estimate.
            c.update(next, at(0.8));
            EXPECT_FALSE(c.estimatedRemainingSeconds());
            EXPECT_FALSE(c.estimatedCompletionAt());
        });
    }
    // 5 of a total of 0 is stored; the end test divides as doubles.
    withCoordinator([](KORVELMaintenanceCoordinator& c, int&) {
        ASSERT_TRUE(c.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", at(0)));
        c.update(report(0, 0), at(0));
        c.update(report(5, 0), at(1));
        EXPECT_EQ(c.progress(), report(5, 0));
    });
    // Operation, phase, unit and total are joined by bars; a missing unit becomes "none" and a
    // missing total "0". The completed count is left out, since it changes within a phase.
    EXPECT_EQ(KORVELMaintenanceCoordinator::phaseIdentity(report(1, std::nullopt, std::nullopt)), "Data backup|Writing archive|none|0");
    EXPECT_EQ(KORVELMaintenanceCoordinator::phaseIdentity(report(1, 20, Unit::records)), "Data backup|Writing archive|records|20");
}

TEST(KORVELMaintenanceCoordinator, BeginUpdateFailAndDismissFollowTheStates) {
    withCoordinator([](KORVELMaintenanceCoordinator& c, int& heard) {
        // With nothing begun, all four calls are ignored and observers hear nothing.
        c.update(report(1, 2), at(0));
        c.fail(KORVELBackupError::invalidSelection());
        c.toggleStatusDetails();
        c.dismissStatus();
        EXPECT_EQ(heard, 0);
        EXPECT_FALSE(c.progress());

        ASSERT_TRUE(c.begin(KORVELMaintenanceOperation::dataRestore, "Preparing restore", at(0)));
        EXPECT_TRUE(c.isRunning());
        EXPECT_EQ(c.startedAt(), at(0));
        EXPECT_EQ(c.progress()->phase, "Preparing restore");
        EXPECT_FALSE(c.progress()->completed);
        // Leaves out whatever begin reported, so the next check covers only the refused second
        // begin, the equal report and the dismissal, which does nothing during a run.
        heard = 0;
        EXPECT_FALSE(c.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", at(5)));
        // An equal report is stored without a word.
        c.update(*c.progress(), at(1));
        c.dismissStatus();
        EXPECT_EQ(heard, 0);
        EXPECT_EQ(c.progress()->operation, KORVELMaintenanceOperation::dataRestore);

        c.fail(KORVELBackupError::invalidSelection());
        EXPECT_FALSE(c.isRunning());
        EXPECT_EQ(c.outcome(), Outcome::failed);
        EXPECT_EQ(c.notice(), "Select at least one backup category.");
        // A finished status keeps its progress; the details still toggle.
        c.toggleStatusDetails();
        EXPECT_TRUE(c.isStatusCollapsed());
        // A report that arrives after the end is dropped, so the phase stays as it was.
        c.update(report(1, 2), at(2));
        EXPECT_EQ(c.progress()->phase, "Preparing restore");

        // A new operation clears the old status and starts expanded.
        ASSERT_TRUE(c.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", at(10)));
        EXPECT_FALSE(c.outcome());
        EXPECT_FALSE(c.notice());
        EXPECT_FALSE(c.isStatusCollapsed());
        // Cancellation is told apart from failure: it has its own outcome and leaves no notice,
        // while the runtime_error below puts its what() text there.
        c.fail(CancellationError());
        EXPECT_EQ(c.outcome(), Outcome::cancelled);
        EXPECT_FALSE(c.notice());

        ASSERT_TRUE(c.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", at(20)));
        c.fail(std::runtime_error("disk on fire"));
        EXPECT_EQ(c.notice(), "disk on fire");
        // Set by hand so that the dismissal has a value to clear.
        c.revealURL.set(std::filesystem::path("/tmp/backup.zip"));
        c.dismissStatus();
        EXPECT_FALSE(c.progress());
        EXPECT_FALSE(c.startedAt());
        EXPECT_FALSE(c.outcome());
        EXPECT_FALSE(c.notice());
        EXPECT_FALSE(c.revealURL());
        EXPECT_FALSE(c.isStatusCollapsed());
        // With no status left, the toggle has no effect.
        c.toggleStatusDetails();
        EXPECT_FALSE(c.isStatusCollapsed());
    });
}

TEST(MaintenanceStatusText, CountsBarsAndTimes) {
    struct Case {
        KORVELMaintenanceProgress progress;
        std::string count;
        std::optional<double> fraction;
    };
    // The text keeps the raw numbers while the fraction is capped: 7 of 5 files gives 1.0. A total
    // of 0 gives text but no fraction, and a missing unit gives a fraction but no text.
    const std::vector<Case> cases{
        {report(1'500'000, 3'000'000, Unit::bytes), "1.5 MB of 3 MB", 0.5},
        {report(7, 5, Unit::files), "7 of 5 files", 1.0},
        {report(1, 1, Unit::files), "1 of 1 files", 1.0},
        {report(12345, 67890, Unit::records), "12345 of 67890 records", 12345.0 / 67890.0},
        {report(2, 3, Unit::models), "2 of 3 models", 2.0 / 3.0},
        {report(2, 4, std::nullopt), "", 0.5},
        {report(5, 0, Unit::items), "5 of 0 items", std::nullopt},
        {report(std::nullopt, 4, Unit::items), "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(progressCountText(c.progress), c.count);
        const auto fraction = progressFraction(c.progress);
        ASSERT_EQ(fraction.has_value(), c.fraction.has_value());
        if (fraction) {
            EXPECT_DOUBLE_EQ(*fraction, *c.fraction);
        }
    }
    // Elapsed time drops the fraction and treats a negative value as 0: 3725.9 becomes 3725, which
    // is 1 h, 2 min and 5 s.
    EXPECT_EQ(elapsedTimeText(65), "0:01:05");
    EXPECT_EQ(elapsedTimeText(3725.9), "1:02:05");
    EXPECT_EQ(elapsedTimeText(-3), "0:00:00");
    // The countdown rounds up, so 0.2 s left still shows one second; NaN shows zero.
    EXPECT_EQ(countdownText(0.2), "0:00:01");
    EXPECT_EQ(countdownText(3725), "1:02:05");
    EXPECT_EQ(countdownText(NAN), "0:00:00");
}

}  // namespace korvel
