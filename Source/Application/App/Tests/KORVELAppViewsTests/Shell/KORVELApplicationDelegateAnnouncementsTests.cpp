/*
 * Checks when the application delegate lets the announcements window appear. The fixture starts
 * the delegate with scripted services; once the store has loaded, the coordinator offers its
 * items, and the delegate shows or holds them according to its gate conditions and any flow with
 * higher priority. Held items get another chance when a service reports a change, the setup
 * assistant closes or the application becomes active. History opened on request passes a block
 * that holds pending items. Much of this happens on a later event-loop turn, so the tests call
 * settle() before they look.
 */
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include "Announcements/KORVELAnnouncementTrust.h"
#include "Application/KORVELReleaseIdentity.h"
#include "Application/KORVELStandardStartup.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Foundation/KORVELBundleInfo.h"
#include "Shell/DelegateFixture.h"
#include "Support/Artifacts.h"
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"
#include "Views/Announcements/KORVELAnnouncementsView.h"
#include "Views/Announcements/Shared/AnnouncementPanelView.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/MainMenu.h"
#include "Views/Shell/SettingsAndSetupWindows.h"

using namespace korvel;
using namespace korvel::test;

namespace {

const std::vector<AnnouncementShellItem> twoItems{{"welcome-2", "KORVEL 2 is here"}, {"tips-1", "Five things to try with the Reader"}};

// A delegate with consent; `launch` runs the standard start-up over a loaded store with the
// announcements the coordinator is to offer.
struct AnnouncementsFixture : DelegateFixture {
    // Consent is recorded before the delegate is made, while setup can be completed only on a
    // delegate that exists. Passing false leaves the setup assistant to open at launch.
    explicit AnnouncementsFixture(bool setupCompleted = true) {
        recordConsent();
        make();
        if (setupCompleted) delegate->setupAssistantCoordinator().complete();
    }
    void launch(std::vector<AnnouncementShellItem> items = twoItems) {
        delegate->applicationDidFinishLaunching();
        EXPECT_TRUE(delegate->standardStartup().hasBegun());
        EXPECT_NE(announcements, nullptr);
        // EXPECT does not leave the function, so this return keeps a null coordinator from being
        // dereferenced.
        if (announcements == nullptr) return;
        // The items must be in place before load(), which lets the start-up go on to offer them.
        announcements->items = std::move(items);
        load({});
        QTest::qWait(50);
        settle();
    }
    QMainWindow* window() const { return delegate->announcementsWindow(); }
    // A closed window is kept for reuse, so a non-null pointer does not prove that anything is on
    // screen.
    bool isShowing() const { return window() != nullptr && window()->isVisible(); }
    // The view the window shows now (replaced content lingers, hidden, until the next turn).
    KORVELAnnouncementsView* view() const {
        return window() && window()->centralWidget() ? window()->centralWidget()->findChild<KORVELAnnouncementsView*>() : nullptr;
    }
};

// Sets the state without a change notification, so the delegate finds it when it next asks. Tests
// that end the speaking send the notification themselves.
void speak(ScriptedReader& reader) { reader.current = ReaderActivity::speaking("turn", 1, 3, false); }

}  // namespace

