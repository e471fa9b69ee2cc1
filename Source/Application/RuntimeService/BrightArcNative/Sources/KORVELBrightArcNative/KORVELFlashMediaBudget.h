#pragma once

// What one request's media may hold: every decoded picture, file and text made while a request's
// attachments are prepared is announced here first, so together they stay under the limit
// (1 GiB per request) and each allocation also passes the memory guard. Owned by one `prepare`
// call and used from its task only.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "KORVELBrightArcNative/KORVELFlashCancellation.h"
#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

class KORVELFlashMediaBudget final {
public:
    static constexpr std::uint64_t requestLimit = 1073741824;
    using SafetyCheck = std::function<void()>;

    // `safetyCheck` runs first in every peak check and retain; `allocationCheck` is then asked
    // for the bytes and may throw to refuse them.
    KORVELFlashMediaBudget(std::uint64_t limit, SafetyCheck safetyCheck, BeforeAllocation allocationCheck);

    // The budget of one request: the safety check reads the request's flag, the stop token and
    // the guard with 0 bytes; the allocation check is the guard's `require`. `cancellation` may
    // be null.
    static KORVELFlashMediaBudget forRequest(std::shared_ptr<const KORVELFlashCancellation> cancellation, std::stop_token stop,
                                             std::uint64_t limit = requestLimit,
                                             const KORVELFlashResourceGuard::Sources& sources = KORVELFlashResourceGuard::Sources::live());

    std::uint64_t limit() const { return limit_; }
    std::uint64_t retainedBytes() const { return retainedBytes_; }

    // The request's safety check alone, between steps.
    void safetyCheck() const;

    // A transient allocation of `bytes`, freed before the next step. Throws KORVELFlashError
    // "media_preparation_budget_exceeded_shorten_attachments" when it does not fit beside what is
    // retained, and whatever the safety and allocation checks throw.
    void mediaPeak(std::uint64_t bytes) const;
    // An allocation that stays for the rest of the call: a peak check, then counted.
    void retainMedia(std::uint64_t bytes);
    // Gives back bytes retained earlier (an open document once its pages are done).
    void releaseMedia(std::uint64_t bytes);

    // The pixels each of `remainingGroups` visual groups may use once `promptReserveBytes` are
    // set aside: (limit − reserve − retained) / (12 × groups + 32). Throws KORVELFlashError
    // "media_preparation_budget_exceeded_shorten_attachments" for no group, a reserve above what
    // is left, or fewer than 1024 pixels.
    std::int64_t maximumPixels(std::int64_t remainingGroups, std::uint64_t promptReserveBytes) const;

    // The hook the image processor announces its allocations to: a peak check.
    BeforeAllocation peakHook() const;

private:
    std::uint64_t limit_;
    std::uint64_t retainedBytes_ = 0;
    SafetyCheck safetyCheck_;
    BeforeAllocation allocationCheck_;
};

}  // namespace korvel::brightarc
