#include <gtest/gtest.h>

#include "KORVELAnnouncements/AnnouncementEligibility.h"
#include "KORVELCore/Foundation/DateStrictISO8601.h"

namespace korvel {

namespace {

const Date now = *parseStrictISO8601("2025-06-01T12:00:00Z");
const AnnouncementAudience audience{*AppVersion::parse("1.9.9"), "b", "live"};

AnnouncementItem item(std::string id, std::int64_t revision = 1, Date publishedAt = now,
                      AnnouncementPriority priority = AnnouncementPriority::normal) {
    AnnouncementItem item;
    item.identity = {std::move(id), revision};
    item.publishedAt = publishedAt;
    item.priority = priority;
    item.title = "t";
    return item;
}

}  // namespace

TEST(AnnouncementEligibility, TheFirstFailingTestGivesTheReason) {
    using Kind = AnnouncementIneligibility::Kind;
    struct Case {
        const char* name;
        std::function<void(AnnouncementItem&)> change;
        AnnouncementAudience audience;
        std::optional<AnnouncementIneligibility> reason;
    };
    const auto minimum = [](const char* version) { return [version](AnnouncementItem& i) { i.minimumAppVersion = version; }; };
    const auto at = [](const char* version) { return AnnouncementAudience{*AppVersion::parse(version), "b", "live"}; };
    const std::vector<Case> cases{
        {"published at now", [](AnnouncementItem&) {}, audience, std::nullopt},
        {"published later", [](AnnouncementItem& i) { i.publishedAt = now.addingSeconds(1); }, audience, AnnouncementIneligibility::of(Kind::notYetPublished)},
        {"expiring at now", [](AnnouncementItem& i) { i.publishedAt = now.addingSeconds(-10); i.expiresAt = now; }, audience,
         AnnouncementIneligibility::of(Kind::expired)},
        {"expiring later", [](AnnouncementItem& i) { i.expiresAt = now.addingSeconds(1); }, audience, std::nullopt},
        {"unpublished and expired", [](AnnouncementItem& i) { i.publishedAt = now.addingSeconds(5); i.expiresAt = now.addingSeconds(-5); },
         audience, AnnouncementIneligibility::of(Kind::notYetPublished)},
        {"1.9.9 against 1.10", minimum("1.10"), audience, AnnouncementIneligibility::appTooOld("1.10")},
        {"minimum kept as written", minimum("01.10"), audience, AnnouncementIneligibility::appTooOld("01.10")},
        {"2.0 meets 2", minimum("2"), at("2.0"), std::nullopt},
        {"2.0 meets 2.0.0", minimum("2.0.0"), at("2.0"), std::nullopt},
        {"unparsable minimum", minimum("latest"), audience, std::nullopt},
        {"edition before channel", [](AnnouncementItem& i) { i.editions = {"a", "b"}; i.channels = {"beta"}; },
         AnnouncementAudience{audience.appVersion, "c", "live"}, AnnouncementIneligibility::of(Kind::editionMismatch)},
        {"channel", [](AnnouncementItem& i) { i.editions = {"a", "b"}; i.channels = {"beta"}; }, audience,
         AnnouncementIneligibility::of(Kind::channelMismatch)},
        {"edition case counts", [](AnnouncementItem& i) { i.editions = {"B"}; }, audience, AnnouncementIneligibility::of(Kind::editionMismatch)},
        {"addressed", [](AnnouncementItem& i) { i.editions = {"b"}; i.channels = {"beta", "live"}; }, audience, std::nullopt},
    };
    for (const Case& c : cases) {
        AnnouncementItem subject = item("x");
        c.change(subject);
        EXPECT_EQ(AnnouncementEligibility::reason(subject, c.audience, now), c.reason) << c.name;
    }
}

TEST(AnnouncementIneligibility, Descriptions) {
    using Kind = AnnouncementIneligibility::Kind;
    EXPECT_EQ(AnnouncementIneligibility::appTooOld("1.10").description(), "requires app version 1.10");
    EXPECT_EQ(AnnouncementIneligibility::of(Kind::notYetPublished).description(), "not yet published");
    EXPECT_EQ(AnnouncementIneligibility::of(Kind::expired).description(), "expired");
    EXPECT_EQ(AnnouncementIneligibility::of(Kind::editionMismatch).description(), "not for this edition");
    EXPECT_EQ(AnnouncementIneligibility::of(Kind::channelMismatch).description(), "not for this channel");
    EXPECT_NE(AnnouncementIneligibility::appTooOld("1.10"), AnnouncementIneligibility::appTooOld("1.11"));
}

TEST(AnnouncementEligibility, KeepsEligibleItemsNewestFirstThenHighPriorityThenByStorageKey) {
    EXPECT_TRUE(AnnouncementEligibility::eligible({}, audience, now).empty());
    const Date earlier = now.addingSeconds(-60);
    AnnouncementItem expired = item("gone", 1, earlier);
    expired.expiresAt = now;
    const std::vector<AnnouncementItem> items{
        item("x", 9, earlier),
        item("b", 1, earlier, AnnouncementPriority::low),
        expired,
        item("x", 10, earlier),
        item("z", 1, earlier, AnnouncementPriority::high),
        item("a", 1, earlier),
        item("new", 1, now, AnnouncementPriority::low),
        item("later", 1, now.addingSeconds(1), AnnouncementPriority::high),
    };
    std::vector<std::string> keys;
    for (const AnnouncementItem& i : AnnouncementEligibility::eligible(items, audience, now)) keys.push_back(i.id());
    EXPECT_EQ(keys, (std::vector<std::string>{"new#1", "z#1", "a#1", "x#10", "x#9", "b#1"}));
}

}  // namespace korvel
