/*
 * Checks when the resource guard refuses work and how thermal state and process memory are read
 * from system files. The guard tests inject their readings through StandInSources, whose counter
 * shows whether a failing check stopped the ones after it. There, refusal turns a thrown error
 * into its code, or into nothing when the request is admitted. The reader tests lay out sys and
 * proc files in a temporary folder and pass that folder as the root, with a settable clock where
 * the age of a reading matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::brightarc;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;

// Sources whose readings a test sets, counting every reading taken.
struct StandInSources {
    // The defaults describe a healthy host: nominal heat, a snapshot taken at 100.0 and read at
    // 100.5, and nothing in use. Each test changes just the readings it is about, so a refusal can
    // be traced to them.
    KORVELFlashThermalState thermal = KORVELFlashThermalState::nominal;
    std::optional<LocalHostMemorySnapshot> snapshot =
        LocalHostMemorySnapshot{100.0, 128 * GiB, 64 * GiB, LocalMemoryPressure::normal};
    double now = 100.5;
    std::uint64_t limit = 64 * GiB;
    std::uint64_t active = 0;
    std::optional<std::uint64_t> footprint = 0;
    int reads = 0;

    // The lambdas capture this, so the object must outlive the returned sources and stay at its
    // address. In return, a field changed later is seen by sources that were already handed out.
    KORVELFlashResourceGuard::Sources sources() {
        KORVELFlashResourceGuard::Sources s;
        // The comma operator counts the reading first and then yields the value.
        s.thermalState = [this] { return ++reads, thermal; };
        s.hostSnapshot = [this] { return ++reads, snapshot; };
        // Asking for the time leaves the counter alone, so the counts asserted below cover the
        // other five sources.
        s.uptime = [this] { return now; };
        s.memoryLimit = [this] { return ++reads, limit; };
        s.activeMemory = [this] { return ++reads, active; };
        s.footprint = [this] { return ++reads, footprint; };
        return s;
    }
};

// Passes an empty stop token, which can never request a stop, so the readings alone decide the
// outcome.
std::optional<std::string> refusal(std::uint64_t bytes, StandInSources& stand) {
    const auto sources = stand.sources();
    const auto error = test::thrownError<KORVELFlashError>([&] { KORVELFlashResourceGuard::require(bytes, {}, sources); });
    return error ? std::optional(error->code) : std::nullopt;
}

}  // namespace

TEST(KORVELFlashResourceGuard, CancelledTaskFailsBeforeAnyReading) {
    StandInSources stand;
    std::stop_source stop;
    stop.request_stop();
    const auto sources = stand.sources();
    EXPECT_THROW(KORVELFlashResourceGuard::require(0, stop.get_token(), sources), CancellationError);
    // Zero readings prove that the token is looked at before any source.
    EXPECT_EQ(stand.reads, 0);
}

TEST(KORVELFlashResourceGuard, ThermalStateDecidesBeforeMemory) {
    for (const auto state : {KORVELFlashThermalState::serious, KORVELFlashThermalState::critical}) {
        StandInSources stand;
        stand.thermal = state;
        // Either missing reading would cause a refusal with its own code, so getting
        // thermal_pressure shows that heat is judged first.
        stand.snapshot.reset();
        stand.footprint.reset();
        EXPECT_EQ(refusal(0, stand), "thermal_pressure");
        EXPECT_EQ(stand.reads, 1);  // the first failing check decides
    }
    StandInSources fair;
    fair.thermal = KORVELFlashThermalState::fair;
    EXPECT_EQ(refusal(GiB, fair), std::nullopt);
}

TEST(KORVELFlashResourceGuard, HostAdmissionKeepsTheProtectedReserve) {
    const std::uint64_t n = 3 * GiB;
    StandInSources absent;
    absent.snapshot.reset();
    EXPECT_EQ(refusal(0, absent), "host_memory_unavailable");

    StandInSources stale;
    // A snapshot 2.5 seconds old is refused, while the default age of half a second passes.
    stale.now = stale.snapshot->capturedAtUptime + 2.5;
    EXPECT_EQ(refusal(0, stale), "host_memory_unavailable");

    StandInSources pressed;
    pressed.snapshot->pressure = LocalMemoryPressure::high;
    EXPECT_EQ(refusal(0, pressed), "host_memory_unavailable");

    StandInSources exact;
    // 4 GiB must remain free after the request: with 7 GiB available, 3 GiB is just admitted, and
    // one byte less available refuses it.
    exact.snapshot->availableMemoryBytes = 4 * GiB + n;
    EXPECT_EQ(refusal(n, exact), std::nullopt);
    StandInSources short1;
    short1.snapshot->availableMemoryBytes = 4 * GiB + n - 1;
    EXPECT_EQ(refusal(n, short1), "host_memory_unavailable");
}

TEST(KORVELFlashResourceGuard, WorkerLimitCountsActiveMemoryAndFootprint) {
    struct Case {
        std::uint64_t bytes;
        std::optional<std::uint64_t> footprint;
        bool passes;
    };
    // The limit is 8 GiB with 3 GiB active. 5 + 3 = 8 just fits, so active memory and footprint
    // are not added together, which would give 11. A footprint of 3.5 makes 8.5 and refuses. 9
    // exceeds the limit by itself.
    const Case cases[] = {
        {5 * GiB, 3 * GiB, true},
        {5 * GiB, 3 * GiB + GiB / 2, false},
        {9 * GiB, 0, false},
        {0, std::nullopt, false},  // an unreadable footprint refuses
    };
    for (const auto& c : cases) {
        StandInSources stand;
        stand.limit = 8 * GiB;
        stand.active = 3 * GiB;
        stand.footprint = c.footprint;
        // The default host has 64 GiB available, so even 9 GiB clears the host check and the
        // refusal comes from the worker limit.
        EXPECT_EQ(refusal(c.bytes, stand), c.passes ? std::nullopt : std::optional<std::string>("worker_allocation_limit"))
            << c.bytes;
    }
    EXPECT_EQ(KORVELFlashError("worker_allocation_limit").description(),
              "The Qwen Bright-Arc request could not continue (worker_allocation_limit).");
}

TEST(KORVELFlashResourceGuard, SafetyCheckReadsTheFlagFirstAndItStaysSet) {
    StandInSources stand;
    const auto sources = stand.sources();
    const auto flag = std::make_shared<KORVELFlashCancellation>();
    std::stop_source stop;
    KORVELFlashResourceGuard::check(flag.get(), stop.get_token(), sources);
    // The readings of one admitted pass are the baseline; the next assertion rules out zero, with
    // which the later equality would prove nothing.
    const int readsOfOnePass = stand.reads;
    EXPECT_GT(readsOfOnePass, 0);

    // Joining before the check orders the cancel ahead of it, so the result does not depend on
    // thread timing.
    std::thread([flag] { flag->cancel(); }).join();
    EXPECT_THROW(KORVELFlashResourceGuard::check(flag.get(), stop.get_token(), sources), CancellationError);
    // Cancelling through the flag does not reach the stop source; the two ways to cancel are
    // separate.
    EXPECT_FALSE(stop.stop_requested());
    EXPECT_EQ(stand.reads, readsOfOnePass);  // refused before the guard read anything
    EXPECT_TRUE(flag->isCancelled());
    // Throws a second time because a check does not use up the flag.
    EXPECT_THROW(KORVELFlashResourceGuard::check(flag.get(), stop.get_token(), sources), CancellationError);
    // Without a flag only the token and the guard count.
    KORVELFlashResourceGuard::check(nullptr, stop.get_token(), sources);
}

namespace {

// The reader's clock refers back to this object, so the fixture must outlive any reader it makes.
struct ThermalFixture {
    test::TemporaryFolder root;
    double now = 0;

    // Writes one zone folder, with trips given as pairs of type and temperature. Values are in
    // thousandths of a degree Celsius, as Linux reports them, so 85000 is 85 degrees. A second
    // call for the same index rewrites the files, but trip files beyond the new count would stay.
    void zone(int index, std::string_view temperature, std::vector<std::pair<std::string, std::string>> trips) {
        const fs::path folder = root / ("sys/class/thermal/thermal_zone" + std::to_string(index));
        test::writeFile(folder / "temp", temperature);
        for (std::size_t k = 0; k < trips.size(); ++k) {
            test::writeFile(folder / ("trip_point_" + std::to_string(k) + "_type"), trips[k].first + "\n");
            test::writeFile(folder / ("trip_point_" + std::to_string(k) + "_temp"), trips[k].second + "\n");
        }
    }
    KORVELFlashThermalReader reader() {
        return KORVELFlashThermalReader(root.path(), [this] { return now; });
    }
};

}  // namespace

TEST(KORVELFlashThermalReader, ClassifiesZonesByTheTripsTheyReached) {
    using State = KORVELFlashThermalState;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, std::vector<std::pair<std::string, std::string>>>> zones;
        State expected;
    };
    // A trip counts as reached at equality, as 90000 against 90000 shows. The gravest trip reached
    // decides: 105000 has also passed the passive trip, yet the state is critical. Trips at 0 or
    // -274000 count as unset, although 85000 lies above both. Unreadable values are skipped and
    // leave the state nominal.
    const std::vector<Case> cases = {
        {"passive reached", {{"85000\n", {{"passive", "80000"}, {"critical", "105000"}}}}, State::serious},
        {"critical reached", {{"105000\n", {{"passive", "80000"}, {"critical", "105000"}}}}, State::critical},
        {"hot reached", {{"90000\n", {{"hot", "90000"}}}}, State::critical},
        {"only active reached", {{"70000\n", {{"active", "60000"}, {"passive", "80000"}}}}, State::fair},
        {"passive unset", {{"85000\n", {{"passive", "0"}}}}, State::nominal},
        {"disabled trip", {{"85000\n", {{"critical", "-274000"}}}}, State::nominal},
        {"temperature unreadable", {{"n/a\n", {{"critical", "1000"}}}}, State::nominal},
        {"trip temperature unreadable", {{"85000\n", {{"critical", "x"}}}}, State::nominal},
        {"no zone", {}, State::nominal},
        {"hottest zone counts", {{"40000\n", {{"passive", "80000"}}}, {"99000\n", {{"passive", "80000"}}}}, State::serious},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps zones of the previous one from being read again.
        ThermalFixture fixture;
        for (std::size_t i = 0; i < c.zones.size(); ++i) fixture.zone(static_cast<int>(i), c.zones[i].first, c.zones[i].second);
        EXPECT_EQ(fixture.reader().state(), c.expected) << c.name;
    }
}

TEST(KORVELFlashThermalReader, KeepsAReadingForOneSecond) {
    ThermalFixture fixture;
    fixture.zone(0, "50000\n", {{"passive", "80000"}});
    auto reader = fixture.reader();
    fixture.now = 10;
    EXPECT_EQ(reader.state(), KORVELFlashThermalState::nominal);
    fixture.zone(0, "85000\n", {{"passive", "80000"}});
    // 0.9 seconds after the first reading the old state is still returned, although the file now
    // lies above the trip. At exactly one second the file is read again.
    fixture.now = 10.9;
    EXPECT_EQ(reader.state(), KORVELFlashThermalState::nominal);
    fixture.now = 11.0;
    EXPECT_EQ(reader.state(), KORVELFlashThermalState::serious);
}

TEST(KORVELFlashFootprintReader, AddsAnonymousAndSharedResidentMemory) {
    test::TemporaryFolder root;
    // 1000 + 24 = 1024 kB, times 1024 is 1048576 bytes; the 5 kB of RssFile stay out of the sum.
    test::writeFile(root / "proc/self/status", "Name:\tx\nRssAnon:\t    1000 kB\nRssFile:\t 5 kB\nRssShmem:\t      24 kB\n");
    KORVELFlashFootprintReader reader(root.path());
    EXPECT_EQ(reader.footprintBytes(), 1048576u);
    // With one of the two lines missing there is no result at all, rather than a partial sum.
    test::writeFile(root / "proc/self/status", "RssAnon:\t    1000 kB\n");
    EXPECT_EQ(reader.footprintBytes(), std::nullopt);
    EXPECT_EQ(KORVELFlashFootprintReader(root / "missing").footprintBytes(), std::nullopt);
    // The default root reads the running process itself; value_or turns an unreadable footprint
    // into a plain test failure.
    EXPECT_GT(KORVELFlashFootprintReader().footprintBytes().value_or(0), 0u);
}