TEST(KORVELApplicationDelegateAnnouncements, TheCoordinatorIsBuiltOnceWithTheShellsConfiguration) {
    AnnouncementsFixture f;
    KORVELAnnouncementCoordinator& coordinator = f.delegate->announcementCoordinator();
    EXPECT_EQ(&coordinator, &f.delegate->announcementCoordinator());
    ASSERT_TRUE(f.announcementConfiguration);
    const auto& configuration = *f.announcementConfiguration;
    // Falls back to zero when the product version is missing or does not parse, so there is a
    // value to compare even then.
    const AppVersion expected = AppVersion::parse(KORVELReleaseIdentity::productVersion()).value_or(AppVersion::zero());
    EXPECT_EQ(configuration.audience.appVersion, expected);
    EXPECT_EQ(configuration.audience.edition, "linux");
    EXPECT_EQ(configuration.audience.channel, "live");
    EXPECT_EQ(configuration.mediaFetcherTimeoutSeconds, 60);
    EXPECT_EQ(configuration.feedTimeoutSeconds, 15);
    EXPECT_EQ(configuration.feedMaximumBytes, 524288);
    EXPECT_FALSE(configuration.storageDirectory.has_value());
    EXPECT_EQ(configuration.transport, nullptr);
    EXPECT_FALSE(configuration.certificateAuthorityFile.has_value());
    EXPECT_EQ(configuration.verifier.trustedKeys, KORVELAnnouncementTrust::trustedKeys());
    EXPECT_EQ(configuration.endpoint, AnnouncementFeedEndpoint::active());
    // Tests set preferences through f.defaults and rely on the coordinator reading the same store.
    EXPECT_EQ(configuration.defaults, f.defaults);
    EXPECT_EQ(configuration.bundleIdentifier, KORVELBundleInfo::main().identifier().value_or(""));
    // The environment answers for the delegate: consent is recorded; before the start-up has
    // presented, a flow outranks announcements.
    EXPECT_TRUE(configuration.environment.consentRecorded());
    EXPECT_TRUE(configuration.environment.higherPriorityFlowActive());
}

TEST(KORVELApplicationDelegateAnnouncements, PendingItemsWaitForTheSetupAssistantAndShowOnceItCloses) {
    AnnouncementsFixture f(false);
    f.launch();
    QWidget* setup = f.delegate->settingsAndSetupWindows().setupAssistantWindow();
    ASSERT_NE(setup, nullptr);
    ASSERT_TRUE(setup->isVisible());
    EXPECT_TRUE(f.delegate->announcementGateConditions().isSetupAssistantVisible);
    EXPECT_FALSE(f.isShowing());
    // At least one offer shows that the items were offered and held back, rather than not being
    // offered at all.
    EXPECT_GE(f.announcements->offers(), 1);

    setup->close();
    settle();
    ASSERT_TRUE(f.isShowing());
    EXPECT_EQ(f.window()->windowTitle(), "News & Announcements");
    ASSERT_NE(f.view(), nullptr);
    EXPECT_EQ(f.view()->mode().kind, KORVELAnnouncementsMode::Kind::pending);
    // The first of the two, on screen in a visible window, so marked shown.
    ASSERT_NE(f.view()->detailPanel(), nullptr);
    EXPECT_EQ(f.view()->detailPanel()->model().item().title, "KORVEL 2 is here");
    EXPECT_EQ(f.view()->detailPanel()->panelView()->state().total, 2);
    EXPECT_TRUE(f.view()->detailPanel()->model().isPresented());
    EXPECT_TRUE(f.delegate->announcementWindowActivity().isVisible());
    saveGrab(*f.window(), "announcements-pending");
}

TEST(KORVELApplicationDelegateAnnouncements, NothingShowsWithoutConsentOrWhileTheAgreementIsOpen) {
    DelegateFixture f;
    f.make();
    f.delegate->applicationDidFinishLaunching();
    ASSERT_NE(f.delegate->firstRunAgreementWindow(), nullptr);
    EXPECT_TRUE(f.delegate->announcementGateConditions().hasFirstRunAgreement);
    EXPECT_TRUE(f.delegate->higherPriorityFlowActive());
    // Called directly, past the coordinator, to show that the delegate refuses by itself. The
    // window is not even created, as the null pointer shows.
    f.delegate->presentAnnouncements(KORVELAnnouncementsMode::pending(announcementItems(twoItems)));
    EXPECT_EQ(f.delegate->announcementsWindow(), nullptr);
}

