/*
 * Bounds the Local memory budget by machine size and by fixed limits, both for the stored setting
 * and for typed text. The machine functions share one rule: below 8 GiB the answer is the minimum,
 * otherwise whole GiB less the system reserve. Draft validation takes the machine's maximum as an
 * argument, so it never looks at the machine itself.
 */
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"

#include <algorithm>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::LocalMemoryBudgetPolicy {

namespace {

// The minimum plus the reserve: from here on, whole GiB less 4 is at least the 4 GiB minimum.
constexpr std::uint64_t smallMachineBytes = 8 * bytesPerGiB;
// The 120 GiB maximum plus the 4 GiB reserve; memory beyond this adds nothing to the budget.
constexpr std::int64_t largestCountedMachineGiB = 124;

// Rounds down, so 15.9 GiB counts as 15. The quotient is below 2^34, so the cast cannot overflow.
std::int64_t wholeGiB(std::uint64_t bytes) { return static_cast<std::int64_t>(bytes / bytesPerGiB); }

// An optional sign and ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::int64_t digit = c - '0';
        // Accumulating negatively reaches INT64_MIN, which has no positive counterpart.
        const auto shifted = checkedMultiply(value, std::int64_t{10});
        if (!shifted) return std::nullopt;
        const auto next = negative ? checkedSubtract(*shifted, digit) : checkedAdd(*shifted, digit);
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

}  // namespace

// A 256 GiB machine gives 252 here but 120 from maximumGiBForMachine.
std::int64_t machineCeilingGiB(std::uint64_t machineMemoryBytes) {
    if (machineMemoryBytes < smallMachineBytes) return minimumGiB;
    return wholeGiB(machineMemoryBytes) - protectedSystemReserveGiB;
}

std::int64_t maximumGiBForMachine(std::uint64_t machineMemoryBytes) {
    if (machineMemoryBytes < smallMachineBytes) return minimumGiB;
    return std::min(wholeGiB(machineMemoryBytes), largestCountedMachineGiB) - protectedSystemReserveGiB;
}

std::int64_t resolvedGiB(std::optional<std::int64_t> storedValue, std::uint64_t machineMemoryBytes) {
    if (machineMemoryBytes < smallMachineBytes) return minimumGiB;
    // Absent, negative and too small settings all become the default, so the result is never below
    // 4.
    const std::int64_t value = storedValue && *storedValue > defaultGiB ? *storedValue : defaultGiB;
    if (wholeGiB(machineMemoryBytes) >= largestCountedMachineGiB) return std::min(value, maximumGiB);
    // On a 32 GiB machine a stored 40 becomes 28.
    return std::min(value, wholeGiB(machineMemoryBytes) - protectedSystemReserveGiB);
}

std::uint64_t clampedConfiguredBytes(std::uint64_t bytes) { return std::clamp(bytes, minimumBytes, maximumBytes); }

bool isValidConfiguredBytes(std::uint64_t bytes) { return bytes >= minimumBytes && bytes <= maximumBytes; }

DraftValidation validateDraft(std::string_view draft, std::int64_t machineMaximumGiB) {
    const std::string_view trimmed = unicode::trimmingWhitespace(draft);
    if (trimmed.empty()) return {std::nullopt, "Enter a whole-number Local memory budget."};
    const auto value = parseWholeNumber(trimmed);
    // Numbers too large for 64 bits also end here. Negative ones do parse, so "-3" gets the
    // message about the minimum instead.
    if (!value) return {std::nullopt, "Use a whole number of gibibytes, without decimals."};
    if (*value < minimumGiB) {
        return {std::nullopt, "The Local memory budget must be at least " + std::to_string(minimumGiB) + " GiB."};
    }
    const std::int64_t cap = std::min(machineMaximumGiB, maximumGiB);
    if (*value <= cap) return {*value, std::nullopt};
    // Chooses which limit to blame. With a machine maximum of 28, a draft of 40 names the
    // computer; with 252, a draft of 150 names the product's own limit of 120.
    if (machineMaximumGiB < maximumGiB) {
        return {std::nullopt, "This computer supports at most " + std::to_string(cap) +
                                  " GiB of Local model memory after KORVEL's protected " +
                                  std::to_string(protectedSystemReserveGiB) +
                                  " GiB system reserve. A computer with more system memory is required for larger "
                                  "models."};
    }
    return {std::nullopt, "KORVEL supports at most " + std::to_string(maximumGiB) + " GiB of Local model memory."};
}

}  // namespace korvel::LocalMemoryBudgetPolicy
