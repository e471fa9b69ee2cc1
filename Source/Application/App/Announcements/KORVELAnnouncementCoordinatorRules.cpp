/*
 * Derives what the announcement views show from values passed in, and refuses a fetched feed that
 * would take the stored one backwards. The history list starts from the whole manifest, while the
 * unread count and the pending list start from items the caller has already found eligible, so a
 * row can appear there and count in neither. The status line falls back on the last-check text
 * when nothing more pressing applies.
 */
#include "Announcements/KORVELAnnouncementCoordinatorRules.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELAnnouncements/AnnouncementEligibility.h"
#include "KORVELAnnouncements/AppVersion.h"

namespace korvel::KORVELAnnouncementCoordinatorRules {

namespace {

// An empty list addresses everyone; otherwise the value must match an entry exactly. With
// {"stable"}, "beta" is refused, while {} accepts it.
bool addresses(const std::vector<std::string>& list, const std::string& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<AnnouncementHistoryRow> historyRows(const std::optional<AnnouncementManifest>& manifest, const AnnouncementHistory& history,
                                                const AnnouncementAudience& audience, Date now) {
    std::vector<AnnouncementHistoryRow> rows;
    if (!manifest) return rows;
    for (const auto& item : manifest->items) {
        // An item published exactly at `now` is already listed.
        if (item.publishedAt > now || !addresses(item.editions, audience.edition) || !addresses(item.channels, audience.channel)) continue;
        if (item.minimumAppVersion) {
            const std::optional<AppVersion> minimum = AppVersion::parse(*item.minimumAppVersion);
            if (minimum && audience.appVersion < *minimum) continue;
        }
        const AnnouncementRecord* record = history.record(item.identity);
        // The record is copied into the row, so the row does not depend on the history's storage
        // afterwards.
        rows.push_back({item, record ? std::optional<AnnouncementRecord>(*record) : std::nullopt,
                        AnnouncementEligibility::reason(item, audience, now)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const AnnouncementHistoryRow& a, const AnnouncementHistoryRow& b) {
        // The key decides only between equal dates, which makes the order independent of the
        // manifest's order.
        if (a.item.publishedAt != b.item.publishedAt) return a.item.publishedAt > b.item.publishedAt;
        return a.id() < b.id();
    });
    return rows;
}

std::int64_t unreadCount(const std::vector<AnnouncementItem>& eligible, const AnnouncementHistory& history) {
    return std::count_if(eligible.begin(), eligible.end(), [&](const AnnouncementItem& item) {
        const AnnouncementRecord* record = history.record(item.identity);
        // An item without a record is not unread: of three eligible items, one without a record,
        // one read and one neither read nor suppressed, the count is 1.
        return record != nullptr && !record->isRead() && !record->isSuppressed();
    });
}

std::vector<AnnouncementItem> pendingItems(const std::vector<AnnouncementItem>& eligible, const AnnouncementHistory& history,
                                           const std::set<std::string>& presentedThisLaunch, const std::set<std::string>& offeredThisLaunch) {
    std::vector<AnnouncementItem> pending = history.pendingPresentation(eligible);
    std::erase_if(pending, [&](const AnnouncementItem& item) {
        // The key must have the same form as the strings in both sets, or an item already shown
        // would come up again.
        const std::string key = item.id();
        return presentedThisLaunch.contains(key) || offeredThisLaunch.contains(key);
    });
    return pending;
}

std::string lastCheckDescription(const AnnouncementHistory& history) {
    if (!history.lastSuccessfulCheckAt) return "Never";
    const std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!format) return history.lastSuccessfulCheckAt->iso8601();
    // The format takes ownership of the time zone, so it is not deleted here.
    format->adoptTimeZone(icu::TimeZone::createDefault());
    icu::UnicodeString formatted;
    // ICU counts in milliseconds, hence the factor: 1.5 seconds becomes 1500.
    format->format(static_cast<UDate>(history.lastSuccessfulCheckAt->unixTime() * 1000.0), formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

std::string statusMessage(const StatusInputs& inputs) {
    // The order is the priority: a failed load hides everything else, and a running check hides
    // the message of an earlier operation.
    if (inputs.historyLoadFailed) return "Saved announcements could not be opened. KORVEL continues to work normally.";
    if (inputs.isChecking) return "Checking for announcements…";
    if (inputs.operationMessage) return *inputs.operationMessage;
    if (!inputs.networkChecksAvailable) return "Announcement network checks are disabled in this test host.";
    if (const auto& outcome = inputs.lastOutcome) {
        using Kind = AnnouncementCheckOutcome::Kind;
        // These prefixes match the beginnings of `consentMissing` and `automaticChecksDisabled`;
        // rewording those constants means changing the tests here too. Other skipped reasons, such
        // as "cancelled", fall through to the last-check text.
        if (outcome->kind == Kind::skipped && outcome->text.starts_with("legal")) return "Announcements become available after the first-run agreement.";
        if (outcome->kind == Kind::skipped && outcome->text.starts_with("automatic")) {
            return "Automatic checks are off. You can check manually at any time.";
        }
        if (outcome->kind == Kind::failed) return outcome->text;
    }
    if (!inputs.history->lastSuccessfulCheckAt) return "No announcements have been received yet.";
    return "Last check: " + lastCheckDescription(*inputs.history);
}

void guardFeed(const AnnouncementPersistentState& state, const AnnouncementManifest& manifest, const std::string& canonicalDigest) {
    // With revision 7 stored, 6 is a rollback, 7 passes only with the same digest, and 8 passes
    // whatever its digest.
    if (!state.highestRevision) return;
    if (manifest.feedRevision < *state.highestRevision) throw AnnouncementClientError::rollback();
    if (manifest.feedRevision == *state.highestRevision && state.canonicalDigest != canonicalDigest) {
        throw AnnouncementClientError::equivocation();
    }
}

}  // namespace korvel::KORVELAnnouncementCoordinatorRules
