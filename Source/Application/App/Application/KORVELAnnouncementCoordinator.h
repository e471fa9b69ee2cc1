#pragma once

#include <cstdint>
#include <functional>

#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Whether the announcements window is visible; false when made.
struct KORVELAnnouncementWindowActivity {
    bool isVisible = false;
};

// The announcements controller as the shell uses it. Until the signed feed exists nothing is ever
// offered: the start-up check and the offer only count their calls, and nothing is unread.
// Main thread only.
class KORVELAnnouncementCoordinator {
public:
    virtual ~KORVELAnnouncementCoordinator() = default;

    // Called with the items the shell is to show, and to show the history.
    std::function<void()> presentPending;
    std::function<void()> presentHistory;

    virtual void scheduleStartupCheck() { ++startupChecks_; }
    virtual void offerPendingItems() { ++offers_; }
    virtual std::int64_t unreadCount() const { return 0; }
    virtual void cancelScheduledWork() {}
    // Waits for the announcement state writes queued so far; none without the feed.
    virtual Task<void> finishPendingWrites() { co_return; }

    int startupChecks() const { return startupChecks_; }
    int offers() const { return offers_; }

private:
    int startupChecks_ = 0;
    int offers_ = 0;
};

}  // namespace korvel
