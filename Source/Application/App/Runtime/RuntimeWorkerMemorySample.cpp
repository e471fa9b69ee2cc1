/*
 * Turns the kernel's status text of a process into one memory sample. The reading function fetches
 * the text and stamps the time, and the parser does the rest, so it can also be used on text from
 * elsewhere. A single unusable figure voids the whole sample.
 */
#include "Runtime/RuntimeWorkerMemorySample.h"

#include <algorithm>
#include <string>

#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel {

namespace {
std::optional<std::uint64_t> bytesOf(std::string_view statusText, std::string_view key) {
    const auto kibibytes = kibibyteField(statusText, key);
    if (!kibibytes) return std::nullopt;
    // The field is in units of 1024 bytes, so 2048 becomes 2097152. The multiplication is checked
    // so that a huge figure gives nothing instead of wrapping to a small one.
    return checkedMultiply(*kibibytes, std::uint64_t(1024));
}
}  // namespace

std::optional<RuntimeWorkerMemorySample> RuntimeWorkerMemorySample::fromProcessStatus(std::int32_t processID,
                                                                                       std::string_view statusText,
                                                                                       Date sampledAt) {
    const auto resident = bytesOf(statusText, "VmRSS");
    const auto anonymous = bytesOf(statusText, "RssAnon");
    const auto shared = bytesOf(statusText, "RssShmem");
    const auto peak = bytesOf(statusText, "VmHWM");
    if (!resident || !anonymous || !shared || !peak) return std::nullopt;
    const auto footprint = checkedAdd(*anonymous, *shared);
    if (!footprint) return std::nullopt;
    // With 300 anonymous, 50 shared and a peak of 340, the footprint is 350 and the peak is raised
    // to 350.
    return RuntimeWorkerMemorySample{processID, *resident, *footprint, std::max(*peak, *footprint), sampledAt};
}

std::optional<RuntimeWorkerMemorySample> RuntimeWorkerMemorySample::current(std::int32_t processID) {
    if (processID < 1) return std::nullopt;
    const auto text = readKernelFile("/proc/" + std::to_string(processID) + "/status");
    if (!text) return std::nullopt;
    return fromProcessStatus(processID, text.value(), Date::now());
}

}  // namespace korvel
