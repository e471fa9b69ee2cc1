/*
 * Checks the model behind the announcement settings: the line it shows after a check or a clear,
 * which controls it enables, and what becomes of running work when the model or the coordinator
 * goes. Feed answers are queued beforehand and a check takes the next one; `hold` keeps a check
 * waiting until the test releases it. Calls on the model and the coordinator go through `onMain`,
 * and work they start there can finish after that block has ended.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Announcements/AnnouncementCoordinatorFixture.h"
#include "Application/Announcements/KORVELAnnouncementSettingsModel.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Coordinator;
using test::CoordinatorFixture;
using test::feedItem;
using test::Outcome;
using Model = KORVELAnnouncementSettingsModel;

const std::string mediaCleared = "Downloaded images and videos were removed. Announcement history is unchanged.";
const std::string clearFailed = "The announcement media cache could not be cleared. Please check storage permissions.";

// The settings model over a coordinator with a scripted feed.
struct SettingsFixture : CoordinatorFixture {
    // Shared ownership matters: a running task can hold the model after the fixture has dropped
    // it, which the last test checks.
    std::shared_ptr<Model> model;

    // Offline: a test host's coordinator without a transport of its own, which sends nothing.
    explicit SettingsFixture(bool online = true) {
        Coordinator::Configuration c = configuration();
        if (!online) {
            c.transport = nullptr;
            c.bundleIdentifier = "app.korvel.Tessary.viewstesthost";
        }
        make(std::move(c));
        onMain([&] { model = Model::make(*coordinator); });
    }
    // Feeds of ever higher revision, each with `count` items not seen before.
    void answerWith(int count) {
        JSON items = JSON::array();
        // The ids use `answers_` before it is raised below: the first feed has revision 1 and
        // items "n0-0", "n0-1", the second revision 2 and "n1-0". No id comes back, so every item
        // counts as new.
        for (int i = 0; i < count; ++i) items.push_back(feedItem("n" + std::to_string(answers_) + "-" + std::to_string(i)));
        feed->answers.push_back(signedFeed(++answers_, std::move(items)));
    }
    // Checks from the model past the throttle and returns the outcome line.
    std::optional<std::string> check() {
        clock = clock.addingSeconds(31);
        onMain([&] { model->checkNow(); });
        // Read in a second `onMain`, so the work the check put on the executor has had its turn.
        return onMain([&] { return model->outcomeText(); });
    }
    // All five states are compared at once, so a control that changes without cause fails the test
    // as well. Values are given in the order toggle, open, check, clear, progress.
    struct Controls {
        bool toggle, open, check, clear, progress;
        friend bool operator==(const Controls&, const Controls&) = default;
    };
    Controls controls() {
        return onMain([&] {
            return Controls{model->canToggleAutomaticChecks(), model->canOpenHistory(), model->canCheckNow(), model->canClearMediaCache(),
                            model->showsCheckProgress()};
        });
    }

private:
    int answers_ = 0;
};

TEST(KORVELAnnouncementSettingsModel, ChecksReadAsTheirOutcome) {
    SettingsFixture f;
    // A newer revision without items is an update with nothing new and reads the same as an
    // unchanged feed further down.
    f.answerWith(0);
    EXPECT_EQ(f.check(), "No new announcements.");
    f.answerWith(1);
    EXPECT_EQ(f.check(), "1 new announcement received.");
    f.answerWith(3);
    EXPECT_EQ(f.check(), "3 new announcements received.");
    f.feed->answers.push_back(AnnouncementFetchResult::notModified(std::nullopt));
    EXPECT_EQ(f.check(), "No new announcements.");
    // The script is spent: the next answer is an invalid response.
    EXPECT_EQ(f.check(), "Announcements could not be checked. You can try Check Now again later.");

    // Too soon after the last: skipped, and the line is the status text, not the reason.
    f.onMain([&] { f.model->checkNow(); });
    const std::string status = f.statusMessage();
    EXPECT_EQ(f.onMain([&] { return f.model->outcomeText(); }), status);
    // Confirms that the check was really skipped, since the text alone would not tell.
    EXPECT_EQ(f.onMain([&] { return f.coordinator->lastOutcome()->kind; }), Outcome::Kind::skipped);
}

TEST(KORVELAnnouncementSettingsModel, ARunningCheckOrClearDisablesWhatItMust) {
    SettingsFixture f;
    EXPECT_EQ(f.controls(), (SettingsFixture::Controls{true, false, true, true, false}));
    // Opening the history depends on this handler: without one, `canOpenHistory` is false.
    f.onMain([&] { f.coordinator->presentHistory = [] {}; });
    EXPECT_EQ(f.controls(), (SettingsFixture::Controls{true, true, true, true, false}));

    f.answerWith(1);
    // Has to be set before the check starts, so that the check stays unfinished while the controls
    // are read.
    f.feed->hold.emplace();
    f.clock = f.clock.addingSeconds(31);
    f.onMain([&] { f.model->checkNow(); });
    // A running check blocks a second one and shows progress, but the media cache can still be
    // cleared.
    EXPECT_EQ(f.controls(), (SettingsFixture::Controls{true, true, false, true, true}));
    f.feed->hold->succeed(true);
    f.executor.runUntilIdle();
    EXPECT_EQ(f.onMain([&] { return f.model->outcomeText(); }), "1 new announcement received.");

    // The flags are read in the same block as the clear, because its task gets no turn until the
    // block ends. By the next `onMain` the clear is done, as the controls below show.
    f.onMain([&] {
        f.model->clearMediaCache();
        EXPECT_TRUE(f.model->isClearingMedia());
        EXPECT_FALSE(f.model->canCheckNow());
        EXPECT_FALSE(f.model->canClearMediaCache());
        // A second request while the first runs changes nothing.
        f.model->clearMediaCache();
    });
    EXPECT_EQ(f.controls(), (SettingsFixture::Controls{true, true, true, true, false}));
    EXPECT_EQ(f.onMain([&] { return f.model->outcomeText(); }), mediaCleared);
    EXPECT_EQ(f.statusMessage(), mediaCleared);
}

TEST(KORVELAnnouncementSettingsModel, AClearReportsTheConfirmationOrThePersistenceNote) {
    SettingsFixture f;
    f.answerWith(1);
    ASSERT_EQ(f.check(), "1 new announcement received.");
    const fs::path cache = f.directory() / "MediaCache";

    // The cache is a link elsewhere: the clear fails, and both lines say so.
    fs::remove_all(cache);
    fs::create_directories(f.folder / "elsewhere");
    fs::create_directory_symlink(f.folder / "elsewhere", cache);
    f.onMain([&] { f.model->clearMediaCache(); });
    EXPECT_EQ(f.onMain([&] { return f.model->persistenceMessage(); }), clearFailed);
    EXPECT_EQ(f.onMain([&] { return f.model->outcomeText(); }), clearFailed);
    EXPECT_FALSE(f.onMain([&] { return f.model->isClearingMedia(); }));

    // A note already present is what a later clear reports.
    fs::remove(cache);
    // Set by hand to stand for an earlier failure. The clear itself has nothing to complain of
    // now, yet the note takes the place of the confirmation.
    f.onMain([&] { f.coordinator->persistenceMessage.set("Announcement state could not be saved."); });
    f.onMain([&] { f.model->clearMediaCache(); });
    EXPECT_EQ(f.onMain([&] { return f.model->outcomeText(); }), "Announcement state could not be saved.");
}

TEST(KORVELAnnouncementSettingsModel, TheExplanationAndTheControlsFollowNetworkAccess) {
    SettingsFixture online;
    EXPECT_EQ(online.onMain([&] { return online.model->explanation(); }),
              "At each application startup KORVEL asks its announcement service for new release notices and product information. "
              "Additional checks occur only when you choose Check Now. "
              "The request contains no account, Session or model data; the service provider processes ordinary connection metadata such as "
              "your IP address. "
              "Announcements can also be opened any time from Help.");

    SettingsFixture f(false);
    EXPECT_EQ(f.onMain([&] { return f.model->explanation(); }), "Announcement network access is unavailable.");
    // Without network access the toggle and the check are off, but clearing remains possible, as
    // it concerns files on this machine.
    EXPECT_EQ(f.controls(), (SettingsFixture::Controls{false, false, false, true, false}));
}

TEST(KORVELAnnouncementSettingsModel, TheBoxWritesThePreferenceAndTasksOutliveTheModel) {
    SettingsFixture f;
    f.onMain([&] { f.model->setAutomaticChecksEnabled(false); });
    // Read from the stored defaults and not from the model, to show that the choice was written
    // through.
    EXPECT_EQ(f.defaults->boolean(Coordinator::automaticChecksKey), false);
    EXPECT_FALSE(f.onMain([&] { return f.model->automaticChecksEnabled(); }));

    int opened = 0;
    f.onMain([&] {
        f.coordinator->presentHistory = [&] { ++opened; };
        f.model->openHistory();
    });
    EXPECT_EQ(opened, 1);

    // The section goes while its check runs: the check still ends and records its outcome.
    f.answerWith(2);
    f.feed->hold.emplace();
    f.clock = f.clock.addingSeconds(31);
    // A weak pointer watches the model's lifetime without extending it.
    std::weak_ptr<Model> gone = f.model;
    f.onMain([&] {
        f.model->checkNow();
        // Drops the fixture's reference while the check waits on `hold`. From here the running
        // check is what keeps the model alive, so the pointer expires once the check has ended.
        f.model.reset();
    });
    EXPECT_FALSE(gone.expired());
    f.feed->hold->succeed(true);
    f.executor.runUntilIdle();
    EXPECT_TRUE(gone.expired());
    // Revision 1 with two new items: the outcome lives in the coordinator, so it can be read after
    // the model is gone.
    EXPECT_EQ(f.onMain([&] { return f.coordinator->lastOutcome(); }), Outcome::updated(1, 2));

    // The coordinator goes while a check and a clear from here wait: they end without it.
    f.onMain([&] { f.model = Model::make(*f.coordinator); });
    f.answerWith(1);
    f.feed->hold.emplace();
    f.clock = f.clock.addingSeconds(31);
    f.onMain([&] { f.model->checkNow(); });
    // Clear and reset share one block, so the coordinator is gone before the clear's task gets its
    // turn. The check is already waiting on the held feed.
    f.onMain([&] {
        f.model->clearMediaCache();
        f.coordinator.reset();
    });
    f.feed->hold->succeed(true);
    f.executor.runUntilIdle();
    // Neither task leaves an outcome line without a coordinator, but the clearing flag must still
    // fall, or the model would stay busy for good.
    EXPECT_FALSE(f.onMain([&] { return f.model->outcomeText(); }).has_value());
    EXPECT_FALSE(f.onMain([&] { return f.model->isClearingMedia(); }));
}

}  // namespace
}  // namespace korvel
