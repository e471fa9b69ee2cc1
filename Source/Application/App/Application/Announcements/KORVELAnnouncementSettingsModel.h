#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"

namespace korvel {

// The decisions of the "News & Announcements" settings section, without a window: which controls
// are enabled, the explanation of what a check sends, the status lines, and the outcome of the
// last check or media clear started from the section. `outcomeText` and `isClearingMedia` start
// afresh with each model; everything else is read from the coordinator, so a view that tracks
// these reads hears every change.
//
// Main thread only. The tasks of `checkNow` and `clearMediaCache` keep the model alive until they
// end, so they finish even once the section is gone; one whose coordinator went meanwhile ends
// without touching it.
class KORVELAnnouncementSettingsModel final : public std::enable_shared_from_this<KORVELAnnouncementSettingsModel> {
public:
    using CheckOutcome = KORVELAnnouncementCoordinator::CheckOutcome;

    static constexpr const char* title = "News & Announcements";
    static constexpr const char* automaticChecksLabel = "Check for KORVEL announcements automatically";
    static constexpr const char* openHistoryLabel = "Open News & Announcements";
    static constexpr const char* checkNowLabel = "Check Now";
    static constexpr const char* clearMediaCacheLabel = "Clear Media Cache";
    static constexpr std::string_view explanationSentences[] = {
        "At each application startup KORVEL asks its announcement service for new release notices and product information.",
        "Additional checks occur only when you choose Check Now.",
        "The request contains no account, Session or model data; the service provider processes ordinary connection metadata such as "
        "your IP address.",
        "Announcements can also be opened any time from Help.",
    };
    static constexpr std::string_view networkUnavailable = "Announcement network access is unavailable.";
    static constexpr std::string_view noNewAnnouncements = "No new announcements.";
    static constexpr std::string_view checkFailed = "Announcements could not be checked. You can try Check Now again later.";

    // Made shared: its tasks hold it.
    static std::shared_ptr<KORVELAnnouncementSettingsModel> make(KORVELAnnouncementCoordinator& coordinator);
    explicit KORVELAnnouncementSettingsModel(KORVELAnnouncementCoordinator& coordinator);
    KORVELAnnouncementSettingsModel(const KORVELAnnouncementSettingsModel&) = delete;
    KORVELAnnouncementSettingsModel& operator=(const KORVELAnnouncementSettingsModel&) = delete;

    // What a check's outcome reads as; a skipped check shows `status`, the coordinator's status
    // text at that moment, and not its reason.
    static std::string outcomeDescription(const CheckOutcome& outcome, const std::string& status);

    KORVELAnnouncementCoordinator& coordinator() const { return coordinator_; }

    ObservationRegistrar registrar;
    Observed<std::optional<std::string>> outcomeText{registrar, "outcomeText"};
    Observed<bool> isClearingMedia{registrar, "isClearingMedia", false};

    bool automaticChecksEnabled() const;
    // Only writes the coordinator's preference, which schedules or cancels the start-up check.
    void setAutomaticChecksEnabled(bool enabled);

    bool canToggleAutomaticChecks() const;
    bool canOpenHistory() const;
    bool canCheckNow() const;
    bool canClearMediaCache() const;
    // The progress indicator beside "Check Now".
    bool showsCheckProgress() const;

    // The four sentences joined by spaces with network checks, else the note that there are none.
    std::string explanation() const;
    std::string statusMessage() const;
    std::optional<std::string> persistenceMessage() const;

    // Calls the coordinator's `presentHistory` when the shell has installed it.
    void openHistory();
    // Starts a check; its outcome becomes `outcomeText`. The coordinator decides whether it runs.
    void checkNow();
    // Starts a clear unless one started here still runs; then `outcomeText` is the persistence
    // note if there is one, else the confirmation.
    void clearMediaCache();

private:
    // Each tests `coordinator` before every use of the coordinator.
    using Lifetime = std::weak_ptr<KORVELAnnouncementCoordinator*>;
    static Task<void> runCheck(std::shared_ptr<KORVELAnnouncementSettingsModel> self, Lifetime coordinator);
    static Task<void> runClear(std::shared_ptr<KORVELAnnouncementSettingsModel> self, Lifetime coordinator);

    KORVELAnnouncementCoordinator& coordinator_;
};

}  // namespace korvel
