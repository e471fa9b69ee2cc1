// The BrightArc resource guard's safety point, require(0) with the live sources, beside the kernel
// reads one call needs: each file the host memory reader reads per capture, and /proc/self/status,
// timed alone as one pread of a descriptor kept open. The guard runs before and after every layer
// of every pass, so 100 calls are one decode step of 48 layers.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELCore/Memory/LocalHostMemoryReader.h"

using korvel::benchmarks::loadAverage;
using korvel::benchmarks::medianMicroseconds;

namespace {

using Clock = std::chrono::steady_clock;

double preadMedian(const std::string& path, int runs) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    std::vector<char> buffer(65536);
    const double median = medianMicroseconds(runs, [&] {
        if (::pread(descriptor, buffer.data(), buffer.size(), 0) < 0) std::perror("pread");
    });
    ::close(descriptor);
    return median;
}

}  // namespace

int main() {
    using korvel::brightarc::KORVELFlashResourceGuard;
    constexpr int runs = 10000;
    std::printf("load average: %s on %ld cores\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));

    // The files a host capture reads: those whose read count moves during one capture.
    korvel::LocalHostMemoryReader reader;
    const auto files = reader.files();
    std::vector<std::uint64_t> before;
    for (const auto* file : files) before.push_back(file->readCount());
    reader.captureWithDiagnostics();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i]->readCount() != before[i]) paths.push_back(files[i]->path().string());
    }
    paths.push_back("/proc/self/status");

    int refused = 0;
    const auto guard = [&] {
        try {
            KORVELFlashResourceGuard::require(0, {});
        } catch (const std::exception&) {
            ++refused;
        }
    };
    for (int i = 0; i < 100; ++i) guard();  // opens the files, warms the buffers
    const double guardMedian = medianMicroseconds(runs, guard);

    double readsMedian = 0;
    for (const auto& path : paths) {
        const double median = preadMedian(path, runs);
        std::printf("  pread %-60s median %7.2f us\n", path.c_str(), median);
        readsMedian += median;
    }
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) guard();
    const double hundred = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

    std::printf("require(0) median %.2f us over %d calls (%d refused)\n", guardMedian, runs, refused);
    std::printf("kernel reads of one call: %.2f us (sum of %zu medians)\n", readsMedian, paths.size());
    std::printf("ratio %.2f (aim: at most 1.5)\n", readsMedian > 0 ? guardMedian / readsMedian : 0.0);
    std::printf("100 calls (one decode step of 48 layers): %.1f us\n", hundred);
    return 0;
}
