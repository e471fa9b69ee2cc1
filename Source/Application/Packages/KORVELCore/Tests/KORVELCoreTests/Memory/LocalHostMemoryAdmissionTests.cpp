/*
 * Tests the decision whether a host has memory for new work, taken from a snapshot, the current
 * time and three byte counts. The policy is a pure function here: time is passed in, so age limits
 * are tested exactly and without waiting. One table covers the order of the checks and their
 * edges; the other tests cover which snapshot an answer keeps and how answers read and write as
 * JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"

using namespace korvel;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;
using Reason = LocalMemoryReasonCode;

// Physical memory is fixed at 32 GiB, so an available figure above that makes the reading
// contradict itself.
LocalHostMemorySnapshot reading(double at, std::uint64_t available,
                                LocalMemoryPressure pressure = LocalMemoryPressure::normal) {
    return {at, 32 * GiB, available, pressure};
}

}  // namespace

// Several rows break more than one rule, and the reason they expect fixes the order. An unusable
// reading or clock comes before staleness: an infinite now is also too late, yet gives
// hostMemoryUnavailable. Staleness comes before pressure, as the stale critical row shows.
TEST(LocalHostMemoryAdmission, DecidesInTheOrderOfItsChecks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The last two fields are the expected answer: no reason means admitted, and remaining is what
    // is left for new work.
    struct Case {
        const char* name;
        std::optional<LocalHostMemorySnapshot> snapshot;
        double now;
        std::uint64_t required;
        std::optional<std::uint64_t> pending;
        std::uint64_t headroom;
        std::optional<Reason> reason;
        std::uint64_t remaining;
    };
    // Remaining is available less headroom less pending: 10 - 4 - 1 = 5 GiB, so 5 GiB is admitted
    // and one byte more is not, though the 5 GiB is still reported. An age of exactly 2 seconds
    // passes. Falling below the headroom refuses even a request of 0 bytes. With every count at
    // UINT64_MAX, adding pending to headroom would wrap, so the shortage has to be found without
    // that sum. An absent pending count is not taken as 0.
    const Case cases[] = {
        {"admitted", reading(100, 10 * GiB), 100.5, 5 * GiB, 1 * GiB, 4 * GiB, std::nullopt, 5 * GiB},
        {"one byte short", reading(100, 10 * GiB), 100.5, 5 * GiB + 1, 1 * GiB, 4 * GiB, Reason::insufficientHostMemory,
         5 * GiB},
        {"age 2.0", reading(100, 10 * GiB), 102.0, GiB, 0, 0, std::nullopt, 10 * GiB},
        {"age 2.001", reading(100, 10 * GiB), 102.001, GiB, 0, 0, Reason::staleHostMemorySnapshot, 0},
        {"future capture", reading(100, 10 * GiB), 99.9, GiB, 0, 0, Reason::staleHostMemorySnapshot, 0},
        {"stale under pressure", reading(100, 10 * GiB, LocalMemoryPressure::critical), 103, GiB, 0, 0,
         Reason::staleHostMemorySnapshot, 0},
        {"elevated", reading(100, 10 * GiB, LocalMemoryPressure::elevated), 100, GiB, 0, 0,
         Reason::pressureBlocksNewWork, 0},
        {"pending absent", reading(100, 10 * GiB), 100, GiB, std::nullopt, 0, Reason::arithmeticOverflow, 0},
        {"no snapshot", std::nullopt, 100, GiB, 0, 0, Reason::hostMemoryUnavailable, 0},
        {"physical zero", LocalHostMemorySnapshot{100, 0, 0, LocalMemoryPressure::normal}, 100, 0, 0, 0,
         Reason::hostMemoryUnavailable, 0},
        {"available above physical", reading(100, 33 * GiB), 100, 0, 0, 0, Reason::hostMemoryUnavailable, 0},
        {"now infinite", reading(100, 10 * GiB), inf, 0, 0, 0, Reason::hostMemoryUnavailable, 0},
        {"now negative", reading(0, 10 * GiB), -1, 0, 0, 0, Reason::hostMemoryUnavailable, 0},
        {"negative zero capture", reading(-0.0, 10 * GiB), 1, 0, 0, 0, std::nullopt, 10 * GiB},
        {"available equals headroom", reading(100, 4 * GiB), 100, 0, 0, 4 * GiB, std::nullopt, 0},
        {"one byte below headroom", reading(100, 4 * GiB - 1), 100, 0, 0, 4 * GiB, Reason::insufficientHostMemory, 0},
        {"pending exceeds rest", reading(100, 5 * GiB), 100, 0, 2 * GiB, 4 * GiB, Reason::insufficientHostMemory, 0},
        {"huge figures", reading(100, 32 * GiB), 100, UINT64_MAX, UINT64_MAX, UINT64_MAX,
         Reason::insufficientHostMemory, 0},
        {"nan capture", reading(nan, 10 * GiB), 100, 0, 0, 0, Reason::hostMemoryUnavailable, 0},
    };
    for (const auto& c : cases) {
        const auto answer = LocalHostMemoryAdmissionPolicy::evaluate(c.snapshot, c.now, c.required, c.pending,
                                                                     c.headroom);
        EXPECT_EQ(answer.rejectionReason, c.reason) << c.name;
        EXPECT_EQ(answer.isAdmitted(), !c.reason.has_value()) << c.name;
        EXPECT_EQ(answer.availableForIncrementalAllocationBytes, c.remaining) << c.name;
        // The inputs come back unchanged in refusals as well, so an answer explains itself.
        EXPECT_EQ(answer.requiredBytes, c.required) << c.name;
        EXPECT_EQ(answer.pendingUnobservedBytes, c.pending) << c.name;
        EXPECT_EQ(answer.protectedHeadroomBytes, c.headroom) << c.name;
    }
}

// NaN never equals itself, so an answer that kept such a time could not compare equal to its own
// copy. A reading refused for another cause, such as zero physical memory, stays in the answer.
TEST(LocalHostMemoryAdmission, DropsOnlyASnapshotWhoseTimeIsNotANumber) {
    const auto nanCapture = LocalHostMemoryAdmissionPolicy::evaluate(
        reading(std::numeric_limits<double>::quiet_NaN(), GiB), 100, 0, 0, 0);
    EXPECT_FALSE(nanCapture.snapshot);
    EXPECT_FALSE(toJSON(nanCapture).contains("snapshot"));
    EXPECT_EQ(toJSON(nanCapture)["rejectionReason"], "hostMemoryUnavailable");

    const LocalHostMemorySnapshot zeroPhysical{100, 0, 0, LocalMemoryPressure::normal};
    const auto kept = LocalHostMemoryAdmissionPolicy::evaluate(zeroPhysical, 100, 0, 0, 0);
    EXPECT_EQ(kept.snapshot, zeroPhysical);
}

TEST(LocalHostMemoryAdmission, CodesAsJSON) {
    // The pending count is a present 0, which differs from the null tried at the end.
    const auto admitted = LocalHostMemoryAdmissionPolicy::evaluate(reading(100, 10 * GiB), 101, GiB, 0, 4 * GiB);
    const JSON json = toJSON(admitted);
    EXPECT_FALSE(json.contains("rejectionReason"));
    EXPECT_EQ(json["snapshot"]["pressure"], "normal");
    EXPECT_EQ(decodeJSON<LocalHostMemoryAdmission>(json), admitted);

    JSON missingRequired = json;
    missingRequired.erase("requiredBytes");
    EXPECT_THROW(decodeJSON<LocalHostMemoryAdmission>(missingRequired), DecodingError);
    JSON snapshotWithoutPressure = json["snapshot"];
    snapshotWithoutPressure.erase("pressure");
    EXPECT_THROW(decodeJSON<LocalHostMemorySnapshot>(snapshotWithoutPressure), DecodingError);
    // Only this count may be null and then reads as absent; a missing requiredBytes or pressure is
    // an error.
    JSON nullPending = json;
    nullPending["pendingUnobservedBytes"] = nullptr;
    EXPECT_FALSE(decodeJSON<LocalHostMemoryAdmission>(nullPending).pendingUnobservedBytes);
}