TEST(KORVELApplicationDelegateAnnouncements, ABlockingFlowHoldsPendingItemsUntilItsStateChanges) {
    struct Case {
        const char* name;
        std::function<void(AnnouncementsFixture&)> block;
        std::function<void(AnnouncementsFixture&)> unblock;
    };
    const UUID session = UUID::random();
    // Each pair puts a blocking state in place and takes it away. The request map reports its own
    // changes through modify() and set(), while the scripted services are plain fields and need
    // notifyChanged() after the change.
    const std::vector<Case> cases{
        {"a Local request",
         [&](AnnouncementsFixture& f) { f.delegate->model().generationRequestIDsBySession.modify([&](auto& map) { map[session] = UUID::random(); }); },
         [&](AnnouncementsFixture& f) { f.delegate->model().generationRequestIDsBySession.set({}); }},
        {"the Reader speaking", [](AnnouncementsFixture& f) { speak(*f.reader); },
         [](AnnouncementsFixture& f) {
             f.reader->current = ReaderActivity::idle();
             f.reader->changes().notifyChanged();
         }},
        {"a model download",
         [](AnnouncementsFixture& f) {
             CuratedModel model;
             model.id = "CM-download";
             f.localModels->activeDownload = model;
         },
         [](AnnouncementsFixture& f) {
             f.localModels->activeDownload.reset();
             f.localModels->changes().notifyChanged();
         }},
        {"a companion call",
         [](AnnouncementsFixture& f) { f.companion->callOpen = true; },
         [](AnnouncementsFixture& f) {
             f.companion->callOpen = false;
             f.companion->changes().notifyChanged();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnnouncementsFixture f;
        f.delegate->applicationDidFinishLaunching();
        ASSERT_NE(f.announcements, nullptr);
        f.announcements->items = twoItems;
        // Blocking between launch and load means the first offer already meets the block; launch()
        // runs both steps together and leaves no room for this.
        c.block(f);
        f.load({});
        QTest::qWait(50);
        settle();
        EXPECT_TRUE(f.delegate->higherPriorityFlowActive());
        EXPECT_FALSE(f.isShowing());
        // No load or presentation is requested after this; the delegate's own observation of the
        // change must bring the window up.
        c.unblock(f);
        settle();
        EXPECT_TRUE(f.isShowing());
    }
}

TEST(KORVELApplicationDelegateAnnouncements, InTheBackgroundNothingShowsAndActivationRetries) {
    AnnouncementsFixture f;
    // Has to be set before launch, or the items would show at once and leave nothing to retry.
    f.applicationActive = false;
    f.launch();
    EXPECT_TRUE(f.delegate->announcementGateConditions().isApplicationInactive);
    EXPECT_FALSE(f.isShowing());
    f.applicationActive = true;
    f.delegate->applicationDidBecomeActive();
    EXPECT_FALSE(f.isShowing());  // after the current event
    settle();
    EXPECT_TRUE(f.isShowing());
}

TEST(KORVELApplicationDelegateAnnouncements, TheHistoryOpensWhileBlockedAndWithAutomaticChecksOff) {
    AnnouncementsFixture f;
    // launch() still supplies two items, so the window stays hidden below because of this setting
    // and not because the list is empty.
    f.defaults->setBoolean(KORVELAnnouncementCoordinator::automaticChecksKey, false);
    f.launch();
    EXPECT_FALSE(f.announcements->automaticChecksEnabled());
    EXPECT_FALSE(f.isShowing());
    speak(*f.reader);
    // Asserted first, so that the history is known to open against an active block.
    ASSERT_TRUE(f.delegate->higherPriorityFlowActive());
    const int activations = f.activations;
    f.delegate->mainMenu()->action(MainMenuAction::showAnnouncements)->trigger();
    ASSERT_TRUE(f.isShowing());
    EXPECT_EQ(f.view()->mode().kind, KORVELAnnouncementsMode::Kind::history);
    EXPECT_EQ(f.activations, activations + 1);
    EXPECT_EQ(f.window()->size(), QSize(1040, 780));
    EXPECT_GE(f.window()->minimumWidth(), 780);
    settle();
    saveGrab(*f.window(), "announcements-history");
    // The coordinator asks for the history the same way.
    f.window()->close();
    settle();
    f.announcements->presentHistory();
    EXPECT_TRUE(f.isShowing());
}

TEST(KORVELApplicationDelegateAnnouncements, OnASmallScreenTheWindowFitsTheVisibleFrame) {
    AnnouncementsFixture f;
    f.screen = QRect(0, 0, 1000, 700);
    // There is no launch here: the history opens even though the start-up has not run.
    f.delegate->presentAnnouncements(KORVELAnnouncementsMode::history());
    ASSERT_TRUE(f.isShowing());
    // The bounds are 1000 - 40 = 960 and 700 - 60 = 640, both below the 1040 by 780 the window
    // takes when there is room.
    EXPECT_LE(f.window()->width(), 960);
    EXPECT_LE(f.window()->height(), 640);
    EXPECT_TRUE(isCentred(*f.window(), *f.screen));
}

TEST(KORVELApplicationDelegateAnnouncements, TheActivityFlagFollowsTheWindowAndAClosedWindowKeepsNoContent) {
    AnnouncementsFixture f;
    f.launch({});
    f.delegate->presentAnnouncements(KORVELAnnouncementsMode::history());
    QMainWindow* window = f.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(f.delegate->announcementWindowActivity().isVisible());
    window->setWindowState(window->windowState() | Qt::WindowMinimized);
    settle();
    // Minimising separates two answers: the activity reports the window as not visible, while the
    // gate still counts it as on screen. Code that depends on the user being able to see the
    // window needs the first.
    EXPECT_FALSE(f.delegate->announcementWindowActivity().isVisible());
    EXPECT_TRUE(f.delegate->announcementGateConditions().isAnnouncementsWindowOnScreen);
    f.delegate->presentAnnouncements(KORVELAnnouncementsMode::history());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(f.delegate->announcementWindowActivity().isVisible());

    // Escape closes the window; the views go and the remaining items are offered again.
    const int offers = f.announcements->offers();
    // The close removes the view that receives this key, so f.view() has to be asked again
    // afterwards and a kept pointer would dangle.
    QTest::keyClick(f.view(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(window->isVisible());
    // The window object survives the close and is used again, with new content at the next
    // presentation.
    EXPECT_EQ(f.window(), window);
    EXPECT_EQ(f.view(), nullptr);
    EXPECT_FALSE(f.delegate->announcementWindowActivity().isVisible());
    EXPECT_GT(f.announcements->offers(), offers);
    f.delegate->presentAnnouncements(KORVELAnnouncementsMode::history());
    EXPECT_EQ(f.window(), window);
    EXPECT_NE(f.view(), nullptr);
}

TEST(KORVELApplicationDelegateAnnouncements, AfterAnAcceptedQuitNoObservationCallbackRuns) {
    AnnouncementsFixture f;
    // Speaking holds the items back, so they are still pending when the application quits.
    speak(*f.reader);
    f.launch();
    EXPECT_FALSE(f.isShowing());
    f.delegate->requestQuit();
    settle();
    ASSERT_EQ(f.terminations, 1);
    const int offers = f.announcements->offers();
    // Going idle lifts the block and would bring the window up in a running application, so an
    // unchanged offer count shows that the observation has ended. The other sources and activation
    // are tried the same way.
    f.reader->current = ReaderActivity::idle();
    f.reader->changes().notifyChanged();
    f.localModels->changes().notifyChanged();
    f.delegate->model().generationRequestIDsBySession.modify([](auto& map) { map[UUID::random()] = UUID::random(); });
    f.delegate->applicationDidBecomeActive();
    settle();
    EXPECT_EQ(f.announcements->offers(), offers);
    EXPECT_FALSE(f.isShowing());
    f.delegate->model().generationRequestIDsBySession.set({});
}
