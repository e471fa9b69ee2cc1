#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel {

// The host memory sampler's reading for callers that sample before every step of their work: the
// files are found and opened once, when the reader is made (/proc/meminfo, the pressure file and
// the memory cgroup's files, found through mountinfo), and each capture reads them again from
// their start. A capture gives what LocalHostMemorySampler::captureWithDiagnostics gives with
// the same sources, failure line included. A process moved to another cgroup afterwards is still
// read at the old one.
//
// Safe on any thread: captures are serialised. Once warm, a capture allocates nothing unless it
// fails.
class LocalHostMemoryReader final {
public:
    explicit LocalHostMemoryReader(LocalHostMemorySources sources = LocalHostMemorySources::live());

    LocalHostMemorySamplingResult captureWithDiagnostics();

    // The files held open, for inspection and measurement (their read counts tell which ones a
    // capture read).
    std::vector<const OpenKernelFile*> files() const;

private:
    LocalHostMemorySources sources_;
    mutable std::mutex mutex_;
    OpenKernelFile memInfo_;
    OpenKernelFile pressure_;
    std::optional<OpenCgroupMemoryFiles> cgroup_;
};

}  // namespace korvel
