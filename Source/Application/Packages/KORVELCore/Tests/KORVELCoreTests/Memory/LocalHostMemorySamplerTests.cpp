/*
 * Checks how memory figures from proc and cgroup files become a snapshot of physical bytes,
 * available bytes and pressure, or a failure that names the stage where reading stopped. Fixture
 * folders take the place of the system's files, and captureFrom reads one through either the
 * stateless sampler or the reader with open files, collecting the result and the log lines. Page
 * arithmetic, failure texts and pressure classification are checked on plain values. The last test
 * reads the running machine and compares it with figures from separate helpers, so it depends on
 * the kernel and cgroup it runs under.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "Memory/HostMemoryFixtures.h"
#include "KORVELCore/Memory/LocalHostMemoryReader.h"
#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELCore/Memory/LocalMemoryPressureClassifier.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;
constexpr std::uint64_t MiB = 1048576ULL;
using Stage = LocalHostMemorySamplingFailure::Stage;

struct Capture {
    LocalHostMemorySamplingResult result;
    std::vector<std::string> logLines;
};

// The stateless sampler, and the reader that keeps its files open, must read alike.
enum class Reading { sampler, openFiles };
constexpr Reading bothReadings[] = {Reading::sampler, Reading::openFiles};

// The clock and page size are fixed, so results depend on the files under root. The log callback
// keeps a reference to capture, which must stay alive and in place while a sampler or reader uses
// these sources.
LocalHostMemorySources fixtureSources(const fs::path& root, long pageSize, Capture& capture) {
    LocalHostMemorySources sources;
    sources.fileRoot = root;
    sources.uptime = [] { return 1234.5; };
    sources.pageSize = [pageSize] { return pageSize; };
    sources.logError = [&capture](std::string_view line) { capture.logLines.emplace_back(line); };
    return sources;
}

Capture captureFrom(const fs::path& root, long pageSize = 4096, Reading reading = Reading::sampler) {
    Capture capture;
    const auto sources = fixtureSources(root, pageSize, capture);
    // Both branches finish reading before capture is returned, so the log callback has no call
    // left to make on the local object it refers to.
    capture.result = reading == Reading::sampler ? LocalHostMemorySampler::captureWithDiagnostics(sources)
                                                 : LocalHostMemoryReader(sources).captureWithDiagnostics();
    return capture;
}

// A writable copy of a fixture layout.
struct FixtureCopy {
    // folder is constructed before this body runs, so the copy has a target. As that target
    // already exists, the recursive copy puts the contents of the layout directly under root, and
    // proc and sys keep their relative paths.
    explicit FixtureCopy(const std::string& layout) {
        fs::copy(test::hostMemoryFixture(layout), folder.path(), fs::copy_options::recursive);
    }
    const fs::path& root() const { return folder.path(); }
    void write(const std::string& relative, std::string_view text) const { test::writeFile(root() / relative, text); }
    test::TemporaryFolder folder;
};

}  // namespace

// Two bounds are worked out in pages: free plus inactive, and physical minus used, where used is
// internal - purgeable + wired + compressor. The smaller one times the page size is the available
// memory.
TEST(LocalHostMemorySampler, PageAccountingWorkedExamples) {
    const std::uint64_t physical = 17179869184ULL;
    // 16 GiB is 1048576 pages of 16 KiB. Used is 500000 - 50000 + 200000 + 100000 = 750000,
    // leaving 298576, but free plus inactive is just 30000, so the result is 30000 * 16384 =
    // 491520000.
    const auto first = LocalHostMemorySnapshot::fromPageCounts(5, physical, 16384, 10000, 20000, 0, 500000, 50000,
                                                                200000, 100000, LocalMemoryPressure::high);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->availableMemoryBytes, 491520000ULL);
    EXPECT_EQ(first->pressure, LocalMemoryPressure::high);
    EXPECT_EQ(first->capturedAtUptime, 5);
    // Here the other bound decides: free plus inactive is 500000, but used is 1000000, which
    // leaves 48576 pages, or 795869184 bytes.
    const auto second = LocalHostMemorySnapshot::fromPageCounts(5, physical, 16384, 300000, 200000, 0, 700000, 0,
                                                                 200000, 100000, LocalMemoryPressure::normal);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->availableMemoryBytes, 795869184ULL);
    // The speculative count takes no part.
    EXPECT_EQ(LocalHostMemorySnapshot::fromPageCounts(5, physical, 16384, 300000, 200000, 999999, 700000, 0, 200000,
                                                      100000, LocalMemoryPressure::normal),
              second);

    struct Refused {
        const char* name;
        std::uint64_t physical, pageSize, free, inactive, internal, purgeable, wired, compressor;
    };
    // Several rows sit just past a boundary: 10 - 11 pages would wrap below zero, 1048576 + 1 used
    // pages exceed the 1048576 that exist, and 4 pages of 2^62 bytes make 2^64, one more than 64
    // bits can hold. 12288 is a multiple of 4096 but not a power of two.
    const Refused refused[] = {
        {"page size 12288", physical, 12288, 10, 10, 10, 0, 10, 10},
        {"page size 0", physical, 0, 10, 10, 10, 0, 10, 10},
        {"physical 0", 0, 16384, 0, 0, 0, 0, 0, 0},
        {"internal below purgeable", physical, 16384, 10, 10, 10, 11, 10, 10},
        {"used above physical", physical, 16384, 10, 10, 1048576, 0, 0, 1},
        {"reclaimable above physical", physical, 16384, 1048577, 0, 0, 0, 0, 0},
        {"page sum overflows", physical, 16384, UINT64_MAX, 1, 0, 0, 0, 0},
        {"byte product overflows", physical, 1ULL << 62, 4, 0, 0, 0, 0, 0},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(LocalHostMemorySnapshot::fromPageCounts(1, c.physical, c.pageSize, c.free, c.inactive, 0,
                                                             c.internal, c.purgeable, c.wired, c.compressor,
                                                             LocalMemoryPressure::normal))
            << c.name;
    }
}

// Fields that were not set are left out of both the summary and the JSON, so a reader can tell an
// absent figure from a zero.
TEST(LocalHostMemorySampler, FailureSummaryAndJSON) {
    LocalHostMemorySamplingFailure accounting;
    accounting.stage = Stage::pageAccounting;
    accounting.returnedCount = 40;
    accounting.requiredCount = 36;
    accounting.bufferCapacityCount = 104;
    EXPECT_EQ(accounting.diagnosticSummary(), "stage=pageAccounting returnedCount=40 requiredCount=36 capacityCount=104");

    LocalHostMemorySamplingFailure query;
    query.stage = Stage::pressureQuery;
    query.systemStatus = -1;
    query.errorNumber = 13;
    query.returnedByteCount = -1;
    EXPECT_EQ(query.diagnosticSummary(), "stage=pressureQuery status=-1 errno=13 returnedBytes=-1");

    const JSON json = toJSON(accounting);
    EXPECT_EQ(json.dump(), R"({"bufferCapacityCount":104,"requiredCount":36,"returnedCount":40,"stage":"pageAccounting"})");
    EXPECT_EQ(decodeJSON<LocalHostMemorySamplingFailure>(json), accounting);
    // An optional field given as null is accepted, whereas stage must be present and must be a
    // known name.
    EXPECT_EQ(decodeJSON<LocalHostMemorySamplingFailure>(JSON::parse(R"({"stage":"pageSizeValue","rawPressure":null})")).stage,
              Stage::pageSizeValue);
    EXPECT_THROW(decodeJSON<LocalHostMemorySamplingFailure>(JSON::parse(R"({"returnedCount":1})")), DecodingError);
    EXPECT_THROW(decodeJSON<LocalHostMemorySamplingFailure>(JSON::parse(R"({"stage":"x"})")), DecodingError);
    // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold, so decoding has to
    // refuse it and not cut it to 0.
    EXPECT_THROW(decodeJSON<LocalHostMemorySamplingFailure>(
                     JSON::parse(R"({"stage":"statisticsCount","returnedCount":4294967296})")),
                 DecodingError);
}

// Available memory in a limited cgroup is limit minus usage plus inactive file pages. For
// cgroup-v2 that is 8 - 7 + 0.5 = 1.5 GiB, less than the 6 GiB of MemAvailable; for cgroup-v1 it
// is 4 - 3 + 0.25 = 1.25 GiB.
TEST(LocalHostMemorySampler, ReadsEachCgroupLayout) {
    struct Case {
        const char* layout;
        std::uint64_t physical;
        std::uint64_t available;
        LocalMemoryPressure pressure;
    };
    const Case cases[] = {
        // v2: limit 8 GiB, usage 7 GiB, inactive file 512 MiB; MemAvailable 6 GiB; no PSI file.
        {"cgroup-v2", 8589934592ULL, 1610612736ULL, LocalMemoryPressure::normal},
        // v1: hierarchical limit 4 GiB, usage 3 GiB, inactive file 256 MiB.
        {"cgroup-v1", 4 * GiB, 1342177280ULL, LocalMemoryPressure::normal},
        // v1 memory without a limit beside a v2 mount that lacks the memory controller (whose
        // memory.max must be ignored); PSI some avg10 12.5.
        {"hybrid", 24 * GiB, 20 * GiB, LocalMemoryPressure::high},
        // A container seeing only its own cgroup: memory.high 3 GiB at the mount itself.
        {"cgroup-v2-container", 3 * GiB, 2 * GiB, LocalMemoryPressure::normal},
    };
    for (const auto& c : cases) {
      for (const Reading reading : bothReadings) {
        const auto capture = captureFrom(test::hostMemoryFixture(c.layout), 4096, reading);
        // The message is built just when the assertion fails, so dereferencing failure here relies
        // on a missing snapshot coming with a failure.
        ASSERT_TRUE(capture.result.snapshot) << c.layout << " " << capture.result.failure->diagnosticSummary();
        EXPECT_FALSE(capture.result.failure);
        EXPECT_EQ(capture.result.snapshot->physicalMemoryBytes, c.physical) << c.layout;
        EXPECT_EQ(capture.result.snapshot->availableMemoryBytes, c.available) << c.layout;
        EXPECT_EQ(capture.result.snapshot->pressure, c.pressure) << c.layout;
        EXPECT_EQ(capture.result.snapshot->capturedAtUptime, 1234.5);
        EXPECT_TRUE(capture.result.statisticsReturnedCount) << c.layout;
        EXPECT_EQ(capture.result.statisticsBufferCapacityCount, 104u);
        EXPECT_EQ(capture.result.requiredStatisticsCount, 36u);
        EXPECT_TRUE(capture.logLines.empty()) << c.layout;
        // The standalone lookup has to apply the same cgroup limit as the snapshot, or the two
        // would disagree on the size of the machine.
        EXPECT_EQ(physicalMemoryBytes(test::hostMemoryFixture(c.layout)), c.physical) << c.layout;
      }
    }
}

TEST(LocalHostMemorySampler, EachFailureNamesItsStageAndLogsOneLine) {
    struct Case {
        const char* name;
        const char* layout;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, text ("" = make a folder)
        long pageSize;
        Stage stage;
        std::string summary;
    };
    // Some summaries follow from the input: 21 is the Linux error number for reading a folder as a
    // file, 13 is the length of the malformed text with its newline, and 250.5 is shown as 250. In
    // the KiB overflow row 18014398509481984 is 2^54, which times 1024 makes 2^64 and no longer
    // fits. The row with available above physical blanks mountinfo so that no cgroup limit enters
    // the comparison.
    const std::vector<Case> cases = {
        {"meminfo unreadable", "cgroup-v2", {{"proc/meminfo", ""}}, 4096, Stage::physicalMemory, "stage=physicalMemory"},
        {"no MemTotal", "cgroup-v2", {{"proc/meminfo", "MemAvailable: 100 kB\n"}}, 4096, Stage::physicalMemory,
         "stage=physicalMemory"},
        {"pressure file unreadable", "cgroup-v2", {{"proc/pressure/memory", ""}}, 4096, Stage::pressureQuery,
         "stage=pressureQuery status=-1 errno=21 returnedBytes=-1"},
        {"pressure text malformed", "cgroup-v2", {{"proc/pressure/memory", "some avg10=x\n"}}, 4096,
         Stage::pressureSize, "stage=pressureSize returnedBytes=13"},
        {"pressure out of range", "cgroup-v2", {{"proc/pressure/memory", "some avg10=250.5 total=0\n"}}, 4096,
         Stage::pressureValue, "stage=pressureValue pressure=250"},
        {"page size query", "cgroup-v2", {}, -1, Stage::pageSizeQuery, "stage=pageSizeQuery status=-1"},
        {"page size value", "cgroup-v2", {}, 12288, Stage::pageSizeValue, "stage=pageSizeValue"},
        {"cgroup usage unreadable", "cgroup-v2", {{"sys/fs/cgroup/user.slice/korvel.scope/memory.current", ""}}, 4096,
         Stage::statisticsQuery, "stage=statisticsQuery status=21 returnedCount=5 requiredCount=36 capacityCount=104"},
        {"no MemAvailable", "cgroup-v2", {{"proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n"}}, 4096,
         Stage::statisticsCount, "stage=statisticsCount returnedCount=2 requiredCount=36 capacityCount=104"},
        {"available above physical", "cgroup-v1",
         {{"proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 2097152 kB\n"}, {"proc/self/mountinfo", "\n"}}, 4096,
         Stage::pageAccounting, "stage=pageAccounting returnedCount=2 requiredCount=36 capacityCount=104"},
        {"KiB overflow", "cgroup-v1", {{"proc/meminfo", "MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n"}},
         4096, Stage::pageAccounting, "stage=pageAccounting returnedCount=2 requiredCount=36 capacityCount=104"},
    };
    for (const auto& c : cases) {
      for (const Reading reading : bothReadings) {
        FixtureCopy fixture(c.layout);
        for (const auto& [path, text] : c.files) {
            // fs::remove does not throw when the file is absent, which matters for
            // proc/pressure/memory, as the cgroup-v2 layout has none.
            if (text.empty()) {
                fs::remove(fixture.root() / path);
                fs::create_directories(fixture.root() / path);  // a folder cannot be read as a file
            } else {
                fixture.write(path, text);
            }
        }
        const auto capture = captureFrom(fixture.root(), c.pageSize, reading);
        EXPECT_FALSE(capture.result.snapshot) << c.name;
        ASSERT_TRUE(capture.result.failure) << c.name;
        EXPECT_EQ(capture.result.failure->stage, c.stage) << c.name;
        EXPECT_EQ(capture.result.failure->diagnosticSummary(), c.summary) << c.name;
        // Both counts are optional and have to agree even when the reading stopped before any
        // statistics were counted and both are empty.
        EXPECT_EQ(capture.result.statisticsReturnedCount, capture.result.failure->returnedCount) << c.name;
        ASSERT_EQ(capture.logLines.size(), 1u) << c.name;
        EXPECT_EQ(capture.logLines[0], "System memory reading unavailable: " + c.summary) << c.name;
      }
    }
}

TEST(LocalHostMemorySampler, OpenReaderSeesNewFiguresWithoutReopening) {
    FixtureCopy fixture("cgroup-v1");
    Capture capture;
    // capture is declared before reader, so the target of the log callback outlives the reader
    // that holds it.
    LocalHostMemoryReader reader(fixtureSources(fixture.root(), 4096, capture));
    const auto first = reader.captureWithDiagnostics();
    ASSERT_TRUE(first.snapshot);
    EXPECT_EQ(first.snapshot->availableMemoryBytes, 1342177280ULL);
    // Usage grows by 256 MiB in place; the file stays the one the reader opened.
    fixture.write("sys/fs/cgroup/memory/korvel/session/memory.usage_in_bytes", "3489660928\n");
    const auto second = reader.captureWithDiagnostics();
    ASSERT_TRUE(second.snapshot);
    // 3489660928 bytes are 3.25 GiB of usage, so 4 - 3.25 + 0.25 leaves 1 GiB.
    EXPECT_EQ(second.snapshot->availableMemoryBytes, 1073741824ULL);
    // mountinfo is not read again: a reader keeps the cgroup it found.
    fixture.write("proc/self/mountinfo", "\n");
    // Whole snapshots can be compared because the fixture clock gives the same uptime at each
    // reading.
    EXPECT_EQ(reader.captureWithDiagnostics().snapshot, second.snapshot);
    EXPECT_TRUE(capture.logLines.empty());
}

// The stall marks are inclusive: some avg10 from 10 or full avg10 from 1 gives high, and full
// avg10 from 10 gives critical. A some value of 50 with full at 9.99 stays high.
TEST(LocalHostMemorySampler, PressureClassifier) {
    using Pressure = LocalMemoryPressure;
    struct Case {
        std::optional<PressureStall> stall;
        std::uint64_t available;
        std::uint64_t physical;
        Pressure expected;
    };
    // Scarce memory gives critical even when the stall figures are 0 or absent. 5 % of 64 GiB
    // would be 3.2 GiB, so the 1 GiB cap decides there, and exactly 1 GiB is still normal.
    const Case cases[] = {
        {PressureStall{0, 0}, 8 * GiB, 16 * GiB, Pressure::normal},
        {PressureStall{9.99, 0.99}, 8 * GiB, 16 * GiB, Pressure::normal},
        {PressureStall{10, 0}, 8 * GiB, 16 * GiB, Pressure::high},
        {PressureStall{0, 1}, 8 * GiB, 16 * GiB, Pressure::high},
        {PressureStall{50, 9.99}, 8 * GiB, 16 * GiB, Pressure::high},
        {PressureStall{10, 10}, 8 * GiB, 16 * GiB, Pressure::critical},
        {std::nullopt, 8 * GiB, 16 * GiB, Pressure::normal},
        // Below min(5 % of physical, 1 GiB): 5 % of 16 GiB is 819.2 MiB.
        {std::nullopt, 819 * MiB, 16 * GiB, Pressure::critical},
        {PressureStall{0, 0}, 820 * MiB, 16 * GiB, Pressure::normal},
        // On a large machine the floor is 1 GiB.
        {PressureStall{0, 0}, GiB - 1, 64 * GiB, Pressure::critical},
        {PressureStall{0, 0}, GiB, 64 * GiB, Pressure::normal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalMemoryPressureClassifier::classify(c.stall, c.available, c.physical), c.expected)
            << c.available << " " << (c.stall ? c.stall->someAvg10 : -1.0);
    }
    // A missing full line counts as 0, while a missing some line or a some line without avg10
    // gives no value.
    EXPECT_EQ(parsePressureStall("some avg10=1.50 avg60=0 avg300=0 total=9\n")->fullAvg10, 0);
    EXPECT_FALSE(parsePressureStall("full avg10=1.50 avg60=0 avg300=0 total=9\n"));
    EXPECT_FALSE(parsePressureStall("some avg60=0 total=9\n"));
}

namespace {

// Reads the total without the code under test, which gives the live test an independent figure. It
// returns 0 when there is no MemTotal line, and the caller rejects that.
std::uint64_t liveMemTotalBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    while (meminfo >> key >> value) {
        if (key == "MemTotal:") return value * 1024;
        // Skips the unit and the line end; otherwise kB would be taken as the next key and the
        // number after it would fail to parse.
        meminfo.ignore(256, '\n');
    }
    return 0;
}

// The word stays empty when the file is missing, and the caller takes that as no limit at this
// level.
std::string firstWord(const fs::path& path) {
    std::ifstream file(path);
    std::string word;
    file >> word;
    return word;
}

// The cgroup limit as a reader of the usual mounts would see it, without mountinfo.
std::optional<std::uint64_t> liveCgroupLimit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::optional<std::uint64_t> limit;
    while (std::getline(cgroups, line)) {
        // Lines have the form id:controllers:path, and a v2 line starts with 0:: because its
        // controller list is empty.
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // The leading slash has to go, because joining with an absolute path would replace the
        // mount path in front of it.
        const fs::path path = fs::path(line.substr(second + 1)).relative_path();
        if (controllers == "memory" || controllers.find("memory,") != std::string::npos) {
            std::ifstream stat(fs::path("/sys/fs/cgroup/memory") / path / "memory.stat");
            std::string key;
            std::uint64_t value = 0;
            while (stat >> key >> value) {
                // The hierarchical figure already takes the parent groups into account, so one
                // file is enough here. A value at or above the bound leaves limit unset.
                if (key == "hierarchical_memory_limit" && value < 0x7FFFFFFFFFF00000ULL) limit = value;
            }
            return limit;
        }
        if (line.rfind("0::", 0) == 0) {
            std::ifstream controllersFile("/sys/fs/cgroup/cgroup.controllers");
            const std::string all((std::istreambuf_iterator<char>(controllersFile)), {});
            // On a hybrid host the v2 mount can lack the memory controller, so its limit files
            // must not count.
            if (all.find("memory") == std::string::npos) continue;
            // Walks up to the mount, since a parent's limit binds its children too. For a process
            // in the root group path is empty, and level starts as the mount with a trailing
            // slash; that does not equal the end value, so one step up is taken before the loop
            // ends.
            for (fs::path level = fs::path("/sys/fs/cgroup") / path;; level = level.parent_path()) {
                for (const char* name : {"memory.max", "memory.high"}) {
                    const std::string word = firstWord(level / name);
                    if (!word.empty() && word != "max") {
                        const std::uint64_t value = std::stoull(word);
                        // The tightest value wins across levels and both files: 8 GiB on the group
                        // and 3 GiB on its parent give 3 GiB.
                        if (!limit || value < *limit) limit = value;
                    }
                }
                if (level == "/sys/fs/cgroup") break;
            }
        }
    }
    return limit;
}

}  // namespace

TEST(LocalHostMemorySampler, LiveReadingOfThisMachine) {
    const std::uint64_t memTotal = liveMemTotalBytes();
    ASSERT_GT(memTotal, 0u);
    const auto limit = liveCgroupLimit();
    // A cgroup limit above the installed memory has no effect, hence the smaller of the two.
    const std::uint64_t expected = limit ? std::min(memTotal, *limit) : memTotal;

    EXPECT_EQ(physicalMemoryBytes(), expected);
    const auto result = LocalHostMemorySampler::captureWithDiagnostics();
    ASSERT_TRUE(result.snapshot) << result.failure->diagnosticSummary();
    EXPECT_EQ(result.snapshot->physicalMemoryBytes, expected);
    EXPECT_LE(result.snapshot->availableMemoryBytes, expected);
    EXPECT_GT(result.snapshot->capturedAtUptime, 0);
    // A fresh reading is usable for a decision right away.
    const auto admission = LocalHostMemoryAdmissionPolicy::evaluate(result.snapshot, result.snapshot->capturedAtUptime,
                                                                     0, 0, 0);
    // The snapshot's own uptime is passed as the present, so its age is 0. Other rejection reasons
    // are allowed, as the machine may really be short of memory.
    EXPECT_NE(admission.rejectionReason, LocalMemoryReasonCode::hostMemoryUnavailable);
    EXPECT_NE(admission.rejectionReason, LocalMemoryReasonCode::staleHostMemorySnapshot);
}
