/*
 * Checks the process side of the client on Linux: memory figures, recognising a process by its
 * start time, and ending it with a signal. Text parsers are fed fixed samples, while the other
 * tests use the test process itself or a sleeping child. A child's identifier stays taken until it
 * is reaped, so several checks depend on killing, waiting and looking in that order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <unistd.h>

#include "KORVELPlatform/Process/ChildProcess.h"
#include "Runtime/RuntimeWorkerMemorySample.h"
#include "Runtime/RuntimeWorkerProcessIdentity.h"
#include "Runtime/SessionWorkerLifecyclePolicy.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// Sleeps far longer than the tests need, so the child ends only when it is signalled. It gets no
// input or output pipes because nothing is exchanged with it.
ChildProcess spawnSleeper() {
    ChildProcessOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"100"};
    options.pipeStandardInput = options.pipeStandardOutput = false;
    return ChildProcess::spawn(options);
}

std::int32_t pidMax() {
    std::ifstream file("/proc/sys/kernel/pid_max");
    // Stays in place if the file cannot be opened, since a stream that is already in a failed
    // state leaves the variable untouched.
    std::int32_t value = 4194304;
    file >> value;
    return value;
}

}  // namespace

TEST(RuntimeWorkerMemorySample, NothingForIdentifiersBelowOneOrGoneProcesses) {
    EXPECT_EQ(RuntimeWorkerMemorySample::current(0), std::nullopt);
    EXPECT_EQ(RuntimeWorkerMemorySample::current(-5), std::nullopt);

    ChildProcess child = spawnSleeper();
    const pid_t pid = child.processID();
    ASSERT_TRUE(child.kill());
    // The child must be reaped before the sample, because until then its identifier still has an
    // entry under /proc.
    ASSERT_TRUE(child.waitForExit(10s));
    EXPECT_EQ(RuntimeWorkerMemorySample::current(pid), std::nullopt);
}

TEST(RuntimeWorkerMemorySample, OwnProcessFootprintIsWithinResidentWithinPeak) {
    const auto sample = RuntimeWorkerMemorySample::current(::getpid());
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->processID, ::getpid());
    EXPECT_GT(sample->physicalFootprintBytes, 0u);
    EXPECT_LE(sample->physicalFootprintBytes, sample->residentBytes);
    EXPECT_LE(sample->residentBytes, sample->lifetimeMaximumPhysicalFootprintBytes);
}

// Resident size is VmRSS, 12 kB. The footprint is RssAnon plus RssShmem, 6 + 4 = 10 kB, which
// leaves out the 2 kB of file pages. The recorded peak of 8 kB lies below that, so the peak is
// raised to 10 kB.
TEST(RuntimeWorkerMemorySample, ReadsKibibyteFiguresAndNeverReportsAPeakBelowTheFootprint) {
    const Date at{5};
    const auto sample = RuntimeWorkerMemorySample::fromProcessStatus(
        7, "Name:\tworker\nVmHWM:\t     8 kB\nVmRSS:\t    12 kB\nRssAnon:\t   6 kB\nRssFile:\t 2 kB\nRssShmem:\t 4 kB\n", at);
    ASSERT_TRUE(sample);
    EXPECT_EQ(*sample, (RuntimeWorkerMemorySample{7, 12 * 1024, 10 * 1024, 10 * 1024, at}));

    // A zombie has given up its memory and its status lists no memory lines, which gives no sample
    // instead of one full of zeros.
    EXPECT_EQ(RuntimeWorkerMemorySample::fromProcessStatus(7, "Name:\tzombie\nState:\tZ (zombie)\n", at), std::nullopt);
    // 18014398509481984 is 2^54, and times 1024 that makes 2^64, one more than an unsigned 64-bit
    // integer can hold.
    EXPECT_EQ(RuntimeWorkerMemorySample::fromProcessStatus(
                  7, "VmHWM:\t1 kB\nVmRSS:\t18014398509481984 kB\nRssAnon:\t1 kB\nRssShmem:\t0 kB\n", at),
              std::nullopt)
        << "a figure past 2^64 bytes is no figure";
}

TEST(RuntimeWorkerProcessIdentity, ReadsTheStartTimeAfterTheLastParenthesis) {
    std::string fields;
    // The start time is field 22 of the stat line. The loop supplies fields 3 to 21, so the next
    // number is the one wanted, and the line without it gives nothing. A program name may itself
    // contain spaces and parentheses, so counting starts after the last closing one.
    for (int field = 3; field <= 21; ++field) fields += " " + std::to_string(field);
    EXPECT_EQ(RuntimeWorkerProcessIdentity::parseStartTime("42 (a) b (c)" + fields + " 987654 23 24\n"), 987654u);
    EXPECT_EQ(RuntimeWorkerProcessIdentity::parseStartTime("42 (short)" + fields), std::nullopt);
    EXPECT_EQ(RuntimeWorkerProcessIdentity::parseStartTime("no parenthesis"), std::nullopt);

    const auto own = RuntimeWorkerProcessIdentity::readStartTime(::getpid());
    ASSERT_TRUE(own);
    EXPECT_GT(*own, 0u);
}

// An identity is the process identifier together with its start time, since identifiers are
// reused. For an own child, exit also means that it was reaped.
TEST(RuntimeWorkerProcessIdentity, OwnChildCountsAsExitedOnlyOnceReapedAndAnotherStartTimeAlways) {
    auto child = std::make_shared<ChildProcess>(spawnSleeper());
    const auto startedAt = RuntimeWorkerProcessIdentity::readStartTime(child->processID());
    ASSERT_TRUE(startedAt);
    const RuntimeWorkerProcessIdentity identity{child->processID(), *startedAt, child};
    const ProcessStartTimeReader procReader = &RuntimeWorkerProcessIdentity::readStartTime;
    EXPECT_FALSE(identity.hasExited(procReader));
    EXPECT_TRUE(identity.hasExited([&](std::int32_t) { return *startedAt + 1; })) << "the identifier now names another process";

    ASSERT_EQ(::kill(child->processID(), SIGKILL), 0);
    // The zombie keeps its start time; only the reap through the child ends it.
    const RuntimeWorkerProcessIdentity withoutChild{identity.processID, identity.startedAt, nullptr};
    bool exited = false;
    // The kill takes effect a little later, so the check is repeated for at least a second before
    // giving up.
    for (int i = 0; i < 1000 && !exited; ++i) {
        exited = identity.hasExited(procReader);
        if (!exited) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(exited);
    // Asked only now, because an identity without the child cannot reap and would still find the
    // zombie's matching start time.
    EXPECT_TRUE(withoutChild.hasExited(procReader)) << "after the reap nothing answers to the identifier";
}

TEST(SessionWorkerLifecyclePolicy, DefaultsAndTheKillFunction) {
    const SessionWorkerLifecyclePolicy policy;
    EXPECT_EQ(policy.startupTimeoutMilliseconds, 10000);
    EXPECT_EQ(policy.controlReplyTimeout, 30);
    EXPECT_EQ(policy.preparationReplyTimeout, 1800);
    // With pauses in microseconds, 50 polls of 10000 make half a second; the bounded wait below,
    // 600 polls of 50000, makes 30 seconds.
    EXPECT_EQ(policy.briefExitWait, (SessionWorkerExitWaitPolicy{10000, 50}));
    EXPECT_EQ(policy.boundedExitWait, (SessionWorkerExitWaitPolicy{50000, 600}));

    // Linux hands out identifiers below pid_max, so this one cannot name a process.
    EXPECT_TRUE(policy.requestTermination(pidMax() + 1)) << "a process that does not exist is ended already";
    // 0 and -1 would reach our own process group and every process we may signal.
    EXPECT_FALSE(policy.requestTermination(0));
    EXPECT_FALSE(policy.requestTermination(-1));

    ChildProcess child = spawnSleeper();
    EXPECT_TRUE(policy.requestTermination(child.processID()));
    EXPECT_TRUE(child.waitForExit(10s));
}

// An ordinary user is denied the signal to process 1. That must count as failure, unlike a missing
// process, because the target is still running.
TEST(SessionWorkerLifecyclePolicy, TheKillFunctionReportsAProcessItMayNotSignal) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may signal pid 1";
    EXPECT_FALSE(SessionWorkerLifecyclePolicy::killProcess(1));
}
