#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Announcements/KORVELAnnouncementCoordinatorRules.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELAnnouncements/AnnouncementAudience.h"
#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELAnnouncements/AnnouncementFeedEndpoint.h"
#include "KORVELAnnouncements/AnnouncementFeedFetching.h"
#include "KORVELAnnouncements/AnnouncementHistory.h"
#include "KORVELAnnouncements/AnnouncementHistoryRow.h"
#include "KORVELAnnouncements/AnnouncementItem.h"
#include "KORVELAnnouncements/AnnouncementManifest.h"
#include "KORVELAnnouncements/AnnouncementMediaFetching.h"
#include "KORVELAnnouncements/AnnouncementPersistentState.h"
#include "KORVELAnnouncements/AnnouncementStateStorage.h"
#include "KORVELAnnouncements/AnnouncementVerifier.h"
#include "KORVELAnnouncements/AnnouncementMedia.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/ContinuousClock.h"
#include "KORVELPlatform/Async/SharedTask.h"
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

// The one announcements controller of a run. It owns the loaded announcement state and every
// change to it: the single shared load of "NewsState.json", the start-up check five seconds after
// the load and the manual checks (at most one per 30 seconds), the rollback and equivocation guard
// of a fetched feed, and one serial chain of saves through the state storage, each change starting
// from the state the one before it published. Views and the menu read the observable properties
// and the derived values; `manifest` and `history` change only after a successful save.
// Pending announcements go to `presentPending` at most once per run, and only while consent is
// recorded, network checks are available, automatic checks are on and no higher-priority flow is
// active.
//
// Main thread only: every member runs on the main executor it was made with, and its tasks
// resume there. A check's fetch, decoding, verification and digest run on the background
// executor. The tasks it starts hold it weakly; destroying it cancels them. Checks report a
// `CheckOutcome` instead of throwing.
class KORVELAnnouncementCoordinator {
public:
    using CheckOutcome = AnnouncementCheckOutcome;

    // How the coordinator asks the shell about consent, competing flows and the time; each is
    // called on the main thread.
    struct Environment {
        std::function<bool()> consentRecorded;
        std::function<bool()> higherPriorityFlowActive;
        std::function<Date()> now = [] { return Date::now(); };
    };

    // Everything the coordinator is built with.
    struct Configuration {
        Environment environment;
        std::shared_ptr<UserDefaults> defaults;
        // None: `defaultStorageDirectory()`.
        std::optional<std::filesystem::path> storageDirectory;
        AnnouncementFeedEndpoint endpoint = AnnouncementFeedEndpoint::active();
        AnnouncementVerifier verifier;
        AnnouncementAudience audience;
        // The identifier of the running program; a test host's turns network checks off.
        std::string bundleIdentifier;
        // None: an AnnouncementTransport over `endpoint` with the two limits below.
        std::shared_ptr<AnnouncementFeedFetching> transport;
        double feedTimeoutSeconds = 15;
        std::int64_t feedMaximumBytes = 524288;
        // None: a URLSessionMediaFetcher with this time-out.
        std::shared_ptr<AnnouncementMediaFetching> mediaFetcher;
        double mediaFetcherTimeoutSeconds = 60;
        // Certificates the transport and the media fetcher made here trust instead of the system's
        // (a test service with its own authority); none: the system's.
        std::optional<std::filesystem::path> certificateAuthorityFile;
        // Where a check's fetch and verification and the storage's strand run; none: the
        // application's utility lane. Must outlive the coordinator and its tasks.
        Executor* backgroundExecutor = nullptr;
        // The clock of the start-up wait; none: the one that goes with the main executor.
        std::optional<ContinuousClock> continuousClock;
        // For tests: the storage's file hooks.
        AnnouncementStateStorage::Options storageOptions;
    };

    static constexpr const char* automaticChecksKey = "KORVELAnnouncementsAutomaticChecks";
    // A program whose identifier begins with this and ends with "testhost" is a test host.
    static constexpr const char* testHostPrefix = "app.korvel.Tessary.";
    static constexpr const char* testHostSuffix = "testhost";
    static constexpr double manualCheckIntervalSeconds = 30;
    static constexpr std::chrono::seconds startupCheckDelay{5};

    // Starts no work and cannot fail. Network checks are off without a given transport in a test
    // host or with an endpoint the build did not configure; then the preference is not read.
    KORVELAnnouncementCoordinator(Executor& mainExecutor, Configuration configuration);
    virtual ~KORVELAnnouncementCoordinator();
    KORVELAnnouncementCoordinator(const KORVELAnnouncementCoordinator&) = delete;
    KORVELAnnouncementCoordinator& operator=(const KORVELAnnouncementCoordinator&) = delete;

