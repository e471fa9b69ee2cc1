/*
 * Checks how a history row identifies and compares itself, and which rows the three history
 * filters keep. Rows come from one helper that joins a fixed item to an optional record, so cases
 * differ in read date, hidden date and whether a record exists. The filter tests cover both the
 * text form of a filter and its decision about a row.
 */
#include <gtest/gtest.h>

#include "KORVELAnnouncements/AnnouncementHistoryFilter.h"
#include "KORVELAnnouncements/AnnouncementHistoryRow.h"

namespace korvel {
namespace {

const Date t1 = Date::fromUnixTime(1735689600);
const Date t2 = Date::fromUnixTime(1735693200);

// With recorded set to false both dates are ignored, since they live in the record. The last
// member, the ineligibility, starts out absent.
AnnouncementHistoryRow row(std::optional<Date> readAt, std::optional<Date> suppressedAt, bool recorded = true) {
    AnnouncementItem item;
    item.identity = {"a.b", 3};
    item.publishedAt = t1;
    item.title = "Hello";
    std::optional<AnnouncementRecord> record;
    if (recorded) record = AnnouncementRecord{item.identity, t1, t1, {}, {}, readAt, suppressedAt};
    return {item, record, std::nullopt};
}

TEST(AnnouncementHistoryRow, IdentifiedByStorageKeyAndComparedFieldByField) {
    EXPECT_EQ(row({}, {}).id(), "a.b#3");
    EXPECT_EQ(row(t1, {}), row(t1, {}));
    EXPECT_NE(row(t1, {}), row(t2, {}));
    // A record without dates is not equal to a missing record, even though the filters below treat
    // both as unread.
    EXPECT_NE(row({}, {}), row({}, {}, false));
    AnnouncementHistoryRow tooOld = row({}, {});
    tooOld.ineligibility = AnnouncementIneligibility::appTooOld("2.0");
    EXPECT_NE(tooOld, row({}, {}));
}

TEST(AnnouncementHistoryFilter, RawValuesAreExact) {
    EXPECT_EQ(announcementHistoryFilter("All"), AnnouncementHistoryFilter::all);
    EXPECT_EQ(announcementHistoryFilter("Unread"), AnnouncementHistoryFilter::unread);
    EXPECT_EQ(announcementHistoryFilter("Hidden"), AnnouncementHistoryFilter::hidden);
    // Matching respects case and trims nothing, so "Unread " with its trailing space gives no
    // filter.
    for (const char* text : {"unread", "all", "HIDDEN", "", "Unread "}) EXPECT_FALSE(announcementHistoryFilter(text)) << text;
    EXPECT_EQ(rawValue(AnnouncementHistoryFilter::hidden), "Hidden");
    EXPECT_EQ(allAnnouncementHistoryFilters[0], AnnouncementHistoryFilter::all);
    EXPECT_EQ(allAnnouncementHistoryFilters[1], AnnouncementHistoryFilter::unread);
    EXPECT_EQ(allAnnouncementHistoryFilters[2], AnnouncementHistoryFilter::hidden);
}

// Hiding wins over being unread: a row with no read date but a hidden date is kept by hidden and
// dropped by unread.
TEST(AnnouncementHistoryFilter, KeepsRowsByReadAndHiddenState) {
    struct Case { const char* name; AnnouncementHistoryRow row; bool all, unread, hidden; };
    const Case cases[] = {
        {"no record", row({}, {}, false), true, true, false},
        {"unread", row({}, {}), true, true, false},
        {"read", row(t1, {}), true, false, false},
        {"unread and hidden", row({}, t1), true, false, true},
        {"read and hidden", row(t1, t2), true, false, true},
    };
    for (const auto& [name, subject, all, unread, hidden] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(keeps(AnnouncementHistoryFilter::all, subject), all);
        EXPECT_EQ(keeps(AnnouncementHistoryFilter::unread, subject), unread);
        EXPECT_EQ(keeps(AnnouncementHistoryFilter::hidden, subject), hidden);
    }
}

}  // namespace
}  // namespace korvel
