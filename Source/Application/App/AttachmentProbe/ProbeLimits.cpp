/*
 * Lowers the process's own resource limits one by one and stops at the first that cannot be set;
 * those already lowered stay lowered.
 */
#include "ProbeLimits.h"

#include <algorithm>
#include <csignal>

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_PROBE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_PROBE_SANITIZED 1
#endif
#endif

namespace korvel::probe {

namespace {

constexpr rlim_t cpuSeconds = 60;
constexpr rlim_t maximumDescriptors = 32;

// Lowers both the soft and the hard limit, never raising either.
bool lower(int resource, rlim_t value) {
    struct rlimit current {};
    if (::getrlimit(resource, &current) != 0) return false;
    // A descriptor limit of 20 stays 20, while 1024 or no limit becomes 32.
    const auto bounded = [value](rlim_t limit) { return limit == RLIM_INFINITY ? value : std::min(limit, value); };
    const struct rlimit lowered {bounded(current.rlim_cur), bounded(current.rlim_max)};
    return ::setrlimit(resource, &lowered) == 0;
}

}  // namespace

bool applyProbeLimits(std::uint64_t addressSpaceBytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    bool applied = lower(RLIMIT_CPU, cpuSeconds) && lower(RLIMIT_CORE, 0) && lower(RLIMIT_FSIZE, 0) &&
                   lower(RLIMIT_NOFILE, maximumDescriptors);
#ifndef KORVEL_PROBE_SANITIZED
    // The smaller value wins: a request for 1 GiB gives 1 GiB, one for 8 GiB gives the built-in 4
    // GiB.
    applied = applied && lower(RLIMIT_AS, static_cast<rlim_t>(std::min(addressSpaceBytes, builtInAddressSpaceBytes)));
#else
    (void)addressSpaceBytes;
#endif
    return applied;
}

}  // namespace korvel::probe
