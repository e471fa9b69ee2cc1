/*
 * Drives the coordinator's feed checks with the clock, the feed's answers and the executor all
 * under the test's control. Two times are in play: executor.advance moves timers such as the
 * start-up delay, while f.clock is what the coordinator reads as the present for throttling. The
 * scripted feed throws when it has no answer left, so a check without a queued answer is expected
 * to fail, and its request list shows whether the feed was asked at all.
 */
#include <gtest/gtest.h>

#include "Announcements/AnnouncementCoordinatorFixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::Coordinator;
using test::CoordinatorFixture;
using test::feedItem;
using test::Outcome;
using test::updateFailed;


TEST(KORVELAnnouncementCoordinatorChecks, TheStartUpOffersWhatIsPendingAtOnceAndFetchesFiveSecondsLater) {
    CoordinatorFixture f;
    f.make();
    f.feed->answers.push_back(f.signedFeed(1, {feedItem("a")}));
    EXPECT_EQ(f.checkNow(), Outcome::updated(1, 1));

    // The next run: "a" is pending from the last one.
    f.feed->requests.clear();
    // A new coordinator over the same folder and defaults, so it loads what the first one saved.
    f.make();
    f.onMain([&] { f.coordinator->scheduleStartupCheck(); });
    // Offered before the executor's time moves at all. The key is the item's id and revision, so
    // "a" at revision 1 is "a#1".
    EXPECT_EQ(f.presented, (std::vector<std::vector<std::string>>{{"a#1"}}));
    f.feed->answers.push_back(f.signedFeed(2, {feedItem("a"), feedItem("b")}));
    // 4,900 ms and then 100 ms make up the five seconds; the split shows that nothing is fetched
    // early.
    f.executor.advance(4900ms);
    EXPECT_TRUE(f.feed->requests.empty());
    f.executor.advance(100ms);
    ASSERT_EQ(f.feed->requests.size(), 1u);
    // Fetched and offered again: only the new item.
    EXPECT_EQ(f.presented, (std::vector<std::vector<std::string>>{{"a#1"}, {"b#1"}}));
    // Feed revision 2 with one new item, since "a" was already known.
    f.onMain([&] { EXPECT_EQ(f.coordinator->lastOutcome(), Outcome::updated(2, 1)); });
}

TEST(KORVELAnnouncementCoordinatorChecks, ChecksSwitchedOnBeforeAnyFetchScheduleOneAndAfterAFetchNone) {
    CoordinatorFixture f;
    f.defaults->setBoolean(Coordinator::automaticChecksKey, false);
    f.make();
    f.onMain([&] { f.coordinator->scheduleStartupCheck(); });
    f.executor.advance(10s);
    EXPECT_TRUE(f.feed->requests.empty());
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(true); });
    f.executor.advance(5s);
    EXPECT_EQ(f.feed->requests.size(), 1u);

    // Switched off during the wait, the check never runs.
    CoordinatorFixture g;
    g.make();
    g.onMain([&] { g.coordinator->scheduleStartupCheck(); });
    // Two of the five seconds have passed, so the check is scheduled but has not run when the
    // switch goes off.
    g.executor.advance(2s);
    g.onMain([&] { g.coordinator->automaticChecksEnabled.set(false); });
    g.executor.advance(10s);
    EXPECT_TRUE(g.feed->requests.empty());
}

TEST(KORVELAnnouncementCoordinatorChecks, ManualChecksAreThrottledFromTheLastAcceptedRequest) {
    CoordinatorFixture f;
    f.make();
    f.consent = false;
    EXPECT_EQ(f.checkNow(), Outcome::skipped("legal consent not recorded"));
    f.consent = true;
    // Let through at the same clock time as the refusal above, so a check skipped for lack of
    // consent does not start the throttle. It fails because no answer is queued, yet it counts as
    // an accepted request.
    EXPECT_EQ(f.checkNow(), Outcome::failed(updateFailed));
    f.clock = f.clock.addingSeconds(29);
    EXPECT_EQ(f.checkNow(), Outcome::skipped("please wait a moment before checking again"));
    // An hour before the accepted request the elapsed time is negative, which must still count as
    // too soon.
    f.clock = test::testNow.addingSeconds(-3600);  // set back
    EXPECT_EQ(f.checkNow(), Outcome::skipped("please wait a moment before checking again"));
    EXPECT_EQ(f.feed->requests.size(), 1u);
    // Thirty seconds are counted from the accepted request at testNow; the skipped checks in
    // between did not move that start.
    f.clock = test::testNow.addingSeconds(30);
    EXPECT_EQ(f.checkNow(), Outcome::failed(updateFailed));
    EXPECT_EQ(f.feed->requests.size(), 2u);
}

