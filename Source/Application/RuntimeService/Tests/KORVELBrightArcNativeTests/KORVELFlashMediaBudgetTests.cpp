/*
 * Drives a media budget that limits how many bytes attachment preparation may hold. The tests
 * compare three questions put to it: how many pixels still fit, whether a short peak fits, and
 * whether bytes can be kept for good. Budgets built here take callbacks that record what gets
 * through, so the order of the checks shows as well as the result. The last test builds a request
 * budget on counted memory sources and shows cancellation winning over them.
 */
#include <gtest/gtest.h>

#include "KORVELBrightArcNative/KORVELFlashMediaBudget.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t GiB = 1024 * MiB;
const std::string exceeded = "media_preparation_budget_exceeded_shorten_attachments";

template <class Operation>
std::optional<std::string> refusal(Operation&& operation) {
    // No matching error gives nullopt, which is unequal to any expected code, so a call that
    // wrongly succeeds fails the comparison.
    const auto error = thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

struct Recorded {
    int safetyChecks = 0;
    std::vector<std::uint64_t> asked;
    KORVELFlashMediaBudget budget() {
        // Both callbacks hold this object's address, so the Recorded must stay in place and
        // outlive its budgets. Budgets made from one Recorded add to the same counters.
        return KORVELFlashMediaBudget(GiB, [this] { ++safetyChecks; }, [this](std::uint64_t bytes) { asked.push_back(bytes); });
    }
};

TEST(KORVELFlashMediaBudgetTests, SharesWhatIsLeftAmongTheRemainingGroups) {
    Recorded recorded;
    KORVELFlashMediaBudget budget = recorded.budget();
    budget.retainMedia(900 * MiB);
    // 1,024 less 900 retained and 16 asked leaves 108 MiB, or 113,246,208 bytes. Divided by 44 for
    // one group that is 2,573,777 pixels, rounded down.
    EXPECT_EQ(budget.maximumPixels(1, 16 * MiB), 2573777);
    // With two groups the same bytes are divided by 56 instead of 44, so each gets fewer pixels.
    EXPECT_EQ(budget.maximumPixels(2, 16 * MiB), 113246208 / 56);
    EXPECT_EQ(refusal([&] { budget.maximumPixels(0, 16 * MiB); }), exceeded);
    // Larger than the whole limit, so an unsigned subtraction done before the comparison would
    // wrap to a huge remainder.
    EXPECT_EQ(refusal([&] { budget.maximumPixels(1, GiB + 1); }), exceeded);
    EXPECT_EQ(refusal([&] { budget.maximumPixels(1, 124 * MiB + 1); }), exceeded);  // beyond what is left
    // (L − p − r) / 44 below 1024: 45,055 bytes left for one group.
    KORVELFlashMediaBudget tight = recorded.budget();
    tight.retainMedia(GiB - 45055);
    EXPECT_EQ(refusal([&] { tight.maximumPixels(1, 0); }), exceeded);
    KORVELFlashMediaBudget enough = recorded.budget();
    enough.retainMedia(GiB - 45056);
    // 45,056 / 44 is exactly 1,024, the lowest accepted result. One byte less rounds down to 1,023
    // and is refused above.
    EXPECT_EQ(enough.maximumPixels(1, 0), 1024);
}

TEST(KORVELFlashMediaBudgetTests, PeaksAndRetainsStayUnderTheLimit) {
    Recorded recorded;
    KORVELFlashMediaBudget budget = recorded.budget();
    // A peak equal to the limit is accepted, and it adds nothing to the retained total.
    budget.mediaPeak(GiB);
    EXPECT_EQ(budget.retainedBytes(), 0u);
    budget.retainMedia(100 * MiB);
    EXPECT_EQ(budget.retainedBytes(), 100 * MiB);
    EXPECT_EQ(recorded.asked, (std::vector<std::uint64_t>{GiB, 100 * MiB}));
    EXPECT_EQ(recorded.safetyChecks, 2);

    EXPECT_EQ(refusal([&] { budget.mediaPeak(GiB - 100 * MiB + 1); }), exceeded);
    EXPECT_EQ(refusal([&] { budget.retainMedia(GiB - 100 * MiB + 1); }), exceeded);
    // Added to the retained 100 MiB this value would wrap round to 104,857,599, which looks well
    // under the limit. The check must not be fooled by that sum.
    EXPECT_EQ(refusal([&] { budget.mediaPeak(UINT64_MAX); }), exceeded);
    EXPECT_EQ(budget.retainedBytes(), 100 * MiB);
    EXPECT_EQ(recorded.asked.size(), 2u);  // refused before the allocation check
    budget.retainMedia(GiB - 100 * MiB);
    EXPECT_EQ(budget.retainedBytes(), GiB);

    // A refusal of the allocation check retains nothing.
    struct Refused : Error {
        std::string description() const override { return "refused"; }
    };
    // The safety check is left empty here, and the call still reaches the allocation check.
    KORVELFlashMediaBudget refusing(GiB, {}, [](std::uint64_t) { throw Refused(); });
    EXPECT_TRUE(thrownError<Refused>([&] { refusing.retainMedia(10); }));
    EXPECT_EQ(refusing.retainedBytes(), 0u);
}

TEST(KORVELFlashMediaBudgetTests, ARequestBudgetStopsOnItsFlagBeforeAskingTheGuard) {
    int reads = 0;
    KORVELFlashResourceGuard::Sources sources;
    sources.thermalState = [&] { return ++reads, KORVELFlashThermalState::nominal; };
    sources.hostSnapshot = [&] {
        ++reads;
        return std::optional(LocalHostMemorySnapshot{100.0, 128 * GiB, 64 * GiB, LocalMemoryPressure::normal});
    };
    // Not counted in reads, so the zero expected further down says nothing about this source.
    sources.uptime = [] { return 100.5; };
    sources.memoryLimit = [&] { return ++reads, 64 * GiB; };
    sources.activeMemory = [&] { return ++reads, std::uint64_t{0}; };
    sources.footprint = [&] { return ++reads, std::optional<std::uint64_t>(0); };

    const auto cancellation = std::make_shared<KORVELFlashCancellation>();
    KORVELFlashMediaBudget budget = KORVELFlashMediaBudget::forRequest(cancellation, {}, GiB, sources);
    budget.retainMedia(MiB);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(budget.limit(), GiB);

    cancellation->cancel();
    // Reset after the accepted call, so that a read made by the cancelled calls would show.
    reads = 0;
    EXPECT_TRUE(thrownError<CancellationError>([&] { budget.mediaPeak(1); }));
    EXPECT_TRUE(thrownError<CancellationError>([&] { budget.retainMedia(1); }));
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(budget.retainedBytes(), MiB);

    // The guard's own refusal passes through.
    std::stop_source stop;
    KORVELFlashMediaBudget stopped = KORVELFlashMediaBudget::forRequest(nullptr, stop.get_token(), GiB, sources);
    // Requested after the budget was built, so the token has to be looked at on each call and not
    // just at construction.
    stop.request_stop();
    EXPECT_TRUE(thrownError<CancellationError>([&] { stopped.mediaPeak(1); }));
}

}  // namespace
}  // namespace korvel::brightarc
