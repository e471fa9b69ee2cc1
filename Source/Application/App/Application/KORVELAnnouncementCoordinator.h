#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KORVELAnnouncements/AnnouncementAudience.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// Whether the announcements window is on screen and not minimised; false when made. The shell
// writes it, the announcements views read it; observers hear only real changes.
struct KORVELAnnouncementWindowActivity {
    explicit KORVELAnnouncementWindowActivity(Executor& mainExecutor) : registrar(mainExecutor) {}
    ObservationRegistrar registrar;
    Observed<bool> isVisible{registrar, "isVisible", false};
};

// One announcement as the shell hands it to the announcements window.
struct AnnouncementShellItem {
    std::string id;
    std::string title;

    friend bool operator==(const AnnouncementShellItem&, const AnnouncementShellItem&) = default;
};

// What the announcements window shows: the pending items it was opened for, or the history.
struct KORVELAnnouncementsMode {
    enum class Kind { pending, history };
    Kind kind = Kind::history;
    std::vector<AnnouncementShellItem> items;

    static KORVELAnnouncementsMode pending(std::vector<AnnouncementShellItem> items) { return {Kind::pending, std::move(items)}; }
    static KORVELAnnouncementsMode history() { return {Kind::history, {}}; }
};

// The announcements controller as the shell uses it: it offers each eligible announcement once
// per launch through `presentPending`, and only while consent is recorded, network checks are
// available, automatic checks are on and no higher-priority flow is active. Until the signed feed
// exists it holds no announcements, so nothing is ever eligible or unread; a subclass supplies
// items through `eligibleItems`.
//
// Main thread only.
class KORVELAnnouncementCoordinator {
public:
    // How the coordinator asks the shell whether it may present.
    struct Environment {
        std::function<bool()> consentRecorded;
        std::function<bool()> higherPriorityFlowActive;
        std::function<Date()> now = [] { return Date::now(); };
    };

    // Everything the coordinator is built with.
    struct Configuration {
        Environment environment;
        std::shared_ptr<UserDefaults> defaults;
        // None: the "Announcements" folder under the storage root.
        std::optional<std::filesystem::path> storageDirectory;
        AnnouncementAudience audience;
        // The identifier of the running program; a test host's turns network checks off.
        std::string bundleIdentifier;
        // Whether a feed transport was handed in (tests); otherwise the coordinator makes its own.
        bool hasTransport = false;
        double feedTimeoutSeconds = 15;
        std::int64_t feedMaximumBytes = 524288;
        double mediaFetcherTimeoutSeconds = 60;
    };

    static constexpr const char* automaticChecksKey = "KORVELAnnouncementsAutomaticChecks";
    // A program whose identifier begins with this and ends with "testhost" is a test host.
    static constexpr const char* testHostPrefix = "app.korvel.Tessary.";
    static constexpr const char* testHostSuffix = "testhost";

    KORVELAnnouncementCoordinator(Executor& mainExecutor, Configuration configuration);
    virtual ~KORVELAnnouncementCoordinator() = default;
    KORVELAnnouncementCoordinator(const KORVELAnnouncementCoordinator&) = delete;
    KORVELAnnouncementCoordinator& operator=(const KORVELAnnouncementCoordinator&) = delete;

    const Configuration& configuration() const { return configuration_; }
    bool networkChecksAvailable() const { return networkChecksAvailable_; }
    bool isStopped() const { return stopped_; }

    ObservationRegistrar registrar;
    // The eligible announcements whose history does not mark them read.
    Observed<std::int64_t> unreadCount{registrar, "unreadCount", 0};
    Observed<bool> automaticChecksEnabled{registrar, "automaticChecksEnabled", true};

    // Called with the items the shell is to show, and to show the history.
    std::function<void(const std::vector<AnnouncementShellItem>&)> presentPending;
    std::function<void()> presentHistory;

    // Does nothing once stopped; otherwise the start-up feed check (none until the feed exists).
    virtual void scheduleStartupCheck();
    // Passes the eligible items not yet offered in this launch to `presentPending`, under the
    // rule above.
    void offerPendingItems();
    // Idempotent: stops the coordinator; nothing is offered afterwards.
    virtual void cancelScheduledWork();
    // Waits for the announcement state writes queued so far; none without the feed.
    virtual Task<void> finishPendingWrites() { co_return; }
    // For a factory reset: stops the coordinator, waits for its queued writes, then forgets what
    // was offered and read and the stored automatic-checks choice, so checks are on again.
    virtual Task<void> resetForFactoryResetAndWait();

    int startupChecks() const { return startupChecks_; }
    int offers() const { return offers_; }

protected:
    // The announcements that may show now, in the feed's order.
    virtual std::vector<AnnouncementShellItem> eligibleItems() const { return {}; }

private:
    Configuration configuration_;
    bool networkChecksAvailable_ = true;
    bool stopped_ = false;
    std::set<std::string> offeredIDs_;
    int startupChecks_ = 0;
    int offers_ = 0;
};

// Makes the application's coordinator from its configuration.
using KORVELAnnouncementCoordinatorFactory =
    std::function<std::unique_ptr<KORVELAnnouncementCoordinator>(Executor& mainExecutor, KORVELAnnouncementCoordinator::Configuration)>;
std::unique_ptr<KORVELAnnouncementCoordinator> makeKORVELAnnouncementCoordinator(Executor& mainExecutor,
                                                                                 KORVELAnnouncementCoordinator::Configuration configuration);

}  // namespace korvel