    // The "Announcements" folder under the storage root ($KORVEL_STORAGE_ROOT when set).
    static std::filesystem::path defaultStorageDirectory();

    const Configuration& configuration() const { return configuration_; }
    bool networkChecksAvailable() const { return networkChecksAvailable_; }
    bool isStopped() const { return stopped_; }
    // Expires as the coordinator goes: a task that awaited one of its calls tests it before
    // touching the coordinator again.
    std::weak_ptr<KORVELAnnouncementCoordinator*> lifetime() const { return lifetime_; }
    const std::filesystem::path& storageDirectory() const { return storage_->directory(); }
    // The storage keys offered to `presentPending` in this run.
    const std::set<std::string>& offeredThisLaunch() const { return offeredThisLaunch_; }

    ObservationRegistrar registrar;
    Observed<AnnouncementHistory> history{registrar, "history"};
    Observed<bool> historyLoadFailed{registrar, "historyLoadFailed", false};
    Observed<std::optional<AnnouncementManifest>> manifest{registrar, "manifest"};
    Observed<bool> isChecking{registrar, "isChecking", false};
    Observed<std::optional<CheckOutcome>> lastOutcome{registrar, "lastOutcome"};
    Observed<std::optional<std::string>> persistenceMessage{registrar, "persistenceMessage"};
    Observed<std::int64_t> mediaGeneration{registrar, "mediaGeneration", 0};
    // Inserts are always heard (`modify`).
    Observed<std::set<std::string>> presentedThisLaunch{registrar, "presentedThisLaunch"};
    // Every assignment, equal or not, writes the preference; true schedules the start-up check
    // while no fetch happened in this run, false cancels it. Observers hear only changes.
    Observed<bool> automaticChecksEnabled{registrar, "automaticChecksEnabled", true};

    // Installed by the shell: shows the given pending announcements; opens the history.
    std::function<void(const std::vector<AnnouncementItem>&)> presentPending;
    std::function<void()> presentHistory;

    // Derived anew on every read, reading the observable properties they use.
    std::vector<AnnouncementItem> eligibleItems() const;
    std::vector<AnnouncementHistoryRow> historyRows() const;
    std::int64_t unreadCount() const;
    // The eligible items still to present, without those shown or offered in this run.
    virtual std::vector<AnnouncementItem> pendingItems() const;
    std::string lastCheckDescription() const;
    std::string statusMessage() const;

    // True when the saved state is loaded and usable. Concurrent callers share one load; a
    // failed load sets `historyLoadFailed` and stays failed for the run.
    virtual Task<bool> ensureLoaded();
    // Replaces any scheduled start-up check: load, offer what is pending, wait five seconds on the
    // continuous clock, check once, offer again. Does nothing once stopped.
    virtual void scheduleStartupCheck();
    // The start-up check, its preconditions tested on every call.
    Task<CheckOutcome> performStartupCheck();
    // A check on the user's request, refused within 30 seconds of the last accepted one.
    virtual Task<CheckOutcome> checkNow();

    // Each records one change of the history through the save chain; nothing before the load or
    // once stopped. A shown mark leaves the pending list at once, even should its save fail.
    virtual void markShown(const AnnouncementIdentity& identity);
    virtual void setRead(const AnnouncementIdentity& identity, bool read);
    virtual void setSuppressed(const AnnouncementIdentity& identity, bool suppressed);
    // Hands the pending announcements to `presentPending` when the moment is right.
    virtual void offerPendingItems();

    // The verified local file of `media`, which must be the image or video of an item of the
    // current feed. Fails with CancellationError when the state is not loaded, the coordinator is
    // stopped or resetting, the media is not of the current feed (no storage call then), the
    // caller is cancelled, or a clear, stop or reset happened meanwhile; with the error of a
    // cache clear it waited for; otherwise with the storage's error. The network is used only
    // with network checks available and consent recorded.
    virtual Task<std::filesystem::path> mediaURL(AnnouncementMedia media);
    // Removes every downloaded image and video, leaving the history alone, and reports the
    // outcome in `operationMessage` or `persistenceMessage`; of overlapping clears only the last
    // reports. Does nothing once stopped or while resetting. Never fails.
    Task<void> clearMediaCache();
    // The media requests under way.
    std::size_t mediaTaskCount() const { return mediaTasks_.size(); }

