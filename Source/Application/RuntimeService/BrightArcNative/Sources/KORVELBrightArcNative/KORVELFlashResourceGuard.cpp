/*
 * Decides whether a number of further bytes may be allocated, by taking readings through
 * replaceable callables and throwing at the first check that fails. The overloads without a source
 * argument forward to one process-wide live set; the others run the same checks on readings the
 * caller supplies. Both the check between steps and the allocation hook end in `require`, so they
 * share its order of checks. The footprint reader feeds the last check and locks around its read,
 * because the live set shares one reader between threads.
 */
#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"

#include "KORVELArray/Memory.h"
#include "KORVELCore/Memory/LocalHostMemoryReader.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel::brightarc {

// The header writes the reserve as a plain number, so the build stops if it ever differs from the
// policy's.
static_assert(KORVELFlashResourceGuard::protectedHeadroomBytes == LocalMemoryBudgetPolicy::protectedSystemReserveBytes);

KORVELFlashFootprintReader::KORVELFlashFootprintReader(const std::filesystem::path& root)
    : status_(root / "proc/self/status") {}

std::optional<std::uint64_t> KORVELFlashFootprintReader::footprintBytes() {
    const std::lock_guard lock(mutex_);
    const auto text = status_.read();
    if (!text) return std::nullopt;
    const auto anonymous = kibibyteField(text.value(), "RssAnon");
    const auto shared = kibibyteField(text.value(), "RssShmem");
    if (!anonymous || !shared) return std::nullopt;
    // Both fields are in kibibytes: 2048 and 512 add up to 2560, which gives 2621440 bytes. An
    // overflow gives no footprint, which `require` refuses.
    const auto kibibytes = checkedAdd(*anonymous, *shared);
    if (!kibibytes) return std::nullopt;
    return checkedMultiply(*kibibytes, std::uint64_t{1024});
}

const KORVELFlashResourceGuard::Sources& KORVELFlashResourceGuard::Sources::live() {
    static const Sources sources = [] {
        // Held by shared pointer because `std::function` needs copyable callables; a copy of the
        // sources then uses the same readers and keeps them alive.
        auto thermal = std::make_shared<KORVELFlashThermalReader>("/", systemUptime);
        auto host = std::make_shared<LocalHostMemoryReader>();
        auto footprint = std::make_shared<KORVELFlashFootprintReader>();
        Sources live;
        live.thermalState = [thermal] { return thermal->state(); };
        live.hostSnapshot = [host] { return host->captureWithDiagnostics().snapshot; };
        live.uptime = systemUptime;
        live.memoryLimit = [] { return static_cast<std::uint64_t>(mx::get_memory_limit()); };
        live.activeMemory = [] { return static_cast<std::uint64_t>(mx::get_active_memory()); };
        live.footprint = [footprint] { return footprint->footprintBytes(); };
        return live;
    }();
    return sources;
}

void KORVELFlashResourceGuard::require(std::uint64_t incrementalBytes, const std::stop_token& stop) {
    require(incrementalBytes, stop, Sources::live());
}

void KORVELFlashResourceGuard::require(std::uint64_t incrementalBytes, const std::stop_token& stop, const Sources& sources) {
    checkCancellation(stop);

    const KORVELFlashThermalState thermal = sources.thermalState();
    if (thermal == KORVELFlashThermalState::serious || thermal == KORVELFlashThermalState::critical) {
        throw KORVELFlashError("thermal_pressure");
    }

    const auto snapshot = sources.hostSnapshot();
    const auto admission = LocalHostMemoryAdmissionPolicy::evaluate(snapshot, sources.uptime(), incrementalBytes,
                                                                     std::uint64_t{0}, protectedHeadroomBytes);
    if (!admission.isAdmitted()) throw KORVELFlashError("host_memory_unavailable");

    const std::uint64_t limit = sources.memoryLimit();
    const std::uint64_t active = sources.activeMemory();
    const auto footprint = sources.footprint();
    // The limit is compared with the request first so that the unsigned subtraction cannot wrap.
    // With a limit of 10 GiB and a request of 2 GiB, active memory and footprint may each reach 8
    // GiB, and equality passes.
    if (!footprint || limit < incrementalBytes || limit - incrementalBytes < active ||
        limit - incrementalBytes < *footprint) {
        throw KORVELFlashError("worker_allocation_limit");
    }
}

void KORVELFlashResourceGuard::check(const KORVELFlashCancellation* cancellation, const std::stop_token& stop) {
    check(cancellation, stop, Sources::live());
}

void KORVELFlashResourceGuard::check(const KORVELFlashCancellation* cancellation, const std::stop_token& stop,
                                     const Sources& sources) {
    if (cancellation != nullptr && cancellation->isCancelled()) throw CancellationError();
    // Zero bytes can still be refused, for example when the footprint already exceeds the limit.
    require(0, stop, sources);
}

BeforeAllocation KORVELFlashResourceGuard::allocationHook(std::stop_token stop) {
    // The hook owns its stop token, so it stays usable after this call returns.
    return [stop = std::move(stop)](std::uint64_t bytes) { require(bytes, stop); };
}

}  // namespace korvel::brightarc
