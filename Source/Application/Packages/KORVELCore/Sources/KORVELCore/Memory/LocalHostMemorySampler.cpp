/*
 * Turns Linux memory files into one snapshot, or into a failure record naming the step that
 * stopped the reading. A capture first gathers the raw readings, then hands them to a judging
 * function that opens no files itself, so callers that keep the files open get the same rules.
 * Logging comes last and separately, which lets quiet and logged captures share one path. Failure
 * records also convert to a log line, to JSON and back, and to a hash, and each of these
 * conversions lists the fields by hand.
 */
#include "KORVELCore/Memory/LocalHostMemorySampler.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "KORVELCore/Memory/LocalMemoryPressureClassifier.h"
#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

using Stage = LocalHostMemorySamplingFailure::Stage;

// The labels are shorter than the JSON keys, so the two lists must be kept in step by hand. An
// unreadable pressure file with errno 13 gives "stage=pressureQuery status=-1 errno=13
// returnedBytes=-1".
std::string LocalHostMemorySamplingFailure::diagnosticSummary() const {
    std::string summary = "stage=";
    summary += rawValue(stage);
    // Generic because the fields are optionals of three integer types; std::to_string picks the
    // overload for each. Each label brings its own "=", and the space goes in front, so absent
    // fields leave no gap.
    const auto item = [&summary](std::string_view label, const auto& value) {
        if (!value) return;
        summary += ' ';
        summary += label;
        summary += std::to_string(*value);
    };
    item("status=", systemStatus);
    item("errno=", errorNumber);
    item("returnedBytes=", returnedByteCount);
    item("pressure=", rawPressure);
    item("returnedCount=", returnedCount);
    item("requiredCount=", requiredCount);
    item("capacityCount=", bufferCapacityCount);
    return summary;
}

namespace {

// Lifts a 32-bit count to the 64-bit type that narrowOptional reads back; an absent count stays
// absent instead of becoming 0.
std::optional<std::uint64_t> widened(std::optional<std::uint32_t> value) {
    if (!value) return std::nullopt;
    return std::uint64_t{*value};
}

}  // namespace

// The keys must match those in fromJSON exactly, or a written failure does not read back equal.
JSON toJSON(const LocalHostMemorySamplingFailure& value) {
    return JSONObjectWriter()
        .field("stage", value.stage)
        .optional("systemStatus", value.systemStatus)
        .optional("errorNumber", value.errorNumber)
        .optional("returnedByteCount", value.returnedByteCount)
        .optional("rawPressure", value.rawPressure)
        .optional("returnedCount", widened(value.returnedCount))
        .optional("requiredCount", widened(value.requiredCount))
        .optional("bufferCapacityCount", widened(value.bufferCapacityCount))
        .take();
}

namespace {

// The 32-bit fields go through the 64-bit decoders with a range check.
template <class Narrow, class Wide>
std::optional<Narrow> narrowOptional(const JSONObjectReader& reader, std::string_view key) {
    // The value is read wide so that the range test sees the real number. An errorNumber of
    // 2147483648 is refused here, where a bare cast to 32 bits would turn it negative.
    const auto wide = reader.optional<Wide>(key);
    if (!wide) return std::nullopt;
    if (*wide < static_cast<Wide>(std::numeric_limits<Narrow>::min()) ||
        *wide > static_cast<Wide>(std::numeric_limits<Narrow>::max())) {
        DecodingError error(DecodingError::Kind::dataCorrupted, "number out of range");
        // Puts the key into the error's path, so the message tells which field was out of range.
        error.prependPath(std::string(key));
        throw error;
    }
    return static_cast<Narrow>(*wide);
}

}  // namespace

void fromJSON(const JSON& json, LocalHostMemorySamplingFailure& out) {
    const JSONObjectReader reader(json);
    // Decodes into a local and assigns at the end, so an exception from any field leaves the
    // caller's object as it was.
    LocalHostMemorySamplingFailure value;
    reader.required("stage", value.stage);
    value.systemStatus = narrowOptional<std::int32_t, std::int64_t>(reader, "systemStatus");
    value.errorNumber = narrowOptional<std::int32_t, std::int64_t>(reader, "errorNumber");
    reader.optional("returnedByteCount", value.returnedByteCount);
    value.rawPressure = narrowOptional<std::int32_t, std::int64_t>(reader, "rawPressure");
    value.returnedCount = narrowOptional<std::uint32_t, std::uint64_t>(reader, "returnedCount");
    value.requiredCount = narrowOptional<std::uint32_t, std::uint64_t>(reader, "requiredCount");
    value.bufferCapacityCount = narrowOptional<std::uint32_t, std::uint64_t>(reader, "bufferCapacityCount");
    out = value;
}