    // For the quit: stops the coordinator at once, cancels its scheduled and running work and
    // its media requests, and stops the storage without waiting for it. Queued state writes
    // still complete. A second call does nothing.
    virtual void cancelScheduledWork();
    // Waits for the running load and then for the state writes queued so far; not for writes
    // queued meanwhile, a cache clear or a fetch. Never fails.
    virtual Task<void> finishPendingWrites();
    // For a factory reset: cancels all work, waits for the queued writes, deletes the whole
    // announcements folder and starts again from the empty state with automatic checks as the
    // build allows, scheduling nothing. Fails with the client error `cancelled` while another
    // reset runs, and with the storage's error when the folder could not be removed; then the
    // state in memory stays as it was.
    virtual Task<void> resetForFactoryResetAndWait();

private:
    using Lifetime = std::shared_ptr<KORVELAnnouncementCoordinator*>;
    using Weak = std::weak_ptr<KORVELAnnouncementCoordinator*>;
    // Empty on success.
    using MutationResult = std::optional<AnnouncementClientError>;
    using Change = std::function<void(AnnouncementPersistentState&)>;
    struct VerifiedFetch;

    Date now() const { return configuration_.environment.now(); }
    bool consentRecorded() const;
    bool isUnavailable() const { return stopped_ || resetting_; }
    void automaticChecksAssigned();

    static Task<void> startupCheck(Weak weak);
    Task<CheckOutcome> check();
    Task<CheckOutcome> checkOnce(Weak weak, std::stop_token caller);
    CheckOutcome record(CheckOutcome outcome);
    CheckOutcome failure(std::exception_ptr error, std::int64_t generation, const std::stop_token& caller);
    static Task<VerifiedFetch> fetchAndVerify(std::shared_ptr<AnnouncementFeedFetching> transport, std::optional<std::string> etag,
                                              AnnouncementVerifier verifier);

    SharedTask<MutationResult> enqueueMutation(std::optional<AnnouncementManifest> replacingManifest, Change change);
    static Task<MutationResult> runMutation(Weak weak, std::optional<SharedTask<MutationResult>> previous, std::int64_t generation,
                                            std::optional<AnnouncementManifest> replacingManifest, Change change);
    static void pruneHistory(AnnouncementHistory& history, const std::unordered_set<std::string>& keeping);

    struct MediaTask {
        SharedTask<std::filesystem::path> task;
        std::stop_source cancel;
    };
    bool belongsToFeed(const AnnouncementMedia& media) const;
    void cancelMediaTasks();
    void cancelLoad();
    // Raises `mediaEpoch` and with it `mediaGeneration`.
    void advanceMediaEpoch();
    // Cancels the start-up check, the load, the fetch and the media requests, and raises the
    // media epoch.
    void cancelRunningWork();

    Executor& mainExecutor_;
    Configuration configuration_;
    Executor& backgroundExecutor_;
    ContinuousClock continuousClock_;
    std::shared_ptr<AnnouncementFeedFetching> transport_;
    std::shared_ptr<AnnouncementStateStorage> storage_;

    std::optional<std::stop_source> startupTask_;
    std::optional<SharedTask<AnnouncementLoadedState>> loadTask_;
    std::optional<std::stop_source> loadStop_;
    std::optional<std::stop_source> fetchTask_;
    std::optional<SharedTask<MutationResult>> mutationTail_;
    std::unordered_map<UUID, MediaTask> mediaTasks_;
    std::optional<SharedTask<void>> mediaClearTask_;

    AnnouncementPersistentState state_;
    bool loaded_ = false;
    bool stopped_ = false;
    bool resetting_ = false;
    bool networkCheckPerformedThisLaunch_ = false;
    std::optional<Date> lastManualCheckAt_;
    std::int64_t saveSequence_ = 0;
    std::int64_t generation_ = 0;
    std::int64_t mediaEpoch_ = 0;
    std::set<std::string> offeredThisLaunch_;
    bool networkChecksAvailable_ = true;
    Observed<std::optional<std::string>> operationMessage_{registrar, "operationMessage"};
    // Last: tasks test it before touching the coordinator.
    Lifetime lifetime_;
};

// Makes the application's coordinator from its configuration.
using KORVELAnnouncementCoordinatorFactory =
    std::function<std::unique_ptr<KORVELAnnouncementCoordinator>(Executor& mainExecutor, KORVELAnnouncementCoordinator::Configuration)>;
std::unique_ptr<KORVELAnnouncementCoordinator> makeKORVELAnnouncementCoordinator(Executor& mainExecutor,
                                                                                 KORVELAnnouncementCoordinator::Configuration configuration);

}  // namespace korvel
