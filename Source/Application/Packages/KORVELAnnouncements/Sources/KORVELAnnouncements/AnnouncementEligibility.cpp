/*
 * Filters announcements for one audience at one moment and orders those that remain. The eligible
 * function asks reason about each item and keeps those for which it returns nothing, then sorts
 * them. Both take the time as a parameter, so one call judges the whole list against the same
 * instant.
 */
#include "KORVELAnnouncements/AnnouncementEligibility.h"

#include <algorithm>

namespace korvel::AnnouncementEligibility {

namespace {

bool addresses(const std::vector<std::string>& list, const std::string& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<AnnouncementIneligibility> reason(const AnnouncementItem& item, const AnnouncementAudience& audience, Date now) {
    using Kind = AnnouncementIneligibility::Kind;
    if (item.publishedAt > now) return AnnouncementIneligibility::of(Kind::notYetPublished);
    // Written as "not later than now" so that equality counts as expired: with expiry 100, an item
    // passes at 99 and fails at 100.
    if (item.expiresAt && !(*item.expiresAt > now)) return AnnouncementIneligibility::of(Kind::expired);
    if (item.minimumAppVersion) {
        const auto minimum = AppVersion::parse(*item.minimumAppVersion);
        if (minimum && audience.appVersion < *minimum) return AnnouncementIneligibility::appTooOld(*item.minimumAppVersion);
    }
    if (!addresses(item.editions, audience.edition)) return AnnouncementIneligibility::of(Kind::editionMismatch);
    if (!addresses(item.channels, audience.channel)) return AnnouncementIneligibility::of(Kind::channelMismatch);
    return std::nullopt;
}

std::vector<AnnouncementItem> eligible(const std::vector<AnnouncementItem>& items, const AnnouncementAudience& audience, Date now) {
    struct Entry {
        // Points into the caller's items, which outlive the entries; sorting moves pointers and
        // keys, and items are copied only once, in the final order.
        const AnnouncementItem* item;
        std::string storageKey;
    };
    std::vector<Entry> entries;
    for (const AnnouncementItem& item : items) {
        // The key is built once per item here instead of in each comparison of the sort.
        if (!reason(item, audience, now)) entries.push_back({&item, item.identity.storageKey()});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Newer wins before priority is looked at: an item published at 200 with low priority
        // precedes one published at 100 with high priority.
        if (a.item->publishedAt != b.item->publishedAt) return a.item->publishedAt > b.item->publishedAt;
        if (a.item->priority != b.item->priority) return a.item->priority > b.item->priority;
        return a.storageKey < b.storageKey;
    });
    std::vector<AnnouncementItem> ordered;
    ordered.reserve(entries.size());
    for (const Entry& entry : entries) ordered.push_back(*entry.item);
    return ordered;
}

}  // namespace korvel::AnnouncementEligibility
