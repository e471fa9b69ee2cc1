/*
 * Drives the announcements window in its pending and history modes against a fixture coordinator
 * that records the calls it receives. Tests publish items, open the view in a mode, click its
 * buttons and then compare the recorded calls with what the view shows. Changes to the
 * coordinator's observable values reach the view through the event loop, so most steps settle the
 * window before looking. The order of the recorded calls matters, since showing an item marks it
 * shown and read by itself, before any click.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include <fstream>
#include <QProgressBar>
#include <QPushButton>

#include "Announcements/AnnouncementWindowFixture.h"
#include "Support/Artifacts.h"
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"
#include "Views/Announcements/Shared/AnnouncementPanelView.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Looks the panel up on each call, because paging replaces it and a button kept from before would
// belong to the old one. Returns null without a panel or without a button of that name, so callers
// that click at once rely on both being there.
QPushButton* panelButton(KORVELAnnouncementsView& view, const char* name) {
    return view.detailPanel() ? view.detailPanel()->findChild<QPushButton*>(name) : nullptr;
}

// Where the pending panel stands: "<position> of <total>", and which paging buttons work.
std::string paging(KORVELAnnouncementsView& view) {
    // Needs a panel on screen; unlike panelButton, it does not check for one.
    const AnnouncementPresentationState& state = view.detailPanel()->panelView()->state();
    std::string text = std::to_string(state.position) + " of " + std::to_string(state.total);
    // With one item the card has no paging buttons at all.
    const QPushButton* previous = panelButton(view, "announcement-panel-previous");
    const QPushButton* next = panelButton(view, "announcement-panel-next");
    // An absent button and a disabled one read the same here. The first of three items gives "1 of
    // 3 next", the last "3 of 3 previous", and a single item just "1 of 1".
    if (previous != nullptr && previous->isEnabled()) text += " previous";
    if (next != nullptr && next->isEnabled()) text += " next";
    return text;
}

// The view and the recorded calls name an item by its id and revision, so the first of these
// appears as "one#1".
const std::vector<AnnouncementItem> threeItems{windowItem("one", "KORVEL 2 is here"), windowItem("two", "Five things to try"),
                                               windowItem("three", "A quieter companion")};

}  // namespace

TEST(KORVELAnnouncementsView, PendingModePagesThroughItsItemsWithAFreshPanelForEach) {
    AnnouncementWindowFixture f;
    f.coordinator->publish(threeItems);
    f.open(KORVELAnnouncementsMode::pending(threeItems));
    ASSERT_NE(f.view->pendingHost(), nullptr);
    EXPECT_EQ(f.view->pendingHost()->objectName(), "announcements-pending-panel");
    EXPECT_EQ(f.view->historyHost(), nullptr);
    EXPECT_EQ(paging(*f.view), "1 of 3 next");
    EXPECT_GE(f.view->minimumWidth(), 780);
    EXPECT_GE(f.view->minimumHeight(), 600);
    // Publishing and opening together lead to exactly one load.
    EXPECT_EQ(f.coordinator->loads, 1);

    // Kept only to compare addresses. Paging replaces the panel, so this pointer must not be
    // dereferenced after the click.
    KORVELAnnouncementDetailPanel* first = f.view->detailPanel();
    panelButton(*f.view, "announcement-panel-next")->click();
    settleWindow();
    EXPECT_NE(f.view->detailPanel(), first);
    EXPECT_EQ(f.view->detailPanel()->model().item().id(), "two#1");
    panelButton(*f.view, "announcement-panel-next")->click();
    settleWindow();
    EXPECT_EQ(paging(*f.view), "3 of 3 previous");
    // Each item on screen was marked shown, then read.
    EXPECT_EQ(f.coordinator->calls, (std::vector<std::string>{"markShown one#1", "setRead one#1 true", "markShown two#1", "setRead two#1 true",
                                                              "markShown three#1", "setRead three#1 true"}));
    // Done closes.
    panelButton(*f.view, "announcement-panel-done")->click();
    EXPECT_EQ(f.closes, 1);

    // Opens the window again with one item, where neither paging word may appear in the result.
    f.open(KORVELAnnouncementsMode::pending({threeItems[0]}));
    EXPECT_EQ(paging(*f.view), "1 of 1");
}

// An empty pending list has nothing to page through, so the view must fall back to the history
// instead of showing an empty panel.
TEST(KORVELAnnouncementsView, PendingModeWithoutItemsShowsTheHistory) {
    AnnouncementWindowFixture f;
    f.open(KORVELAnnouncementsMode::pending({}));
    ASSERT_NE(f.view->historyHost(), nullptr);
    EXPECT_EQ(f.view->historyHost()->objectName(), "announcements-history");
    EXPECT_EQ(f.view->checkButton()->objectName(), "announcements-history-check-now");
    EXPECT_EQ(f.view->statusSymbol(), "checkmark.circle");
}

TEST(KORVELAnnouncementsView, APanelIsPresentedOnlyWhileTheWindowIsVisibleOrWithoutAnActivity) {
    AnnouncementWindowFixture f;
    f.coordinator->publish(threeItems);
    f.activity.isVisible.set(false);
    f.open(KORVELAnnouncementsMode::pending(threeItems));
    // The panel exists even though the window is hidden. It is just not presented, and so nothing
    // is marked shown or read yet.
    EXPECT_FALSE(f.view->detailPanel()->model().isPresented());
    EXPECT_TRUE(f.coordinator->calls.empty());

    // The activity is heard only when its value changes.
    int heard = 0;
    // Only the didChange phase is counted, so one change adds one. The subscription is kept in a
    // variable so that it lasts through the changes below.
    auto subscription = f.activity.registrar.observe(f.activity.isVisible.name(), [&](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) ++heard;
    });
    // The value is false already, so assigning false again must not be announced.
    f.activity.isVisible.set(false);
    EXPECT_EQ(heard, 0);
    f.activity.isVisible.set(true);
    EXPECT_EQ(heard, 1);
    settleWindow();
    EXPECT_TRUE(f.view->detailPanel()->model().isPresented());
    // Becoming visible presents the waiting panel, and the two marks held back until now follow,
    // once each.
    EXPECT_EQ(f.coordinator->calls, (std::vector<std::string>{"markShown one#1", "setRead one#1 true"}));

    // With false as the second argument the view is opened without an activity to follow, and its
    // panel must be presented all the same.
    f.open(KORVELAnnouncementsMode::pending(threeItems), false);
    EXPECT_TRUE(f.view->detailPanel()->model().isPresented());
}

TEST(KORVELAnnouncementsView, AnEmptyHistoryOffersCheckNowUntilACheckRuns) {
    AnnouncementWindowFixture f;
    f.open(KORVELAnnouncementsMode::history());
    KORVELAnnouncementsView& view = *f.view;
    EXPECT_EQ(SymbolIcon::symbolOf(*view.emptySymbol()), "newspaper");
    EXPECT_EQ(view.emptyTitle()->text(), "No announcements yet");
    EXPECT_EQ(view.emptyMessage()->text(), "Product news for this edition appears here. Use Check Now to refresh the list.");
    EXPECT_TRUE(view.emptyCheckButton()->isVisible());
    EXPECT_EQ(view.emptyCheckButton()->text(), "Check Now");
    EXPECT_FALSE(view.checkSpinner()->isVisible());
    saveGrab(*f.root, "announcements-history-empty");
    view.emptyCheckButton()->click();
    settleWindow();
    // The click has to arrive at the coordinator as one check.
    EXPECT_EQ(f.coordinator->checks, 1);

    // The running state is set by hand, apart from the click above, so that it lasts while the
    // widgets are examined. Both check buttons react, but differently: the one in the empty state
    // disappears, the other stays and is disabled.
    f.coordinator->isChecking.set(true);
    settleWindow();
    EXPECT_FALSE(view.emptyCheckButton()->isVisible());
    EXPECT_FALSE(view.checkButton()->isEnabled());
    EXPECT_TRUE(view.checkSpinner()->isVisible());
    EXPECT_EQ(view.statusSymbol(), "arrow.triangle.2.circlepath");
}

TEST(KORVELAnnouncementsView, RowsWithoutASelectionAskForOneAlsoWhenTheFilterHidesThemAll) {
    AnnouncementWindowFixture f;
    f.coordinator->publish(threeItems);
    f.open(KORVELAnnouncementsMode::history());
    KORVELAnnouncementsView& view = *f.view;
    // The first filter lists rows and the second lists none, yet both must ask for a selection,
    // since the history itself has items. The hidden filter has to come last: the check after the
    // loop looks at the rows it leaves.
    for (const AnnouncementHistoryFilter filter : {AnnouncementHistoryFilter::all, AnnouncementHistoryFilter::hidden}) {
        view.historyList()->filterButton(filter)->click();
        settleWindow();
        EXPECT_EQ(view.filter(), filter);
        EXPECT_EQ(SymbolIcon::symbolOf(*view.emptySymbol()), "hand.point.left");
        EXPECT_EQ(view.emptyTitle()->text(), "Select an announcement");
        EXPECT_EQ(view.emptyMessage()->text(), "Choose an item on the left to read it here.");
        EXPECT_FALSE(view.emptyCheckButton()->isVisible());
        if (filter == AnnouncementHistoryFilter::all) saveGrab(*f.root, "announcements-history-unselected");
    }
    EXPECT_TRUE(view.historyList()->shownRows().empty());
}

TEST(KORVELAnnouncementsView, TheSelectedRowOffersReadAndShowAgainByItsRecord) {
    AnnouncementWindowFixture f;
    std::vector<AnnouncementItem> items = threeItems;
    items.push_back(windowItem("new", "Not yet received"));
    f.coordinator->publish(threeItems);
    // Records are addressed by id and revision. Suppressing "three" here is what later makes the
    // button for showing it again appear.
    f.coordinator->history.modify([](AnnouncementHistory& h) {
        h.setRead({"two", 1}, true, Date::now());
        h.setSuppressed({"three", 1}, true, Date::now());
    });
    // "new" comes with the feed but has no record yet.
    AnnouncementManifest feed = *f.coordinator->manifest();
    // The manifest is replaced directly and not published again, so the fourth item is listed
    // while the history keeps records for the first three only.
    feed.items = items;
    f.coordinator->manifest.set(feed);
    f.open(KORVELAnnouncementsMode::history());
    KORVELAnnouncementsView& view = *f.view;

    // Selecting shows the panel, which marks the row shown and read; "Mark Unread" then undoes it.
    f.select("one#1");
    ASSERT_NE(view.detailPanel(), nullptr);
    EXPECT_FALSE(view.emptyState()->isVisible());
    // Selecting a row in a visible window already reads it, which is why the button then offers
    // the opposite.
    EXPECT_EQ(f.coordinator->calls, (std::vector<std::string>{"markShown one#1", "setRead one#1 true"}));
    EXPECT_EQ(view.readButton()->text(), "Mark Unread");
    EXPECT_FALSE(view.showAgainButton()->isVisible());
    saveGrab(*f.root, "announcements-history-selected");
    view.readButton()->click();
    settleWindow();
    // This must be the last call even after settling: the panel is still on screen and must not
    // mark the row read again.
    EXPECT_EQ(f.coordinator->calls.back(), "setRead one#1 false");
    EXPECT_EQ(view.readButton()->text(), "Mark Read");

    f.select("three#1");
    ASSERT_TRUE(view.showAgainButton()->isVisible());
    EXPECT_EQ(view.showAgainButton()->text(), "Show This Announcement Again");
    view.showAgainButton()->click();
    settleWindow();
    EXPECT_EQ(f.coordinator->calls.back(), "setSuppressed three#1 false");
    // The button depends on the record, so it goes away as soon as the suppression is lifted, with
    // the row still selected.
    EXPECT_FALSE(view.showAgainButton()->isVisible());

    // Without a record: "Mark Read", which reads it (the panel's own mark has no record to change).
    f.activity.isVisible.set(false);
    // The window is hidden by now, so the panel makes no marks of its own and the last recorded
    // call can come only from the click.
    f.select("new#1");
    EXPECT_EQ(view.readButton()->text(), "Mark Read");
    view.readButton()->click();
    EXPECT_EQ(f.coordinator->calls.back(), "setRead new#1 true");
}

TEST(KORVELAnnouncementsView, AFilterChangeOrACheckThatDropsTheItemClearsTheSelection) {
    AnnouncementWindowFixture f;
    f.coordinator->publish(threeItems);
    f.open(KORVELAnnouncementsMode::history());
    KORVELAnnouncementsView& view = *f.view;
    // In a hidden window the row stays unread, so "Unread" still lists it.
    f.activity.isVisible.set(false);
    f.select("two#1");
    ASSERT_EQ(view.selection(), "two#1");
    view.historyList()->filterButton(AnnouncementHistoryFilter::unread)->click();
    settleWindow();
    // All three rows are still listed, the selected one among them, so it is the change of filter
    // itself that clears the selection.
    ASSERT_EQ(view.historyList()->shownRows().size(), 3u);
    EXPECT_EQ(view.selection(), std::nullopt);
    view.historyList()->filterButton(AnnouncementHistoryFilter::all)->click();
    settleWindow();

    // A check that keeps the selected item keeps the selection; one that drops it clears it.
    f.select("two#1");
    // Drops "one" and keeps the selected "two", so the selection has to survive although the list
    // has changed.
    f.coordinator->publish({threeItems[1], threeItems[2]});
    settleWindow();
    EXPECT_EQ(view.selection(), "two#1");
    // Now the selected item is gone too. The selection, the panel and the empty state must change
    // together, or the panel would show an item that is no longer listed.
    f.coordinator->publish({threeItems[2]});
    settleWindow();
    EXPECT_EQ(view.selection(), std::nullopt);
    EXPECT_EQ(view.detailPanel(), nullptr);
    EXPECT_TRUE(view.emptyState()->isVisible());
}

TEST(KORVELAnnouncementsView, TheStatusLineFollowsTheOutcomeAndShowsAPersistenceProblem) {
    AnnouncementWindowFixture f;
    f.open(KORVELAnnouncementsMode::history());
    KORVELAnnouncementsView& view = *f.view;
    f.coordinator->lastOutcome.set(AnnouncementCheckOutcome::failed("Announcements could not be checked."));
    settleWindow();
    EXPECT_EQ(view.statusSymbol(), "wifi.exclamationmark");
    // Compared with the coordinator's own message and not with a literal, since the wording is
    // decided there.
    EXPECT_EQ(view.statusMessage()->text().toStdString(), f.coordinator->statusMessage());
    EXPECT_FALSE(view.persistenceMessage()->isVisible());
    f.coordinator->lastOutcome.set(AnnouncementCheckOutcome::updated(2, 1));
    // Set together with a successful outcome: the symbol reports the check alone, and the storage
    // problem has its own label beside it.
    f.coordinator->persistenceMessage.set("Announcement history could not be saved.");
    settleWindow();
    EXPECT_EQ(view.statusSymbol(), "checkmark.circle");
    EXPECT_TRUE(view.persistenceMessage()->isVisible());
    EXPECT_EQ(view.persistenceMessage()->text(), "Announcement history could not be saved.");
}

TEST(KORVELAnnouncementsView, ThePaletteFollowsTheFontSizeAndTheSkin) {
    AnnouncementWindowFixture f;
    f.open(KORVELAnnouncementsMode::history());
    EXPECT_EQ(f.view->announcementPalette().fontScale, 1.0);
    f.appearance.setFontSize(KORVELFontSize::large);
    settleWindow();
    EXPECT_EQ(f.view->announcementPalette().fontScale, 1.15);
    // The history list holds a palette of its own, so a change that stopped at the view would
    // leave the list in the old size or colours.
    EXPECT_EQ(f.view->historyList()->announcementPalette(), f.view->announcementPalette());
    f.appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    settleWindow();
    EXPECT_EQ(f.view->announcementPalette().colorScheme, AnnouncementColorScheme::dark);
    EXPECT_EQ(f.view->historyList()->announcementPalette(), f.view->announcementPalette());
}

TEST(KORVELAnnouncementsView, APendingImageLoadsThroughTheDecoderAndShows) {
    AnnouncementWindowFixture f;
    const std::string png = picturePNG(QSize(960, 540));
    const std::filesystem::path file = f.folder / "cached.png";
    {
        // Binary mode keeps the bytes unchanged, which the size and hash below depend on. The
        // inner scope closes the stream, so the file is complete before the view reads it.
        std::ofstream out(file, std::ios::binary);
        out << png;
    }
    AnnouncementItem item = windowItem("pictured", "KORVEL 2 is here");
    // Size and hash are computed from the very bytes written, so the item describes the file
    // exactly.
    item.image = AnnouncementMedia{"/media/welcome.png", "image/png", static_cast<std::int64_t>(png.size()), SHA256::hex(png), "A new look"};
    // Tells the coordinator which local file belongs to the media path, so no download is
    // involved.
    f.coordinator->mediaFiles[item.image->path] = file;
    f.coordinator->publish({item, threeItems[1]});
    f.open(KORVELAnnouncementsMode::pending({item, threeItems[1]}));
    KORVELAnnouncementDetailPanel* panel = f.view->detailPanel();
    // Waits up to 200 times 10 ms, about two seconds. Running out of time is not an error here;
    // the assertion on the kind below reports it.
    for (int i = 0; i < 200 && panel->model().media().kind != AnnouncementDetailMedia::Kind::image; ++i) QTest::qWait(10);
    settleWindow();
    ASSERT_EQ(panel->model().media().kind, AnnouncementDetailMedia::Kind::image);
    // Held in a variable because the pointer taken next points into it; taken from a temporary, it
    // would dangle.
    const AnnouncementMediaPresentation presented = panel->mediaPresentation();
    // Gives null when the presentation holds something other than an image, such as a state
    // without a picture.
    const auto* shown = std::get_if<AnnouncementMediaPresentation::Image>(&presented.value);
    ASSERT_NE(shown, nullptr);
    EXPECT_LE(std::max(shown->image.width(), shown->image.height()), 1600);
    EXPECT_NE(panel->findChild<QWidget*>("announcement-panel-image"), nullptr);
    saveGrab(*f.root, "announcements-pending-image");
}
