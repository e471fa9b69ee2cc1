#pragma once

#include <cstdint>

namespace korvel::probe {

// The probe's own address space bound: what it is given may only lower it.
inline constexpr std::uint64_t builtInAddressSpaceBytes = 4ULL * 1024 * 1024 * 1024;

// Bounds this process before it reads anything of the file: its address space (not in
// sanitizer builds, whose shadow memory needs far more), 60 s of CPU time, no core file, no
// file written, at most 32 descriptors. A write to a file then fails instead of raising
// SIGXFSZ. Returns false when a limit could not be set.
bool applyProbeLimits(std::uint64_t addressSpaceBytes);

}  // namespace korvel::probe