// fileRoot keeps its default of "/". Each function is set here, so logFailure can borrow this
// logError when a caller supplied none.
LocalHostMemorySources LocalHostMemorySources::live() {
    LocalHostMemorySources sources;
    sources.uptime = systemUptime;
    sources.pageSize = [] { return ::sysconf(_SC_PAGESIZE); };
    // The program's error log; never standard output, which is a worker's protocol channel.
    sources.logError = [](std::string_view line) { Logger(std::string(LocalHostMemorySampler::logCategory)).error(line); };
    return sources;
}

namespace LocalHostMemorySampler {

namespace {

LocalHostMemorySamplingFailure failureAt(Stage stage) {
    LocalHostMemorySamplingFailure failure;
    failure.stage = stage;
    return failure;
}

LocalHostMemorySamplingResult failed(LocalHostMemorySamplingFailure failure) {
    LocalHostMemorySamplingResult result;
    // Copied before the move below. Only failures built by statisticsFailure carry a count, so
    // earlier ones leave it absent.
    result.statisticsReturnedCount = failure.returnedCount;
    result.failure = std::move(failure);
    return result;
}

// For failures from the cgroup step onward, when the meminfo field count is known and worth
// reporting beside the required count and capacity.
LocalHostMemorySamplingFailure statisticsFailure(Stage stage, std::uint32_t returnedCount) {
    auto failure = failureAt(stage);
    failure.returnedCount = returnedCount;
    failure.requiredCount = requiredStatisticsCount;
    failure.bufferCapacityCount = statisticsBufferCapacityCount;
    return failure;
}

// Converting a NaN or an out-of-range double to an integer is undefined, so NaN becomes -1 and the
// rest is clamped first. 150.7 gives 150, and infinity gives 2147483647.
std::int32_t truncatedPercent(double value) {
    if (std::isnan(value)) return -1;
    return static_cast<std::int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

// A power of two has a single bit set, which subtracting 1 clears: 4096 & 4095 is 0, while 12288 &
// 12287 is 8192. The test for a positive value keeps 0 from passing.
bool isPowerOfTwo(long value) { return value > 0 && (value & (value - 1)) == 0; }

}  // namespace

// The first failing check decides the stage, so the order of the checks is part of the result:
// meminfo, pressure, page size, cgroup, MemAvailable, then the sums. The page size is only
// validated; no byte figure depends on it.
LocalHostMemorySamplingResult sampleFromReadings(double uptime, const Result<MemInfo, int>& memInfo,
                                                 const PressureStallReading& pressureFile, long pageSize,
                                                 const std::optional<Result<CgroupMemoryLimit, int>>& cgroupLimit) {
    if (!memInfo || !memInfo.value().memTotalKiB || *memInfo.value().memTotalKiB == 0) {
        return failed(failureAt(Stage::physicalMemory));
    }

    std::optional<PressureStall> stall;
    switch (pressureFile.status) {
    case PressureStallReading::Status::missing:
        // Leaves stall empty, which tells the classifier that there is no pressure figure, as
        // distinct from a figure of 0.
        break;
    case PressureStallReading::Status::unreadable: {
        auto failure = failureAt(Stage::pressureQuery);
        failure.systemStatus = -1;
        failure.errorNumber = pressureFile.errorNumber;
        failure.returnedByteCount = -1;
        return failed(failure);
    }
    case PressureStallReading::Status::malformed: {
        auto failure = failureAt(Stage::pressureSize);
        failure.returnedByteCount = pressureFile.byteCount;
        return failed(failure);
    }
    case PressureStallReading::Status::ok:
        for (const double figure : {pressureFile.stall.someAvg10, pressureFile.stall.fullAvg10}) {
            // Written as a negated range so that NaN, for which every comparison is false, is
            // refused too.
            if (!(figure >= 0 && figure <= 100)) {
                auto failure = failureAt(Stage::pressureValue);
                failure.rawPressure = truncatedPercent(figure);
                return failed(failure);
            }
        }
        stall = pressureFile.stall;
        break;
    }

    if (pageSize < 0) {
        auto failure = failureAt(Stage::pageSizeQuery);
        failure.systemStatus = static_cast<std::int32_t>(pageSize);
        return failed(failure);
    }
    if (!isPowerOfTwo(pageSize)) return failed(failureAt(Stage::pageSizeValue));

    const std::uint32_t fieldCount = memInfo.value().fieldCount;
    CgroupMemoryLimit cgroup;
    // Two layers: the outer optional says whether a memory cgroup applies, the inner Result
    // whether its files could be read. Only the second can fail; without a cgroup the default
    // limit is used.
    if (cgroupLimit) {
        if (!*cgroupLimit) {
            auto failure = statisticsFailure(Stage::statisticsQuery, fieldCount);
            failure.systemStatus = cgroupLimit->error();
            return failed(failure);
        }
        cgroup = cgroupLimit->value();
    }
    if (!memInfo.value().memAvailableKiB) return failed(statisticsFailure(Stage::statisticsCount, fieldCount));

    // meminfo counts in KiB. A figure of 2^54 or more would overflow 64 bits when multiplied by
    // 1024, and ends as pageAccounting.
    const auto totalBytes = checkedMultiply(*memInfo.value().memTotalKiB, std::uint64_t{1024});
    const auto availableBytes = checkedMultiply(*memInfo.value().memAvailableKiB, std::uint64_t{1024});
    if (!totalBytes || !availableBytes) return failed(statisticsFailure(Stage::pageAccounting, fieldCount));
    // The tighter of machine and cgroup wins, and an absent cgroup figure falls back to the
    // machine's. With 16 GiB total, 10 GiB available, a limit of 8 GiB and headroom of 3 GiB, the
    // snapshot holds 8 GiB physical and 3 GiB available.
    const std::uint64_t physical = std::min(*totalBytes, cgroup.limitBytes.value_or(*totalBytes));
    const std::uint64_t available = std::min(*availableBytes, cgroup.headroomBytes.value_or(*availableBytes));
    // MemTotal is known to be nonzero by now, so a physical figure of 0 can only come from a
    // cgroup limit of 0.
    if (physical == 0 || available > physical) return failed(statisticsFailure(Stage::pageAccounting, fieldCount));

    LocalHostMemorySamplingResult result;
    result.snapshot = LocalHostMemorySnapshot{uptime, physical, available,
                                              LocalMemoryPressureClassifier::classify(stall, available, physical)};
    result.statisticsReturnedCount = fieldCount;
    return result;
}

LocalHostMemorySamplingResult captureQuietly(const LocalHostMemorySources& sources) {
    // An empty function falls back to the system's own, so a caller may replace just the sources
    // it cares about.
    const double uptime = sources.uptime ? sources.uptime() : systemUptime();
    const auto memInfo = readMemInfo(sources.fileRoot);
    // Without meminfo the remaining files are not read. The placeholder arguments are never
    // examined, because sampleFromReadings returns at its first check.
    if (!memInfo) return sampleFromReadings(uptime, memInfo, {}, 0, std::nullopt);
    const auto pressureFile = readPressureStall(sources.fileRoot);
    const long pageSize = sources.pageSize ? sources.pageSize() : ::sysconf(_SC_PAGESIZE);
    std::optional<Result<CgroupMemoryLimit, int>> cgroupLimit;
    // No controller leaves cgroupLimit empty, which the judging step takes as no limit and not as
    // a failure.
    if (const auto controller = findCgroupMemoryController(sources.fileRoot)) {
        cgroupLimit = readCgroupMemoryLimit(*controller, /*includeUsage=*/true);
    }
    return sampleFromReadings(uptime, memInfo, pressureFile, pageSize, cgroupLimit);
}

// Does nothing for a successful result, so it can be called after every reading.
void logFailure(const LocalHostMemorySources& sources, const LocalHostMemorySamplingResult& result) {
    if (!result.failure) return;
    const std::string line = "System memory reading unavailable: " + result.failure->diagnosticSummary();
    if (sources.logError) {
        sources.logError(line);
    } else {
        LocalHostMemorySources::live().logError(line);
    }
}

LocalHostMemorySamplingResult captureWithDiagnostics(const LocalHostMemorySources& sources) {
    auto result = captureQuietly(sources);
    logFailure(sources, result);
    return result;
}

// Builds fresh live sources for each call.
LocalHostMemorySamplingResult captureWithDiagnostics() {
    return captureWithDiagnostics(LocalHostMemorySources::live());
}

// Drops the reason for a failure, which by then has already been logged.
std::optional<LocalHostMemorySnapshot> capture() { return captureWithDiagnostics().snapshot; }

}  // namespace LocalHostMemorySampler

// Applies the same cap as the sampler but needs neither pressure, page size nor usage, so it can
// answer when a full sample fails.
std::optional<std::uint64_t> physicalMemoryBytes(const std::filesystem::path& fileRoot) {
    const auto memInfo = readMemInfo(fileRoot);
    if (!memInfo || !memInfo.value().memTotalKiB) return std::nullopt;
    const auto total = checkedMultiply(*memInfo.value().memTotalKiB, std::uint64_t{1024});
    if (!total) return std::nullopt;
    const auto controller = findCgroupMemoryController(fileRoot);
    if (!controller) return total;
    const auto limit = readCgroupMemoryLimit(*controller, /*includeUsage=*/false);
    // An unreadable limit gives nothing instead of MemTotal, which could overstate what this
    // process may use.
    if (!limit) return std::nullopt;
    return std::min(*total, limit.value().limitBytes.value_or(*total));
}

}  // namespace korvel

// Hashes the same eight fields that the defaulted equality compares, so equal failures hash alike.
std::size_t std::hash<korvel::LocalHostMemorySamplingFailure>::operator()(
    const korvel::LocalHostMemorySamplingFailure& value) const noexcept {
    return korvel::hashValues(value.stage, value.systemStatus, value.errorNumber, value.returnedByteCount,
                              value.rawPressure, value.returnedCount, value.requiredCount, value.bufferCapacityCount);
}
