/*
 * Keeps a running count of the bytes one request retains and refuses whatever would not fit beside
 * them. Both transient and lasting allocations go through `mediaPeak`, which runs the safety
 * check, then the limit, then the allocation check; lasting ones are counted only after it passes.
 */
#include "KORVELBrightArcNative/KORVELFlashMediaBudget.h"

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel::brightarc {

namespace {

[[noreturn]] void exceeded() { throw KORVELFlashError("media_preparation_budget_exceeded_shorten_attachments"); }

}  // namespace

KORVELFlashMediaBudget::KORVELFlashMediaBudget(std::uint64_t limit, SafetyCheck safetyCheck, BeforeAllocation allocationCheck)
    : limit_(limit), safetyCheck_(std::move(safetyCheck)), allocationCheck_(std::move(allocationCheck)) {}

KORVELFlashMediaBudget KORVELFlashMediaBudget::forRequest(std::shared_ptr<const KORVELFlashCancellation> cancellation,
                                                          std::stop_token stop, std::uint64_t limit,
                                                          const KORVELFlashResourceGuard::Sources& sources) {
    return KORVELFlashMediaBudget(
        limit, [cancellation, stop, sources] { KORVELFlashResourceGuard::check(cancellation.get(), stop, sources); },
        [stop, sources](std::uint64_t bytes) { KORVELFlashResourceGuard::require(bytes, stop, sources); });
}

void KORVELFlashMediaBudget::safetyCheck() const {
    if (safetyCheck_) safetyCheck_();
}

void KORVELFlashMediaBudget::mediaPeak(std::uint64_t bytes) const {
    safetyCheck();
    // Retained bytes never exceed the limit, so the subtraction cannot wrap. With a limit of 100
    // and 70 retained, 30 passes and 31 throws.
    if (bytes > limit_ || bytes > limit_ - retainedBytes_) exceeded();
    if (allocationCheck_) allocationCheck_(bytes);
}

void KORVELFlashMediaBudget::retainMedia(std::uint64_t bytes) {
    mediaPeak(bytes);
    retainedBytes_ += bytes;
}

// Clamped, so releasing more than is retained ends at zero instead of wrapping.
void KORVELFlashMediaBudget::releaseMedia(std::uint64_t bytes) { retainedBytes_ -= std::min(bytes, retainedBytes_); }

std::int64_t KORVELFlashMediaBudget::maximumPixels(std::int64_t remainingGroups, std::uint64_t promptReserveBytes) const {
    if (remainingGroups < 1 || promptReserveBytes > limit_ || retainedBytes_ > limit_ - promptReserveBytes) exceeded();
    const std::uint64_t available = limit_ - promptReserveBytes - retainedBytes_;
    // 12 bytes a pixel for every group's pixels, plus 32 for the one being made.
    const auto groups = static_cast<std::uint64_t>(remainingGroups);
    // Keeps the divisor below from overflowing.
    if (groups > (UINT64_MAX - 32) / 12) exceeded();
    // One group, nothing reserved or retained: 1073741824 / 44 gives 24403223 pixels.
    const std::uint64_t pixels = available / (12 * groups + 32);
    if (pixels < 1024) exceeded();
    return static_cast<std::int64_t>(std::min<std::uint64_t>(pixels, INT64_MAX));
}

BeforeAllocation KORVELFlashMediaBudget::peakHook() const {
    // Captures this budget by address, so the hook must not outlive it.
    return [this](std::uint64_t bytes) { mediaPeak(bytes); };
}

}  // namespace korvel::brightarc
