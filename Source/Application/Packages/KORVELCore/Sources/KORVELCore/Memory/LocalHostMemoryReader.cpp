/*
 * Samples host memory repeatedly through kernel files that are located once at construction and
 * kept for later reads. Each capture gathers the raw readings under a lock and hands them to
 * LocalHostMemorySampler, which works out the result and logs failures.
 */
#include "KORVELCore/Memory/LocalHostMemoryReader.h"

#include <unistd.h>

#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

// The file members are built from sources_, not from the moved-from parameter, so sources_ must
// stay declared before them.
LocalHostMemoryReader::LocalHostMemoryReader(LocalHostMemorySources sources)
    : sources_(std::move(sources)),
      memInfo_(sources_.fileRoot / "proc/meminfo"),
      pressure_(pressureStallPath(sources_.fileRoot)) {
    if (const auto controller = findCgroupMemoryController(sources_.fileRoot)) cgroup_.emplace(*controller);
}

LocalHostMemorySamplingResult LocalHostMemoryReader::captureWithDiagnostics() {
    const std::lock_guard lock(mutex_);
    // Taken before the files are read, so the snapshot's age is never understated.
    const double uptime = sources_.uptime ? sources_.uptime() : systemUptime();
    const auto memInfoText = memInfo_.read();
    const auto memInfo = memInfoText ? Result<MemInfo, int>::success(parseMemInfo(memInfoText.value()))
                                     : Result<MemInfo, int>::failure(memInfoText.error());
    LocalHostMemorySamplingResult result;
    if (!memInfo) {
        // Without meminfo the other files are not read; the empty pressure, zero page size and
        // absent limit are placeholders beside the error.
        result = LocalHostMemorySampler::sampleFromReadings(uptime, memInfo, {}, 0, std::nullopt);
    } else {
        const auto pressureFile = pressureStallFrom(pressure_.read());
        const long pageSize = sources_.pageSize ? sources_.pageSize() : ::sysconf(_SC_PAGESIZE);
        std::optional<Result<CgroupMemoryLimit, int>> cgroupLimit;
        // Stays absent when no memory controller was found at construction.
        if (cgroup_) cgroupLimit = cgroup_->read(/*includeUsage=*/true);
        result = LocalHostMemorySampler::sampleFromReadings(uptime, memInfo, pressureFile, pageSize, cgroupLimit);
    }
    LocalHostMemorySampler::logFailure(sources_, result);
    return result;
}

// The pointers to memInfo_ and pressure_ refer to members, so they must not outlive this reader.
// The lock ends on return and does not cover their later use.
std::vector<const OpenKernelFile*> LocalHostMemoryReader::files() const {
    const std::lock_guard lock(mutex_);
    std::vector<const OpenKernelFile*> files;
    for (const OpenKernelFile* file : {&memInfo_, &pressure_}) {
        if (file->isOpen()) files.push_back(file);
    }
    if (cgroup_) {
        for (const OpenKernelFile* file : cgroup_->files()) files.push_back(file);
    }
    return files;
}

}  // namespace korvel
