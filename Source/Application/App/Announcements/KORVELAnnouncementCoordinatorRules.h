#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELAnnouncements/AnnouncementAudience.h"
#include "KORVELAnnouncements/AnnouncementHistory.h"
#include "KORVELAnnouncements/AnnouncementHistoryRow.h"
#include "KORVELAnnouncements/AnnouncementItem.h"
#include "KORVELAnnouncements/AnnouncementManifest.h"
#include "KORVELAnnouncements/AnnouncementPersistentState.h"
#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// What one feed check came to: skipped (a lowercase reason), updated (the stored feed's revision
// and how many of its items were new), failed (a user-facing sentence) or not modified. Equal by
// case and payload.
struct AnnouncementCheckOutcome {
    enum class Kind { skipped, updated, failed, notModified };

    Kind kind = Kind::notModified;
    std::string text;  // the reason or the message
    std::int64_t feedRevision = 0;
    std::int64_t newItems = 0;

    static AnnouncementCheckOutcome skipped(std::string reason) { return {Kind::skipped, std::move(reason), 0, 0}; }
    static AnnouncementCheckOutcome updated(std::int64_t feedRevision, std::int64_t newItems) { return {Kind::updated, {}, feedRevision, newItems}; }
    static AnnouncementCheckOutcome failed(std::string message) { return {Kind::failed, std::move(message), 0, 0}; }
    static AnnouncementCheckOutcome notModified() { return {Kind::notModified, {}, 0, 0}; }

    friend bool operator==(const AnnouncementCheckOutcome&, const AnnouncementCheckOutcome&) = default;
};

// The announcement coordinator's pure rules: the values its views and the menu derive from its
// state, its status text and the rollback and equivocation guard of a feed update. No state; any
// thread (the coordinator calls them on the main thread).
namespace KORVELAnnouncementCoordinatorRules {

inline constexpr std::string_view notConfigured = "Tessary announcement feed is not configured";
inline constexpr std::string_view consentMissing = "legal consent not recorded";
inline constexpr std::string_view automaticChecksDisabled = "automatic checks disabled";
inline constexpr std::string_view checkedEarlier = "checked earlier this launch";
inline constexpr std::string_view alreadyRunning = "a check is already running";
inline constexpr std::string_view pleaseWait = "please wait a moment before checking again";
inline constexpr std::string_view cancelledReason = "cancelled";
inline constexpr std::string_view loadFailedMessage = "Saved announcements could not be opened.";
inline constexpr std::string_view mediaCacheCleared = "Downloaded images and videos were removed. Announcement history is unchanged.";
inline constexpr std::string_view mediaCacheClearFailed = "The announcement media cache could not be cleared. Please check storage permissions.";
inline constexpr std::string_view updateFailedMessage = "Announcements could not be updated. Previously verified news remains available.";

// The history list: the manifest's items that are published by `now` and addressed to this
// edition, channel and version (a minimum version that does not parse imposes nothing; expiry is
// not tested), each with its record and its ineligibility at `now`; newest first, equal dates by
// storage key ascending.
std::vector<AnnouncementHistoryRow> historyRows(const std::optional<AnnouncementManifest>& manifest, const AnnouncementHistory& history,
                                                const AnnouncementAudience& audience, Date now);
// The eligible items whose record exists and is neither read nor suppressed.
std::int64_t unreadCount(const std::vector<AnnouncementItem>& eligible, const AnnouncementHistory& history);
// The history's pending presentation of `eligible`, in order, without what was shown or offered
// in this run.
std::vector<AnnouncementItem> pendingItems(const std::vector<AnnouncementItem>& eligible, const AnnouncementHistory& history,
                                           const std::set<std::string>& presentedThisLaunch, const std::set<std::string>& offeredThisLaunch);

// "Never", or the last successful check in ICU's medium date and short time of the default locale
// and time zone.
std::string lastCheckDescription(const AnnouncementHistory& history);

struct StatusInputs {
    bool historyLoadFailed = false;
    bool isChecking = false;
    std::optional<std::string> operationMessage;
    bool networkChecksAvailable = true;
    std::optional<AnnouncementCheckOutcome> lastOutcome;
    const AnnouncementHistory* history = nullptr;  // never null when called
};
// The one status line of the settings section and the window: the first rule that applies.
std::string statusMessage(const StatusInputs& inputs);

// Throws `rollback` for a feed older than the stored one, `equivocation` for one at the stored
// revision whose canonical digest is not the stored one; a state without a revision takes any.
void guardFeed(const AnnouncementPersistentState& state, const AnnouncementManifest& manifest, const std::string& canonicalDigest);

}  // namespace KORVELAnnouncementCoordinatorRules

}  // namespace korvel
