/*
 * Runs a whole coordinator against a scripted feed, a settable clock, stored defaults and real
 * state files, and checks preferences, status texts, loading, saving, offering and pruning. A test
 * sets up defaults or files first, because a coordinator takes them up when it is made or loaded,
 * then acts on it through `onMain` and compares its memory with the file. `LoadedFixture` starts
 * from one finished check with a read and an unread item. Write failures, consent and blocking are
 * switches on the fixture, flipped in the middle of a test.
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

const std::string saveFailed = "Announcement preferences could not be saved. Please check available storage and permissions.";

TEST(KORVELAnnouncementCoordinator, TheAutomaticChecksPreferenceAndWhenNetworkChecksAreOff) {
    struct Case {
        const char* name;
        std::string bundleIdentifier;
        // Raw JSON as stored, not a boolean, so that values of the wrong type can be tried too.
        std::optional<std::string> storedJSON;
        bool givenTransport;
        bool unconfiguredEndpoint;
        bool automaticChecks;
        bool networkChecks;
    };
    // Only a JSON boolean counts as a stored preference: the text `"no"` and the number 0 both
    // leave the default, on. An identifier is taken for a test host only when both its beginning
    // and its ending fit, and a transport given explicitly turns the checks back on. Where checks
    // are unavailable, the preference reads as off even if true is stored.
    const std::vector<Case> cases{
        {"nothing stored", "app.korvel.Tessary", std::nullopt, true, false, true, true},
        {"stored false", "app.korvel.Tessary", "false", true, false, false, true},
        {"stored true", "app.korvel.Tessary", "true", true, false, true, true},
        {"text", "app.korvel.Tessary", "\"no\"", true, false, true, true},
        {"a number", "app.korvel.Tessary", "0", true, false, true, true},
        {"test host", "app.korvel.Tessary.viewstesthost", "true", false, false, false, false},
        {"test host with a transport", "app.korvel.Tessary.viewstesthost", std::nullopt, true, false, true, true},
        {"prefix only", "app.korvel.Tessary.views", std::nullopt, false, false, true, true},
        {"suffix only", "app.korvel.Other.testhost", std::nullopt, false, false, true, true},
        {"unconfigured endpoint", "app.korvel.Tessary", "true", false, true, false, false},
    };
    for (const Case& c : cases) {
        // This row needs a build whose active endpoint is not configured; in any other build it
        // would expect the wrong values.
        if (c.unconfiguredEndpoint && AnnouncementFeedEndpoint::isConfigured()) continue;
        CoordinatorFixture f;
        if (c.storedJSON) f.defaults->setRawValue(Coordinator::automaticChecksKey, c.storedJSON);
        auto configuration = f.configuration();
        configuration.bundleIdentifier = c.bundleIdentifier;
        if (!c.givenTransport) configuration.transport = nullptr;
        if (c.unconfiguredEndpoint) configuration.endpoint = AnnouncementFeedEndpoint::active();
        f.make(configuration);
        f.onMain([&] {
            EXPECT_EQ(f.coordinator->automaticChecksEnabled(), c.automaticChecks) << c.name;
            EXPECT_EQ(f.coordinator->networkChecksAvailable(), c.networkChecks) << c.name;
        });
        // A check is run only in the rows where it has to be skipped, so the rows without the
        // fixture's transport ask for no fetch here.
        if (!c.networkChecks) {
            EXPECT_EQ(f.statusMessage(), "Announcement network checks are disabled in this test host.") << c.name;
            // The outcome has the same reason for a test host and for an unconfigured endpoint.
            EXPECT_EQ(f.checkNow(), Outcome::skipped("Tessary announcement feed is not configured")) << c.name;
        }
    }
}

TEST(KORVELAnnouncementCoordinator, AssigningThePreferenceWritesItEveryTimeAndSchedulesWhileNothingWasFetched) {
    CoordinatorFixture f;
    f.make();
    int heard = 0;
    auto subscription = f.onMain([&] {
        return f.coordinator->registrar.observe("automaticChecksEnabled", [&](std::string_view, ObservationPhase phase) {
            // Observers are also told of other phases, so counting just this one gives one per
            // change.
            if (phase == ObservationPhase::didChange) ++heard;
        });
    });
    // Making a coordinator does not write the default value, so a missing key still means that
    // nobody has chosen.
    EXPECT_FALSE(f.defaults->rawValue(Coordinator::automaticChecksKey));
    // The current value: written, a start-up check scheduled, nobody notified.
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(true); });
    EXPECT_EQ(f.defaults->boolean(Coordinator::automaticChecksKey), true);
    EXPECT_EQ(heard, 0);
    f.executor.advance(5s);
    // The one request comes from the start-up check that the assignment scheduled. No answer was
    // queued for it, yet it counts as a fetch for the steps below.
    EXPECT_EQ(f.feed->requests.size(), 1u);

    // Off is kept for the next coordinator; on again after a fetch schedules nothing.
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(false); });
    EXPECT_EQ(heard, 1);
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(true); });
    f.executor.advance(10s);
    // Still the first request, after twice the time the start-up check needed.
    EXPECT_EQ(f.feed->requests.size(), 1u);
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(false); });
    // Ended while the observed coordinator still exists, because the next line replaces it.
    subscription.reset();
    f.make();
    // The new coordinator shares nothing with the old one but the fixture's stores, so the value
    // comes from the saved defaults.
    f.onMain([&] { EXPECT_FALSE(f.coordinator->automaticChecksEnabled()); });
}

TEST(KORVELAnnouncementCoordinator, StatusMessagesFollowTheCoordinatorsState) {
    CoordinatorFixture f;
    f.make();
    EXPECT_EQ(f.statusMessage(), "No announcements have been received yet.");
    f.consent = false;
    EXPECT_EQ(f.checkNow(), Outcome::skipped("legal consent not recorded"));
    EXPECT_EQ(f.statusMessage(), "Announcements become available after the first-run agreement.");
    f.consent = true;
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(false); });
    EXPECT_EQ(f.await(f.coordinator->performStartupCheck()), Outcome::skipped("automatic checks disabled"));
    EXPECT_EQ(f.statusMessage(), "Automatic checks are off. You can check manually at any time.");
    // A check by hand ignores the preference. It gets as far as the feed, which has no answer
    // queued, and therefore fails.
    EXPECT_EQ(f.checkNow(), Outcome::failed(updateFailed));
    EXPECT_EQ(f.statusMessage(), updateFailed);

    f.feed->answers.push_back(f.signedFeed(1, {feedItem("a")}));
    f.clock = f.clock.addingSeconds(60);
    // An update names the feed's revision and its number of items, here 1 and 1.
    EXPECT_EQ(f.checkNow(), Outcome::updated(1, 1));
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(true); });
    // The preference is on again, so the start-up check is now skipped for the earlier fetch and
    // not for the setting.
    EXPECT_EQ(f.await(f.coordinator->performStartupCheck()), Outcome::skipped("checked earlier this launch"));
    const std::string description = f.onMain([&] { return f.coordinator->lastCheckDescription(); });
    EXPECT_NE(description, "Never");
    // A skip for an earlier check has no text of its own; the status falls back to the time of the
    // last success.
    EXPECT_EQ(f.statusMessage(), "Last check: " + description);
}

TEST(KORVELAnnouncementCoordinator, ACorruptStateFileFailsTheLoadAndEveryCheckWithoutAFetch) {
    CoordinatorFixture f;
    std::filesystem::create_directories(f.directory());
    // Written before the coordinator is made, so its first load meets the broken file.
    test::writeFile(f.stateFile(), "{not json");
    f.make();
    EXPECT_FALSE(f.load());
    f.onMain([&] {
        EXPECT_TRUE(f.coordinator->historyLoadFailed());
        EXPECT_EQ(f.coordinator->persistenceMessage(), AnnouncementClientError::invalidCache().description());
    });
    EXPECT_EQ(f.statusMessage(), "Saved announcements could not be opened. KORVEL continues to work normally.");
    EXPECT_EQ(f.checkNow(), Outcome::failed("Saved announcements could not be opened."));
    // The check fails at the load, before the feed is asked. Without a readable state there would
    // be no stored revision to compare a new feed with.
    EXPECT_TRUE(f.feed->requests.empty());
    // The unreadable file is left as it was, neither replaced nor repaired.
    EXPECT_EQ(test::readFile(f.stateFile()), "{not json");
}

// A coordinator whose last run stored a feed of "old" (read) and "new" (unread), with the check
// that stored it done.
struct LoadedFixture : CoordinatorFixture {
    const AnnouncementIdentity oldItem{"old", 1};
    const AnnouncementIdentity newItem{"new", 1};
    LoadedFixture() {
        make();
        // The second argument is the item's age in seconds, so "new" is the more recent of the
        // two.
        feed->answers.push_back(signedFeed(1, {feedItem("old", 120), feedItem("new", 60)}, "\"v1\""));
        // `EXPECT_EQ` because the fatal `ASSERT` macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(checkNow(), Outcome::updated(1, 2));
        onMain([&] { coordinator->setRead(oldItem, true); });
    }
    const AnnouncementRecord* record(const AnnouncementIdentity& identity) {
        return onMain([&] { return coordinator->history().record(identity); });
    }
    // Reads the file and not the coordinator's memory. A state file must exist, since the bytes
    // are unwrapped without a check.
    AnnouncementHistory savedHistory() const { return announcementStateFromFileBytes(*fileBytes()).history; }
};

TEST(KORVELAnnouncementCoordinator, ChangesSaveInRequestOrderEachFromThePreviousResult) {
    LoadedFixture f;
    const int savesBefore = *f.savedWrites;
    f.onMain([&] {
        // Both changes are requested in the same turn, so the second is queued before the first is
        // saved. Had both started from the same history, the second save would lose the read mark
        // of "new".
        f.coordinator->setRead(f.newItem, true);
        f.coordinator->setSuppressed(f.oldItem, true);
    });
    const AnnouncementHistory saved = f.savedHistory();
    EXPECT_TRUE(saved.record(f.newItem)->isRead());
    // Set by the fixture before this test began; hiding the item must not drop it.
    EXPECT_TRUE(saved.record(f.oldItem)->isRead());
    EXPECT_TRUE(saved.record(f.oldItem)->isSuppressed());
    // The two changes are saved one by one and not merged into a single write.
    EXPECT_EQ(*f.savedWrites, savesBefore + 2);
    f.onMain([&] { EXPECT_EQ(f.coordinator->history(), saved); });
    EXPECT_EQ(f.onMain([&] { return f.coordinator->unreadCount(); }), 0);
}

TEST(KORVELAnnouncementCoordinator, AFailedSaveKeepsTheStateAndTheNextSuccessClearsTheMessage) {
    LoadedFixture f;
    const std::string before = *f.fileBytes();
    const AnnouncementHistory history = f.onMain([&] { return f.coordinator->history(); });
    *f.failWrites = true;
    f.onMain([&] {
        f.coordinator->markShown(f.newItem);
        // The second change fails as well, so the message and the history are checked after two
        // failed saves in a row.
        f.coordinator->setRead(f.newItem, true);
    });
    f.onMain([&] {
        EXPECT_EQ(f.coordinator->persistenceMessage(), saveFailed);
        // Memory follows the disk: a change that could not be saved does not appear in the history
        // either.
        EXPECT_EQ(f.coordinator->history(), history);
        // Shown in this run, though its save failed: never offered again.
        ASSERT_EQ(f.coordinator->pendingItems().size(), 1u);
        EXPECT_EQ(f.coordinator->pendingItems()[0].identity, f.oldItem);
        f.coordinator->offerPendingItems();
    });
    // The item marked as shown is missing from the offer, although the history has no trace of the
    // mark.
    EXPECT_EQ(f.presented, (std::vector<std::vector<std::string>>{{"old#1"}}));
    EXPECT_EQ(*f.fileBytes(), before);
    *f.failWrites = false;
    f.onMain([&] { f.coordinator->setRead(f.newItem, true); });
    f.onMain([&] {
        EXPECT_EQ(f.coordinator->persistenceMessage(), std::nullopt);
        // The next good save holds only its own change. The failed mark is not made up for, so the
        // stored record has no first showing.
        EXPECT_FALSE(f.coordinator->history().record(f.newItem)->firstShownAt);
    });
}

TEST(KORVELAnnouncementCoordinator, AChangeBeforeTheLoadEndsWritesNothing) {
    CoordinatorFixture f;
    f.make();
    f.onMain([&] {
        // The coordinator is passed as a parameter and not captured. The closure is a temporary
        // that is gone before the coroutine ends, while its parameters live in the coroutine
        // itself.
        detach(f.executor, [](Coordinator& coordinator) -> Task<void> {
            Task<bool> loading = coordinator.ensureLoaded();
            (void)co_await std::move(loading);
        }(*f.coordinator));
        // Requested in the same turn as the load, so there is no loaded history yet for the change
        // to build on.
        f.coordinator->setRead({"a", 1}, true);
    });
    EXPECT_TRUE(f.load());
    // The change was dropped and not held until after the load; otherwise a state file would exist
    // by now.
    EXPECT_FALSE(f.fileBytes());
    EXPECT_EQ(*f.savedWrites, 0);
}

TEST(KORVELAnnouncementCoordinator, PendingItemsAreOfferedOnceAndOnlyWhenNothingHoldsThemBack) {
    LoadedFixture f;
    f.blocked = true;
    f.onMain([&] { f.coordinator->offerPendingItems(); });
    EXPECT_TRUE(f.presented.empty());
    // A blocked offer must not mark the items as offered, or they would be lost for the rest of
    // the launch.
    EXPECT_TRUE(f.coordinator->offeredThisLaunch().empty());
    f.onMain([&] { f.coordinator->automaticChecksEnabled.set(false); });
    f.blocked = false;
    f.onMain([&] { f.coordinator->offerPendingItems(); });
    // With automatic checks off nothing is offered, even though nothing blocks it any more.
    EXPECT_TRUE(f.presented.empty());
    f.onMain([&] {
        f.coordinator->automaticChecksEnabled.set(true);
        f.coordinator->offerPendingItems();
        // The second call adds nothing, because the first one entered both items as offered.
        f.coordinator->offerPendingItems();
    });
    // The read item is pending too: the history offers what is not hidden, newest first.
    EXPECT_EQ(f.presented, (std::vector<std::vector<std::string>>{{"new#1", "old#1"}}));
}

TEST(KORVELAnnouncementCoordinator, TheHistoryListsWhatWasPublishedForThisBuildAndTheMenuCountsUnreadRecords) {
    CoordinatorFixture f;
    f.make();
    // A negative age puts the date one second ahead of the clock.
    JSON future = feedItem("future", -1);
    JSON expired = feedItem("expired", 600);
    expired["expiresAt"] = f.clock.addingSeconds(-1).iso8601();
    f.feed->answers.push_back(f.signedFeed(1, {feedItem("b", 30), future, expired, feedItem("a", 30)}));
    // The outcome counts all four items of the feed, including the two that are not due or no
    // longer valid.
    EXPECT_EQ(f.checkNow(), Outcome::updated(1, 4));
    f.onMain([&] {
        std::vector<std::string> rows;
        for (const auto& row : f.coordinator->historyRows()) rows.push_back(row.id() + (row.ineligibility ? " " + row.ineligibility->description() : ""));
        EXPECT_EQ(rows, (std::vector<std::string>{"a#1", "b#1", "expired#1 expired"}));
        // Only "a" and "b" count: the expired item is listed above but is not unread, and the
        // future one is in neither.
        EXPECT_EQ(f.coordinator->unreadCount(), 2);
        f.coordinator->setSuppressed({"a", 1}, true);
    });
    EXPECT_EQ(f.onMain([&] { return f.coordinator->unreadCount(); }), 1);
}

TEST(KORVELAnnouncementCoordinator, AFeedUpdatePrunesTheHistoryToTwoThousandKeepingTheFeedsItems) {
    // With the ten items of the feed these make 2005 and 2000 records: one case has to lose five,
    // the other sits exactly at the limit and must lose none.
    for (const std::size_t older : {std::size_t{1995}, std::size_t{1990}}) {
        CoordinatorFixture f;
        AnnouncementPersistentState state;
        for (std::size_t i = 0; i < older; ++i) {
            const AnnouncementIdentity identity{"old-" + std::to_string(i), 1};
            // Received one second apart, "old-0" first.
            state.history.records.emplace(identity.storageKey(),
                                          AnnouncementRecord{identity, test::testNow.addingSeconds(-1e6), test::testNow.addingSeconds(-1e5 + double(i)), {}, {}, {}, {}});
        }
        // Stored before the coordinator is made, so the old records arrive through its normal
        // load.
        f.store(state);
        f.make();
        JSON items = JSON::array();
        for (int i = 0; i < 10; ++i) items.push_back(feedItem("current-" + std::to_string(i)));
        f.feed->answers.push_back(f.signedFeed(1, items));
        EXPECT_EQ(f.checkNow(), Outcome::updated(1, 10));
        f.onMain([&] {
            const AnnouncementHistory& history = f.coordinator->history();
            EXPECT_EQ(history.records.size(), 2000u) << older;
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(history.record({"current-" + std::to_string(i), 1})) << i;
            // 1995 + 10 - 2000 gives 5, and 1990 + 10 - 2000 gives 0. A start value under 1990
            // would wrap around, since the type is unsigned.
            const std::size_t removed = older + 10 - 2000;
            // The records received first go first: with five removed, "old-0" to "old-4" are gone
            // and "old-5" is the oldest left.
            for (std::size_t i = 0; i < older; ++i) EXPECT_EQ(history.record({"old-" + std::to_string(i), 1}) != nullptr, i >= removed) << i;
        });
    }
}

}  // namespace
}  // namespace korvel
