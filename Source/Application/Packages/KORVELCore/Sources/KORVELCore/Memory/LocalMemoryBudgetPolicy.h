#pragma once

// The bounds of the user's Local memory budget (the ledger's configured maximum): constants,
// resolution of the stored setting against the machine, and validation of what the user types.
// Pure functions; byte values unsigned 64-bit, GiB values signed 64-bit, a GiB is 2^30 bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::LocalMemoryBudgetPolicy {

inline constexpr std::uint64_t bytesPerGiB = 1073741824ULL;
inline constexpr std::int64_t protectedSystemReserveGiB = 4;
inline constexpr std::uint64_t protectedSystemReserveBytes = 4 * bytesPerGiB;
inline constexpr std::int64_t minimumGiB = 4;
inline constexpr std::uint64_t minimumBytes = 4 * bytesPerGiB;
inline constexpr std::int64_t defaultGiB = 4;
inline constexpr std::uint64_t defaultBytes = 4 * bytesPerGiB;
inline constexpr std::int64_t maximumGiB = 120;
inline constexpr std::uint64_t maximumBytes = 120 * bytesPerGiB;

// The user-defaults key the budget is stored under, in GiB.
inline constexpr std::string_view storageKey = "maxMemoryLocalGB";

// 4 below 8 GiB of memory; otherwise the machine's whole GiB less 4, with no upper cap.
std::int64_t machineCeilingGiB(std::uint64_t machineMemoryBytes);
// 4 below 8 GiB; otherwise min(whole GiB, 124) − 4, so at most 120.
std::int64_t maximumGiBForMachine(std::uint64_t machineMemoryBytes);
// The stored setting (absent or not above 4 reads as 4) bounded by what the machine allows.
std::int64_t resolvedGiB(std::optional<std::int64_t> storedValue, std::uint64_t machineMemoryBytes);
std::uint64_t clampedConfiguredBytes(std::uint64_t bytes);
bool isValidConfiguredBytes(std::uint64_t bytes);

// Exactly one of the two is present.
struct DraftValidation {
    std::optional<std::int64_t> value;
    std::optional<std::string> warning;

    friend bool operator==(const DraftValidation&, const DraftValidation&) = default;
};

// Validates the budget field: trims white space, accepts an optional sign and ASCII digits only,
// then checks the minimum and min(machineMaximumGiB, 120).
DraftValidation validateDraft(std::string_view draft, std::int64_t machineMaximumGiB);

}  // namespace korvel::LocalMemoryBudgetPolicy
