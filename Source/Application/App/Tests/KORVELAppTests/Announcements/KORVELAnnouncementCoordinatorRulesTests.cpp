/*
 * Checks the coordinator's pure rules: which history rows are listed, what counts as unread or
 * pending, which status text is shown and which feeds are refused. The tests hand plain values to
 * the rule functions and compare the results, with no coordinator, storage or network involved.
 * Item dates are offsets from one fixed instant, so the results do not depend on when the tests
 * run. Only the status test touches process-wide state, the ICU defaults, and it restores them
 * when it ends.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Announcements/KORVELAnnouncementCoordinatorRules.h"
#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

namespace Rules = KORVELAnnouncementCoordinatorRules;

const Date now{800000000};

// The identity has revision 1, so the item `a` appears in the results as `a#1`. No edition,
// channel, version or expiry is set, and a test adds only the limit it is about.
AnnouncementItem itemAt(std::string id, Date published) {
    AnnouncementItem item;
    item.identity = {std::move(id), 1};
    item.publishedAt = published;
    item.title = "Hello";
    return item;
}

// The fields left empty make this a record that is neither read nor hidden, so it counts as
// unread.
AnnouncementRecord recordOf(const AnnouncementItem& item) { return {item.identity, item.publishedAt, now, {}, {}, {}, {}}; }

// The version is unwrapped without a check, so the literal must stay one that parses.
const AnnouncementAudience audience{*AppVersion::parse("2.0"), "standard", "live"};

TEST(KORVELAnnouncementCoordinatorRules, HistoryRowsListPublishedItemsForThisBuildNewestFirstThenByKey) {
    AnnouncementManifest manifest;
    // One second past `now` is already enough to keep an item out of the list.
    AnnouncementItem future = itemAt("future", now.addingSeconds(1));
    AnnouncementItem expired = itemAt("expired", now.addingSeconds(-100));
    expired.expiresAt = now.addingSeconds(-1);
    AnnouncementItem later = itemAt("b", now.addingSeconds(-10));
    AnnouncementItem sameDate = itemAt("a", now.addingSeconds(-10));
    AnnouncementItem otherEdition = itemAt("edition", now.addingSeconds(-5));
    otherEdition.editions = {"pro"};
    AnnouncementItem otherChannel = itemAt("channel", now.addingSeconds(-5));
    otherChannel.channels = {"beta"};
    AnnouncementItem tooNew = itemAt("version", now.addingSeconds(-5));
    tooNew.minimumAppVersion = "3.0";
    AnnouncementItem unparsable = itemAt("unparsable", now.addingSeconds(-50));
    // A minimum version that cannot be parsed does not remove the item from the history, unlike
    // 3.0 above, which is higher than the audience's 2.0.
    unparsable.minimumAppVersion = "three";
    // `b` stands before `a` here and both have the same date. Sorting by date alone could leave
    // them in this order, so the expected `a#1`, `b#1` depends on the comparison by key.
    manifest.items = {future, expired, later, otherEdition, sameDate, otherChannel, tooNew, unparsable};
    AnnouncementHistory history;
    history.records.emplace(later.id(), recordOf(later));

    const auto rows = Rules::historyRows(manifest, history, audience, now);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id());
    // Four of the eight items remain, at 10, 10, 50 and 100 seconds before `now`. The expired one
    // stays listed and carries its reason.
    EXPECT_EQ(ids, (std::vector<std::string>{"a#1", "b#1", "unparsable#1", "expired#1"}));
    EXPECT_EQ(rows[1].record, recordOf(later));
    EXPECT_FALSE(rows[0].record);
    EXPECT_FALSE(rows[0].ineligibility);
    EXPECT_EQ(rows[3].ineligibility, AnnouncementIneligibility::of(AnnouncementIneligibility::Kind::expired));
    // Rows come from the feed: without a manifest there are none, even though the history holds a
    // record.
    EXPECT_TRUE(Rules::historyRows(std::nullopt, history, audience, now).empty());
}

TEST(KORVELAnnouncementCoordinatorRules, UnreadAndPendingCountOnlyRecordedItemsNotYetHandled) {
    const AnnouncementItem read = itemAt("read", now), hidden = itemAt("hidden", now), fresh = itemAt("fresh", now),
                           unrecorded = itemAt("unrecorded", now), shown = itemAt("shown", now), offered = itemAt("offered", now);
    AnnouncementHistory history;
    for (const auto* item : {&read, &hidden, &fresh, &shown, &offered}) history.records.emplace(item->id(), recordOf(*item));
    history.setRead(read.identity, true, now);
    history.setSuppressed(hidden.identity, true, now);
    const std::vector<AnnouncementItem> eligible = {read, hidden, fresh, unrecorded, shown, offered};
    // The three are `fresh`, `shown` and `offered`. Having been shown or offered does not make an
    // item read, and `unrecorded` is left out because the history does not know it.
    EXPECT_EQ(Rules::unreadCount(eligible, history), 3);

    const auto pending = Rules::pendingItems(eligible, history, {shown.id()}, {offered.id()});
    // Being read does not keep an item from being pending. Hidden, unrecorded, already shown and
    // already offered items drop out, and the rest keep the order of `eligible`.
    EXPECT_EQ(pending, (std::vector<AnnouncementItem>{read, fresh}));
}

TEST(KORVELAnnouncementCoordinatorRules, StatusMessageTakesTheFirstRuleThatApplies) {
    // Dates read the same everywhere: en_US and UTC, put back afterwards.
    struct ScopedICUDefaults {
        // Both members are filled before the constructor body runs, so they hold the defaults from
        // before the change.
        icu::Locale locale = icu::Locale::getDefault();
        std::unique_ptr<icu::TimeZone> zone{icu::TimeZone::createDefault()};
        ScopedICUDefaults() {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale::getUS(), status);
            icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        }
        ~ScopedICUDefaults() {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(locale, status);
            // ICU takes ownership of the zone it adopts, so the pointer has to be released or the
            // zone would be deleted twice.
            icu::TimeZone::adoptDefault(zone.release());
        }
    } defaults;
    AnnouncementHistory never;
    AnnouncementHistory checked;
    checked.lastSuccessfulCheckAt = *Date::parseISO8601("2025-01-02T15:04:00Z");
    const std::string lastCheck = Rules::lastCheckDescription(checked);
    // Only the date and the digits of the time are compared, since the separators and the space
    // before the day period depend on the ICU data. In UTC and en_US, 15:04 reads as 3:04.
    EXPECT_TRUE(lastCheck.starts_with("Jan 2, 2025")) << lastCheck;
    EXPECT_NE(lastCheck.find("3:04"), std::string::npos) << lastCheck;
    EXPECT_EQ(Rules::lastCheckDescription(never), "Never");

    using Outcome = AnnouncementCheckOutcome;
    struct Case {
        const char* name;
        // Holds the address of a history, so `never` and `checked` must outlive the table.
        Rules::StatusInputs inputs;
        std::string expected;
    };
    // The cases follow the order of precedence, and the early ones also set inputs of later rules
    // to show which wins. "no network", for instance, carries a failed outcome that must not
    // appear. "nothing yet" and "checked earlier" differ only in their history.
    const std::vector<Case> cases = {
        {"load failed", {true, true, "op", true, std::nullopt, &checked}, "Saved announcements could not be opened. KORVEL continues to work normally."},
        {"checking wins over an operation", {false, true, "op", true, std::nullopt, &checked}, "Checking for announcements…"},
        {"operation", {false, false, "Media cleared.", false, std::nullopt, &checked}, "Media cleared."},
        {"no network", {false, false, std::nullopt, false, Outcome::failed("x"), &checked},
         "Announcement network checks are disabled in this test host."},
        {"consent", {false, false, std::nullopt, true, Outcome::skipped(std::string(Rules::consentMissing)), &checked},
         "Announcements become available after the first-run agreement."},
        {"automatic off", {false, false, std::nullopt, true, Outcome::skipped(std::string(Rules::automaticChecksDisabled)), &checked},
         "Automatic checks are off. You can check manually at any time."},
        {"failed", {false, false, std::nullopt, true, Outcome::failed(std::string(Rules::updateFailedMessage)), &checked},
         std::string(Rules::updateFailedMessage)},
        {"nothing yet", {false, false, std::nullopt, true, Outcome::skipped(std::string(Rules::checkedEarlier)), &never},
         "No announcements have been received yet."},
        {"checked earlier", {false, false, std::nullopt, true, Outcome::skipped(std::string(Rules::checkedEarlier)), &checked},
         "Last check: " + lastCheck},
        {"updated", {false, false, std::nullopt, true, Outcome::updated(5, 2), &checked}, "Last check: " + lastCheck},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::statusMessage(c.inputs), c.expected) << c.name;
}

TEST(KORVELAnnouncementCoordinatorRules, TheGuardRefusesOlderFeedsAndOtherBytesAtTheSameRevision) {
    AnnouncementPersistentState stored;
    stored.highestRevision = 5;
    stored.canonicalDigest = std::string(64, 'a');
    AnnouncementManifest manifest;
    // Works on the captured `stored` and `manifest`: changes to `stored` between calls count, and
    // the revision set by the last call remains in the manifest.
    const auto guardError = [&](std::int64_t revision, const std::string& digest) {
        manifest.feedRevision = revision;
        const auto error = test::thrownError<AnnouncementClientError>([&] { Rules::guardFeed(stored, manifest, digest); });
        return error ? std::optional<AnnouncementClientError::Kind>(error->kind()) : std::nullopt;
    };
    // The lower revision decides on its own; the digest equals the stored one and does not help.
    EXPECT_EQ(guardError(4, std::string(64, 'a')), AnnouncementClientError::Kind::rollback);
    EXPECT_EQ(guardError(5, std::string(64, 'b')), AnnouncementClientError::Kind::equivocation);
    EXPECT_EQ(guardError(5, std::string(64, 'a')), std::nullopt);
    EXPECT_EQ(guardError(6, std::string(64, 'b')), std::nullopt);
    stored.canonicalDigest.reset();
    // With no digest stored, the same revision cannot be shown to have the same content and is
    // refused.
    EXPECT_EQ(guardError(5, std::string(64, 'a')), AnnouncementClientError::Kind::equivocation);
    EXPECT_EQ(guardError(1, "x"), AnnouncementClientError::Kind::rollback);
    // The manifest still has revision 1 from the call before. A state that has not seen a feed
    // accepts it.
    EXPECT_EQ(test::thrownError<AnnouncementClientError>([&] { Rules::guardFeed(AnnouncementPersistentState{}, manifest, "x"); }), std::nullopt);
}

}  // namespace
}  // namespace korvel