TEST(KORVELAnnouncementCoordinatorChecks, ACheckDuringACheckIsRefusedAndACancelledCallerRecordsNothing) {
    CoordinatorFixture f;
    f.make();
    // Keeps the fetch suspended after its request is noted, so the first check stays running while
    // the others are tried.
    f.feed->hold.emplace();
    std::stop_source caller;
    auto first = f.begin(f.coordinator->checkNow(), caller.get_token());
    ASSERT_EQ(f.feed->requests.size(), 1u);
    f.onMain([&] { EXPECT_EQ(f.coordinator->statusMessage(), "Checking for announcements…"); });
    // Moves past the throttle, so that the refusal below comes from the running check and not from
    // the waiting time.
    f.clock = f.clock.addingSeconds(60);
    EXPECT_EQ(f.checkNow(), Outcome::skipped("a check is already running"));
    EXPECT_EQ(f.await(f.coordinator->performStartupCheck()), Outcome::skipped("checked earlier this launch"));
    // A marker: a cancelled check that recorded its outcome would overwrite it.
    f.onMain([&] { f.coordinator->lastOutcome.set(Outcome::notModified()); });

    caller.request_stop();
    f.executor.runUntilIdle();
    ASSERT_TRUE(first.isDecided());
    EXPECT_EQ(first.wait(), Outcome::skipped("cancelled"));
    f.onMain([&] {
        EXPECT_EQ(f.coordinator->lastOutcome(), Outcome::notModified());
        EXPECT_FALSE(f.coordinator->isChecking());
    });
    f.feed->hold->succeed(true);
    f.executor.runUntilIdle();
    EXPECT_FALSE(f.fileBytes());
}

TEST(KORVELAnnouncementCoordinatorChecks, EntityTagsAreSentOnlyWithAHeldFeedAndFollowTheAnswers) {
    CoordinatorFixture f;
    f.make();
    // Unchanged without a feed held is an invalid answer.
    f.feed->answers.push_back(AnnouncementFetchResult::notModified("\"v0\""));
    EXPECT_EQ(f.checkNow(), Outcome::failed(updateFailed));
    EXPECT_FALSE(f.fileBytes());

    // Moves the clock by the 30 seconds the throttle asks for, runs one check and returns the
    // entity tag held afterwards.
    const auto step = [&](AnnouncementFetchResult answer, Outcome expected) {
        f.clock = f.clock.addingSeconds(30);
        f.feed->answers.push_back(std::move(answer));
        EXPECT_EQ(f.checkNow(), expected);
        return f.onMain([&] { return f.coordinator->history().lastETag; });
    };
    EXPECT_EQ(step(f.signedFeed(1, {feedItem("a")}, "\"v1\""), Outcome::updated(1, 1)), "\"v1\"");
    // An unchanged answer without a tag keeps the held one, and one with a tag replaces it. A full
    // feed without a tag clears it, as the last step shows.
    EXPECT_EQ(step(AnnouncementFetchResult::notModified(std::nullopt), Outcome::notModified()), "\"v1\"");
    EXPECT_EQ(step(AnnouncementFetchResult::notModified("\"v2\""), Outcome::notModified()), "\"v2\"");
    EXPECT_EQ(step(f.signedFeed(2, {feedItem("a")}), Outcome::updated(2, 0)), std::nullopt);
    // Each request carries the tag held before its own answer: the fifth sends "v2", which the
    // fourth answer brought. The first two send none, as no feed was held yet.
    EXPECT_EQ(f.feed->requests,
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "\"v1\"", "\"v1\"", "\"v2\""}));
    EXPECT_EQ(announcementStateFromFileBytes(*f.fileBytes()).history.lastETag, std::nullopt);
}

TEST(KORVELAnnouncementCoordinatorChecks, AFeedThatFailsItsSaveIsNotPublished) {
    CoordinatorFixture f;
    f.make();
    *f.failWrites = true;
    f.feed->answers.push_back(f.signedFeed(1, {feedItem("a")}));
    // The write hook throws once the temporary file exists, before the rename, so a correctly
    // signed feed still ends as a failed update.
    EXPECT_EQ(f.checkNow(), Outcome::failed(updateFailed));
    f.onMain([&] {
        // Memory must not run ahead of the disk: the manifest and the history stay empty when the
        // save fails.
        EXPECT_FALSE(f.coordinator->manifest());
        EXPECT_TRUE(f.coordinator->history().records.empty());
        EXPECT_EQ(f.coordinator->persistenceMessage(), AnnouncementClientError::persistence().description());
    });
}

}  // namespace
}  // namespace korvel
