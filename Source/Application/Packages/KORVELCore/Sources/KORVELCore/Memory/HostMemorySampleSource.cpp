/*
 * Holds the process-wide source of host memory samples behind a mutex, starting with the live
 * sampler and allowing it to be replaced. Both accessors take the lock before touching the shared
 * pointer.
 */
#include "KORVELCore/Memory/HostMemorySampleSource.h"

#include <mutex>
#include <utility>

#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

namespace {

class SamplerSource final : public HostMemorySampleSource {
public:
    std::optional<LocalHostMemorySnapshot> sample() const override { return LocalHostMemorySampler::capture(); }
    double currentUptime() const override { return systemUptime(); }
};

// A function-local static is built on first use, so the lock also works during static
// initialisation elsewhere.
std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const HostMemorySampleSource>& installedSource() {
    static std::shared_ptr<const HostMemorySampleSource> source = std::make_shared<SamplerSource>();
    return source;
}

}  // namespace

std::shared_ptr<const HostMemorySampleSource> defaultHostMemorySampleSource() {
    std::lock_guard lock(sourceMutex());
    // Returns a copy of the pointer, so a caller's source stays alive even if it is replaced
    // meanwhile.
    return installedSource();
}

void setDefaultHostMemorySampleSource(std::shared_ptr<const HostMemorySampleSource> source) {
    std::lock_guard lock(sourceMutex());
    installedSource() = source ? std::move(source) : std::make_shared<SamplerSource>();
}

}  // namespace korvel
