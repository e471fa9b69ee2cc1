/*
 * Pins the arithmetic that turns a typed budget, the size of the machine and the needs of a model
 * into memory limits. Drafts are checked against a maximum passed in by the caller, and the
 * machine bounds show how such a maximum follows from physical memory. The worker and cache cases
 * cover clamping and 64-bit overflow, where the result is empty and not a wrapped number. No state
 * is shared between the calls.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Memory/LocalMLXMemoryPolicy.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"

using namespace korvel;

namespace {
constexpr std::uint64_t GiB = 1073741824ULL;
constexpr std::uint64_t MiB = 1048576ULL;
}  // namespace

TEST(LocalMemoryBudgetPolicy, ValidatesDrafts) {
    namespace Policy = LocalMemoryBudgetPolicy;
    const std::string tooLarge12 =
        "This computer supports at most 12 GiB of Local model memory after KORVEL's protected 4 GiB system "
        "reserve. A computer with more system memory is required for larger models.";
    const std::string decimals = "Use a whole number of gibibytes, without decimals.";
    const std::string empty = "Enter a whole-number Local memory budget.";
    const std::string tooSmall = "The Local memory budget must be at least 4 GiB.";
    struct Case {
        std::string draft;
        std::int64_t maximum;
        std::optional<std::int64_t> value;
        std::optional<std::string> warning;
    };
    // Outer whitespace is trimmed, but a space between digits is refused. 99999999999999999999
    // does not fit in 64 signed bits and gets the whole-number warning, while -9223372036854775808
    // just fits and is therefore refused as too small. Each row has either a value or a warning,
    // not both.
    const Case cases[] = {
        {" 16 ", 12, std::nullopt, tooLarge12},
        {" 16 ", 24, 16, std::nullopt},
        {"\n16\t", 24, 16, std::nullopt},
        {"12.5", 24, std::nullopt, decimals},
        {"12 GB", 24, std::nullopt, decimals},
        {"1 2", 24, std::nullopt, decimals},
        {"+", 24, std::nullopt, decimals},
        {"99999999999999999999", 24, std::nullopt, decimals},
        {"１６", 24, std::nullopt, decimals},  // fullwidth digits are not ASCII digits
        {"", 24, std::nullopt, empty},
        {"  ", 24, std::nullopt, empty},
        {"-5", 24, std::nullopt, tooSmall},
        {"3", 24, std::nullopt, tooSmall},
        {"-9223372036854775808", 24, std::nullopt, tooSmall},
        {"+8", 24, 8, std::nullopt},
        {"4", 4, 4, std::nullopt},
        {"120", 188, 120, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = Policy::validateDraft(c.draft, c.maximum);
        EXPECT_EQ(result.value, c.value) << c.draft;
        EXPECT_EQ(result.warning, c.warning) << c.draft;
    }
    // A ceiling of 120 or more states the absolute maximum, not the machine's.
    for (const std::int64_t maximum : {120, 188}) {
        const auto over = Policy::validateDraft("121", maximum);
        EXPECT_FALSE(over.value);
        EXPECT_EQ(over.warning, "KORVEL supports at most 120 GiB of Local model memory.");
    }
}

TEST(LocalMemoryBudgetPolicy, MachineBounds) {
    namespace Policy = LocalMemoryBudgetPolicy;
    struct Case {
        std::uint64_t machine;
        std::int64_t ceiling;
        std::int64_t maximum;
    };
    // The ceiling is the whole GiB of the machine minus the 4 GiB reserve, but at least 4. One
    // byte under 124 GiB counts as 123, so 123 - 4 = 119; one byte under 8 GiB gives 7 - 4 = 3,
    // raised to 4. The maximum also stops at 120, which cuts 188 for a 192 GiB machine.
    const Case cases[] = {
        {8 * GiB - 1, 4, 4}, {8 * GiB, 4, 4}, {16 * GiB, 12, 12},
        {124 * GiB - 1, 119, 119}, {192 * GiB, 188, 120},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::machineCeilingGiB(c.machine), c.ceiling) << c.machine;
        EXPECT_EQ(Policy::maximumGiBForMachine(c.machine), c.maximum) << c.machine;
    }
    // A stored choice is pulled into the range from 4 to the machine's maximum: 24 on a 16 GiB
    // machine becomes 12, and 3 becomes 4. With no stored choice the result here is 4.
    EXPECT_EQ(Policy::resolvedGiB(100, 8 * GiB), 4);
    EXPECT_EQ(Policy::resolvedGiB(24, 16 * GiB), 12);
    EXPECT_EQ(Policy::resolvedGiB(3, 16 * GiB), 4);
    EXPECT_EQ(Policy::resolvedGiB(std::nullopt, 16 * GiB), 4);
    EXPECT_EQ(Policy::resolvedGiB(150, 192 * GiB), 120);
    EXPECT_EQ(Policy::resolvedGiB(10, 192 * GiB), 10);
    EXPECT_EQ(Policy::clampedConfiguredBytes(0), 4 * GiB);
    EXPECT_EQ(Policy::clampedConfiguredBytes(UINT64_MAX), 120 * GiB);
    // Both ends of the range are valid, so the refused values lie one byte outside it.
    EXPECT_FALSE(Policy::isValidConfiguredBytes(4 * GiB - 1));
    EXPECT_TRUE(Policy::isValidConfiguredBytes(120 * GiB));
    EXPECT_FALSE(Policy::isValidConfiguredBytes(120 * GiB + 1));
}

TEST(LocalMLXMemoryPolicy, WorkerAndCacheLimits) {
    namespace Policy = LocalMLXMemoryPolicy;
    struct LimitCase {
        std::uint64_t envelope, request, transient, configured;
        std::optional<std::uint64_t> expected;
    };
    // 11274289152 is 10.5 GiB. In the third row envelope, request and transient add up to 13 GiB,
    // and the configured 12 GiB caps the result. A configured size one byte under 4 GiB gives no
    // limit. UINT64_MAX - 1 plus 1 still fits in 64 bits, so that row overflows in a later
    // addition.
    const LimitCase limits[] = {
        {10 * GiB, 0, 2 * GiB, 32 * GiB, 11274289152ULL},
        {1 * GiB, 1 * GiB, 2 * GiB, 6 * GiB, 4294967296ULL},
        {10 * GiB, 1 * GiB, 2 * GiB, 12 * GiB, 12 * GiB},
        {1 * GiB, 0, 2 * GiB, 4294967295ULL, std::nullopt},
        {UINT64_MAX, 1, 0, 8 * GiB, std::nullopt},
        {UINT64_MAX - 1, 1, 2 * GiB, 8 * GiB, std::nullopt},
    };
    for (const auto& c : limits) {
        EXPECT_EQ(Policy::workerLimitBytes(c.envelope, c.request, c.transient, c.configured), c.expected)
            << c.envelope << " " << c.request << " " << c.configured;
    }
    // The figures fit one sixteenth of the configured size, held between 64 and 512 MiB: 4 GiB
    // gives 256 MiB, while 16 GiB would give 1 GiB and is cut to 512 MiB.
    const std::pair<std::uint64_t, std::uint64_t> caches[] = {
        {GiB - 1, 64 * MiB}, {GiB, 67108864ULL}, {4 * GiB, 256 * MiB}, {16 * GiB, 536870912ULL},
    };
    for (const auto& [configured, expected] : caches) EXPECT_EQ(Policy::cacheLimitBytes(configured), expected);
    EXPECT_EQ(Policy::aggregateRequestReservationBytes(GiB, 2 * GiB), 3 * GiB);
    EXPECT_EQ(Policy::aggregateRequestReservationBytes(UINT64_MAX, 1), std::nullopt);
}
