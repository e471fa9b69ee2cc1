/*
 * Puts the companion's desktop view in a real window and checks what it shows as Session, call,
 * panels, Reader and preferences change. Test bodies run through onClock() as jobs of a virtual
 * clock, which the sprite caches belong to. Inside, a test prepares the model, calls show(), makes
 * its changes and calls settle() before reading widgets, since the view follows changes through
 * the event loop. Two kinds of time meet here: sprite and pointer run on the virtual clock, the
 * model, state and Reader on the Qt executor. What the view asks of its host is gathered as text
 * in `log`.
 */
#include <gtest/gtest.h>

// Before Qt, whose `emit` would rename the driver's member.
#include "Support/ReaderServiceFixture.h"
#include "Support/ScriptedReaderSpeechDriver.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/WorkspaceCompanionCallWorkspace.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Companion/CompanionMotionCache.h"
#include "Companion/CompanionMotionSheet.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/NYLAMouthFrameCache.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Support/Artifacts.h"
#include "Support/CompanionCallDoubles.h"
#include "Support/CompanionDoubles.h"
#include "Support/CompanionTurnSamples.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ShippedCompanionSprites.h"
#include "Support/TemporaryUserDefaults.h"
#include "Support/WorkspaceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionCallFilesPopover.h"
#include "Views/Companion/CompanionCallView.h"
#include "Views/Companion/CompanionCharacterControls.h"
#include "Views/Companion/CompanionDesktopNotices.h"
#include "Views/Companion/CompanionDesktopOptions.h"
#include "Views/Companion/CompanionDesktopView.h"
#include "Views/Companion/CompanionPetDragView.h"
#include "Views/Companion/CompanionVoiceChatControls.h"
#include "Views/Companion/CompanionWelcomeStack.h"
#include "Views/Companion/CompanionWindowButtons.h"
#include "Views/Companion/OskaSpriteView.h"
#include "Views/Providers/PrivateModeButton.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/SessionWorkspaceView.h"

namespace korvel {
namespace {

using A = CompanionAnimation;
using Content = CompanionDesktopViewModel::Content;
using Mode = CompanionDesktopState::InteractionMode;
using test::shippedAtlases;
using test::shippedResource;
using test::turn;
using namespace std::chrono_literals;

// The call's workspace over the model, with the start's checks answered by the test: an issue
// of the companion's model when set, and a refused call Session.
class ScriptedStartWorkspace final : public WorkspaceCompanionCallWorkspace {
public:
    using WorkspaceCompanionCallWorkspace::WorkspaceCompanionCallWorkspace;
    // A plain value the view can't observe. It is picked up when set before show(), and after a
    // later change the test has to call refresh().
    std::optional<std::string> issue;
    // Counts attempts, which are refused without exception, so a test can tell a start that was
    // tried from one that was blocked earlier.
    int begun = 0;
    bool canPerformBackupMaintenance() const override { return true; }
    std::optional<std::string> companionModelIssue(const std::optional<CompanionModelChoice>&) const override { return issue; }
    std::optional<CompanionVoiceAttachmentSelection> makeCompanionVoiceAttachmentSelection(CompanionDesktopState&) override {
        return std::nullopt;
    }
    std::optional<UUID> beginCall(CompanionDesktopState&) override {
        ++begun;
        return std::nullopt;
    }
};

using DesktopState = test::ControlledDesktopState;

// The companion's desktop view in a themed 560 × 800 window over a loaded workspace model on the
// main executor, an enabled companion, a Reader over a scripted speech driver and a virtual clock
// for the sprite and the pointer handle. Nothing reduces motion unless a test says so.
class CompanionDesktopViewTest : public ::testing::Test {
public:
    QtMainExecutor executor;
    // Moves only when a test advances it, so sprite frames and double-click timing don't depend on
    // the machine's speed. Declared before the caches, which are given its address.
    TestExecutor clock;
    CompanionMotionCache motionSheets{
        [](const CompanionMotionSheet& sheet) { return sheet.load(shippedResource, builtInCompanionSpriteDigests()); }, &clock};
    NYLAMouthFrameCache mouthFrames{{}, &clock};
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    std::shared_ptr<test::FakeLocalModels> localModels = std::make_shared<test::FakeLocalModels>();
    KORVELAppearanceCoordinator appearance{defaults};
    std::unique_ptr<WorkspaceModel> model;
    std::shared_ptr<test::ScriptedReaderSpeechDriver> speech = std::make_shared<test::ScriptedReaderSpeechDriver>();
    std::shared_ptr<ReaderService> reader;
    // Kept in defaults of its own, apart from the file behind the model and the appearance.
    std::shared_ptr<CompanionPreferences> preferences = std::make_shared<CompanionPreferences>(test::temporaryUserDefaults(), "en-US");
    std::shared_ptr<test::RecordingVoice> voice = std::make_shared<test::RecordingVoice>();
    std::shared_ptr<KORVELPersonalisationPreferences> personalisation =
        std::make_shared<KORVELPersonalisationPreferences>(test::temporaryUserDefaults());
    std::shared_ptr<DesktopState> state;
    std::shared_ptr<ScriptedStartWorkspace> calls;
    // Read through a callback, not watched. A change takes effect when the view next looks at it,
    // or on request through reduceMotionSettingChanged().
    bool reduceMotion = false;
    // Host actions in the order they happened, such as `settings`, `terminate` or `open` followed
    // by a Session's identifier.
    std::vector<std::string> log;
    // Owns the widget tree. The view below is a borrowed pointer into it, valid until the root is
    // reset.
    std::unique_ptr<KORVELThemedRoot> root;
    CompanionDesktopView* view = nullptr;

    CompanionDesktopViewTest() {
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = defaults;
        c.providers = std::make_shared<test::FakeProviders>();
        c.localModels = localModels;
        c.privateModePreferences = std::make_shared<test::FakePrivateMode>();
        c.background = &executor;
        // Nothing is loaded at start, so the load flags, the feature catalogue and the build
        // profile are filled in by hand below. The catalogue lists creating and reading Sessions,
        // which the tests use.
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        model->isSessionStoreLoaded.set(true);
        model->didLoadSessionStoreSuccessfully.set(true);
        FeatureCatalogue catalogue;
        catalogue.features = {test::implementedFeature(FeatureID::sessionCreate), test::implementedFeature(FeatureID::sessionReader)};
        model->featureCatalogue.set(catalogue);
        model->buildProfile.set(TessaryDevelopmentBuildProfile{});
        // Installed before the Reader is built, so a voice is there whether it looks at
        // construction or on first use.
        speech->installedVoices = {test::readervoices::zoe};
        reader = std::make_shared<ReaderService>(
            executor, ReaderService::Dependencies{speech, std::make_shared<test::RecordingUserDefaults>(folder / "reader.json"), "en_US",
                                                  std::make_shared<test::ManualVoiceAvailabilityNotifier>()});
        // The state runs on the Qt executor, not on the virtual clock, so its delays pass in real
        // time.
        state = std::make_shared<DesktopState>(preferences, voice, executor);
        calls = std::make_shared<ScriptedStartWorkspace>(*model);
        state->openWorkspaceHandler = [this](std::optional<UUID> id) { log.push_back("open " + text(id)); };
        state->openSettingsHandler = [this] { log.push_back("settings"); };
        preferences->setEnabled(true);
        // A call can begin: the companion answers with an installed model.
        localModels->addInstalled("CM-local", "rev-1");
        // Identifier and revision both match the model installed above.
        preferences->setModelChoice(CompanionModelChoice::local("CM-local", "rev-1"), KORVELCompanionCharacter::oska);
    }
    // Widgets are torn down inside a clock job because they may still reach the sprite caches. The
    // events left over from their destruction are drained in the same job.
    ~CompanionDesktopViewTest() override {
        onClock([&] {
            root.reset();
            settle();
        });
    }

    // The sprite's caches belong to the virtual clock: every step that may reach them runs as its
    // job.
    template <class F>
    void onClock(F step) {
        // Posting and then draining makes this call synchronous, so `step` is still alive when the
        // job uses it. A failed ASSERT in a test's lambda returns from that lambda alone.
        clock.post([&] { step(); });
        clock.runUntilIdle();
    }

    // A missing identifier becomes a dash, so opening without a Session is logged as `open -`.
    static std::string text(const std::optional<UUID>& id) { return id ? id->uuidString() : "-"; }

    // Handling a change may post further work, so several rounds run. The virtual clock stands
    // still meanwhile.
    static void settle() {
        for (int round = 0; round < 8; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Called once in a test, after the starting conditions are in place. Whatever the view is
    // meant to notice as a change has to be made after it.
    CompanionDesktopView& show() {
        CompanionDesktopView::Options options;
        options.requestApplicationTermination = [this] { log.push_back("terminate"); };
        options.clock = &clock;
        options.motionCache = &motionSheets;
        options.mouthFrames = &mouthFrames;
        options.atlases = [](CompanionCharacter character, CompanionDressColour colour, CompanionTarinOutfit outfit) {
            return shippedAtlases().atlas(character, colour, outfit);
        };
        options.callWorkspace = calls;
        options.personalisation = personalisation;
        options.reduceMotion = [this] { return reduceMotion; };
        // A constant, so nothing shown from the call's clock varies between runs.
        options.callClock = [] { return Date{1000}; };
        // Created without a parent. The layout hands it to `content` and the themed root takes
        // that, so resetting the root deletes the view.
        view = new CompanionDesktopView(*model, reader, state, std::move(options));
        auto* content = new QWidget;
        auto* margins = new QVBoxLayout(content);
        margins->setContentsMargins(0, 0, 0, 0);
        margins->addWidget(view);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        root->resize(560, 800);
        root->show();
        settle();
        return *view;
    }

    // A Session of the companion ending in an assistant turn in `last`, held by the model.
    KORVELSession addSession(KORVELTurnState last = KORVELTurnState::completed, std::string answer = "The answer is plain.") {
        // The caller gets a copy of this Session. Editing the copy changes nothing in the model
        // until replace() writes it back.
        KORVELSession session = test::sampleSession("Companion", Date{1});
        session.companionCharacter = KORVELCompanionCharacter::oska;
        session.turns = {turn(KORVELTurnRole::user, KORVELTurnState::completed, "A question?"),
                         turn(KORVELTurnRole::assistant, last, std::move(answer))};
        model->sessions.modify([&](auto& list) { list.push_back(session); });
        return session;
    }
    void select(const std::optional<UUID>& sessionID) {
        state->windowState().selectedSessionID.set(sessionID);
        settle();
    }
    void replace(const KORVELSession& session) {
        // Matches by identifier and keeps the place in the list; an unknown Session changes
        // nothing. It doesn't settle, so a caller can pair it with setRequest() in one turn.
        model->sessions.modify([&](auto& list) {
            for (KORVELSession& stored : list) {
                if (stored.id == session.id) stored = session;
            }
        });
    }
    void setRequest(const UUID& sessionID, std::optional<UUID> requestID) {
        // The two values are kept in step: a Session marked as loading also has a request. Passing
        // no request empties both, for other Sessions too.
        model->loadingSessionIDs.set(requestID ? WorkspaceModel::SessionIDSet{sessionID} : WorkspaceModel::SessionIDSet{});
        model->generationRequestIDsBySession.set(requestID ? WorkspaceModel::SessionMap<UUID>{{sessionID, *requestID}}
                                                           : WorkspaceModel::SessionMap<UUID>{});
    }
    void panels(bool expanded, bool composer) {
        state->setExpanded(expanded);
        state->setComposerVisible(composer);
        settle();
    }

    CompanionCharacterControls& character() {
        EXPECT_NE(view->characterControls(), nullptr);
        return *view->characterControls();
    }
    const CompanionSpritePresentation& sprite() { return character().sprite()->inputs(); }
    // Empty when no motion has been played since the view came on screen.
    std::optional<A> motion() { return sprite().event ? std::optional<A>(sprite().event->animation) : std::nullopt; }

    // The entries of the options menu as it opens now.
    std::vector<QAction*> openOptions(CompanionDesktopOptionsButton& options) {
        // The entries are read after this because they depend on the state at the moment of
        // opening. The menu isn't popped up for it.
        options.prepareMenu();
        const QList<QAction*> actions = options.optionsMenu()->actions();
        return {actions.begin(), actions.end()};
    }
    static QAction* entry(const std::vector<QAction*>& actions, const QString& identifier) {
        for (QAction* action : actions) {
            if (action->objectName() == identifier) return action;
        }
        return nullptr;
    }
};

// True when neither the widget nor an ancestor below the window is hidden, whether or not the
// window itself is on screen. A part that doesn't exist counts as not shown.
bool shown(const QWidget* widget) { return widget != nullptr && widget->isVisibleTo(widget->window()); }

TEST_F(CompanionDesktopViewTest, TheWelcomeStackShowsItsPartsByTheTwoPanelFlags) {
    onClock([&] {
        // Gives the notice something to say, so that its absence below is due to the closed
        // panels.
        model->errorMessage.set("The runtime stopped.");
        CompanionDesktopView& desktop = show();
        EXPECT_EQ(desktop.objectName(), "companion-desktop");
        EXPECT_EQ(desktop.accessibleName(), "NYLA desktop companion");
        ASSERT_EQ(desktop.content(), Content::welcome);
        CompanionWelcomeStack& welcome = *desktop.welcome();
        EXPECT_EQ(character().objectName(), "companion-character-controls");

        // Both closed: only the character with the right column, which offers Private Mode (8
        // points of clearance, label at the trailing edge) and the voice chat.
        EXPECT_FALSE(shown(welcome.greeting()));
        EXPECT_FALSE(shown(welcome.startChatButton()));
        EXPECT_FALSE(shown(welcome.notice()));
        EXPECT_FALSE(shown(welcome.summary()));
        EXPECT_FALSE(shown(character().leftColumn()));
        EXPECT_TRUE(shown(character().rightColumn()));
        ASSERT_NE(character().privateModeButton(), nullptr);
        EXPECT_TRUE(character().privateModeButton()->isCompanion());
        EXPECT_EQ(character().privateModeButton()->hoverLabel()->edge(), CompanionHoverLabelEdge::trailing);
        EXPECT_EQ(character().privateModeButton()->hoverLabel()->topClearance(), 8);
        ASSERT_NE(character().voiceChatButton(), nullptr);
        // The search finds hidden widgets as well, so the name can be checked while the greeting
        // isn't shown.
        EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("companion-welcome-greeting")), welcome.greeting());

        struct Row {
            bool expanded, composer, greeting, capsule, left, notices;
        };
        // The greeting follows `expanded`, the capsule and the left column follow `composer`, and
        // the notice needs one of the two. The third row, for example, opens both and shows all
        // four. The last row closes both again, so parts also have to disappear.
        for (const Row& r : {Row{false, true, false, true, true, true}, Row{true, false, true, false, false, true},
                             Row{true, true, true, true, true, true}, Row{false, false, false, false, false, false}}) {
            SCOPED_TRACE(std::to_string(r.expanded) + "/" + std::to_string(r.composer));
            panels(r.expanded, r.composer);
            EXPECT_EQ(shown(welcome.greeting()), r.greeting);
            EXPECT_EQ(shown(welcome.capsule()), r.capsule);
            EXPECT_EQ(shown(character().leftColumn()), r.left);
            EXPECT_EQ(shown(welcome.notice()), r.notices);
            // The attention is there only while both are closed, when the button is not shown.
            EXPECT_EQ(character().sessionWindowButton()->attention().has_value(), !r.left && !r.notices);
        }
    });
}

TEST_F(CompanionDesktopViewTest, TheGreetingAndEveryOutsideTextShowAsPlainText) {
    onClock([&] {
        preferences->setCharacter(KORVELCompanionCharacter::korvel);
        personalisation->setFriendlyName("Ada");
        // Text that a label guessing its format would take for markup: it would show a bold word
        // and lose the tags.
        model->errorMessage.set("<b>bold</b> & more");
        show();
        panels(true, true);
        CompanionWelcomeStack& welcome = *view->welcome();
        EXPECT_EQ(view->accessibleName(), "KORVEL desktop companion");
        EXPECT_EQ(welcome.greeting()->nameLabel()->text(), "KORVEL");
        // The greeting joins the user's friendly name with the character's own. The name is typed
        // by the user, which is why the plain format matters here as well.
        EXPECT_EQ(welcome.greeting()->greetingLabel()->text(),
                  QString::fromUtf8("Hello, Ada. I\u2019m KORVEL, your personal AI Assistant. Systems ready. What can we explore?"));
        EXPECT_EQ(welcome.greeting()->greetingLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(welcome.notice()->message()->text(), "<b>bold</b> & more");
        EXPECT_EQ(welcome.notice()->message()->textFormat(), Qt::PlainText);
    });
}

TEST_F(CompanionDesktopViewTest, TheCharacterIsSizedByItsCompanionSize) {
    onClock([&] {
        struct Case {
            CompanionSize size;
            double sprite;
            int column, height;
        };
        show();
        // The sprite is 12/13 of the height: 220 gives 203.077, 260 gives 240 and 280 gives
        // 258.462. The column is 120 wider than the sprite in whole points, such as 378 from
        // 378.462.
        for (const Case& c : {Case{CompanionSize::compact, 203.077, 323, 220}, Case{CompanionSize::standard, 240, 360, 260},
                              Case{CompanionSize::large, 258.462, 378, 280}}) {
            preferences->setSize(c.size, KORVELCompanionCharacter::oska);
            settle();
            EXPECT_NEAR(sprite().size, c.sprite, 0.001);
            EXPECT_EQ(character().characterColumn()->width(), c.column);
            EXPECT_EQ(character().height(), c.height);
            EXPECT_EQ(character().sprite()->height(), c.height);
            // The character stretches across the panel, its column centred in it.
            EXPECT_EQ(character().width(), view->width() - 24);
            EXPECT_EQ(character().characterColumn()->geometry().center().x(), character().rect().center().x());
        }
    });
}

TEST_F(CompanionDesktopViewTest, TheSpriteTakesTheViewsAnimationGazeAndSpeechSources) {
    onClock([&] {
        const KORVELSession session = addSession();
        show();
        select(session.id);
        ASSERT_EQ(view->content(), Content::session);
        EXPECT_TRUE(sprite().isAnimating);
        EXPECT_EQ(sprite().lookSectorCount, 64);
        // The finished answer in the Session isn't a speech source yet. It joins the greeting once
        // the Reader is reading it.
        EXPECT_EQ(sprite().speechSourceIDs, std::set<std::string>{*state->greetingSourceID()});

        // Reading the answer: the speaking character idles and follows the speech of that source.
        const std::string source = session.turns.back().id.uuidString();
        reader->toggleMessage(source, "The answer is plain.", false);
        settle();
        EXPECT_EQ(sprite().animation, A::idle);
        EXPECT_TRUE(sprite().speechSourceIDs.contains(source));
        // Compared by address: the sprite watches the Reader's own progress object, not a copy of
        // it.
        EXPECT_EQ(sprite().speechProgress, &reader->speechProgress());

        reduceMotion = true;
        // Changing the flag isn't noticed by itself, so the view is told to read it again.
        view->reduceMotionSettingChanged();
        settle();
        EXPECT_FALSE(sprite().isAnimating);
    });
}

TEST_F(CompanionDesktopViewTest, AnotherSessionReplacesTheSessionViewAndAMissingOneFallsBackToTheWelcome) {
    onClock([&] {
        // Both Sessions exist before the view does, so the changes that follow come from the
        // selection alone.
        const KORVELSession first = addSession();
        const KORVELSession second = addSession();
        show();
        select(first.id);
        ASSERT_EQ(view->content(), Content::session);
        // QPointer makes the destruction visible: the old view is deleted, not given another
        // Session to show.
        QPointer<SessionWorkspaceView> firstView = view->sessionView();
        EXPECT_EQ(firstView->viewModel().session().id, first.id);
        EXPECT_EQ(firstView->viewModel().given().presentation, SessionWorkspaceViewModel::Presentation::companion);
        // The Session view carries this view's character, actions and summary.
        EXPECT_TRUE(firstView->isAncestorOf(view->characterControls()));
        EXPECT_EQ(firstView->viewModel().given().companionActions, view->actionsRow());
        EXPECT_EQ(firstView->viewModel().given().companionVoiceChatSummary, view->sessionSummary());

        select(second.id);
        EXPECT_TRUE(firstView.isNull());
        ASSERT_NE(view->sessionView(), nullptr);
        EXPECT_EQ(view->sessionView()->viewModel().session().id, second.id);

        // A well-formed identifier that belongs to no Session in the model.
        select(UUID::random());
        EXPECT_EQ(view->content(), Content::welcome);
        EXPECT_EQ(view->sessionView(), nullptr);
        EXPECT_NE(view->welcome(), nullptr);
    });
}

TEST_F(CompanionDesktopViewTest, CallModeShowsTheCallSurfaceWithTheCharacterButNoVoiceChatOrLeftColumn) {
    onClock([&] {
        const KORVELSession shownSession = addSession();
        show();
        select(shownSession.id);
        state->toggleWorkspaceHandler = [this](std::optional<UUID> id) { log.push_back("toggle " + text(id)); };
        ASSERT_TRUE(state->selectInteractionMode(Mode::call));
        // Begun on the state directly. The view's own button goes through `calls`, which would
        // refuse.
        const std::optional<UUID> call = state->beginCall(*model);
        ASSERT_TRUE(call.has_value());
        panels(true, true);
        ASSERT_EQ(view->content(), Content::call);
        ASSERT_NE(view->callView(), nullptr);
        EXPECT_TRUE(view->callView()->isAncestorOf(view->characterControls()));
        EXPECT_FALSE(shown(character().voiceChatButton()));
        EXPECT_TRUE(shown(character().privateModeButton()));
        EXPECT_FALSE(shown(character().leftColumn()));

        // A click waves but leaves the panels; the Session-window button means the call's Session.
        ASSERT_TRUE(character().handle()->accessibilityPerformPress());
        settle();
        EXPECT_EQ(motion(), A::waving);
        // In message mode the same click would have closed the two open panels.
        EXPECT_TRUE(state->isExpanded());
        // click() works although the button isn't on screen in a call. The log then carries the
        // call's identifier, not that of the Session selected before.
        character().sessionWindowButton()->click();
        EXPECT_EQ(log, (std::vector<std::string>{"toggle " + call->uuidString()}));
    });
}

TEST_F(CompanionDesktopViewTest, PointerGesturesAndACharacterChangePlayTheirMotionsThroughTheSprite) {
    onClock([&] {
        show();
        // Coming on screen waves once.
        EXPECT_EQ(motion(), A::waving);
        // A played motion has an identifier of its own, which tells a repeated wave from the one
        // still held.
        const UUID greeting = sprite().event->id;
        settle();
        EXPECT_EQ(sprite().event->id, greeting);

        // A click waves again and opens both panels.
        ASSERT_TRUE(character().handle()->accessibilityPerformPress());
        settle();
        EXPECT_NE(sprite().event->id, greeting);
        EXPECT_TRUE(state->isExpanded() && state->isComposerVisible());

        // The keyboard reaches the character too: Space is a click.
        character().setFocus();
        QTest::keyClick(&character(), Qt::Key_Space);
        settle();
        // Clicks act as a toggle on both panels together: the first opened them, Space closes them
        // and Return opens them again.
        EXPECT_FALSE(state->isExpanded() || state->isComposerVisible());
        QTest::keyClick(&character(), Qt::Key_Return);
        settle();
        EXPECT_TRUE(state->isExpanded() && state->isComposerVisible());

        // A double click jumps and closes them.
        CompanionPetDragView& handle = *character().handle();
        const QPointF centre = QRectF(handle.rect()).center();
        const auto mouse = [&](QEvent::Type type, QPointF offset, Qt::MouseButton button, Qt::MouseButtons buttons) {
            // Events are handed straight to the handle, with a global position worked out from the
            // local one as the window system would supply it. The cast reaches event() through its
            // public declaration in QObject.
            QMouseEvent event(type, centre + offset, handle.mapToGlobal(centre + offset), button, buttons, Qt::NoModifier);
            static_cast<QObject&>(handle).event(&event);
        };
        mouse(QEvent::MouseButtonPress, {}, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, {}, Qt::LeftButton, Qt::NoButton);
        // The second press comes 50 ms of virtual time after the first click. The four events keep
        // Qt's order for a double click: press, release, double click, release.
        clock.advance(50ms);
        mouse(QEvent::MouseButtonDblClick, {}, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, {}, Qt::LeftButton, Qt::NoButton);
        settle();
        EXPECT_EQ(motion(), A::jumping);
        EXPECT_FALSE(state->isExpanded() || state->isComposerVisible());
        // Moves well past the double click, so the presses below count as new gestures.
        clock.advance(1s);

        // Dragging the panel runs the way it went.
        handle.setPlacesWindows(true);
        for (const auto& [offset, running] : {std::pair{QPointF(40, 0), A::runningRight}, std::pair{QPointF(-40, 0), A::runningLeft}}) {
            mouse(QEvent::MouseButtonPress, {}, Qt::LeftButton, Qt::LeftButton);
            // A move names no button as its cause; the held one appears in the button state
            // instead. An offset of 40 to the right gives runningRight, one of 40 to the left
            // runningLeft.
            mouse(QEvent::MouseMove, offset, Qt::NoButton, Qt::LeftButton);
            mouse(QEvent::MouseButtonRelease, offset, Qt::LeftButton, Qt::NoButton);
            settle();
            EXPECT_EQ(motion(), running);
        }

        // Leaving the screen forgets the motion; coming back waves again.
        root->hide();
        settle();
        EXPECT_EQ(sprite().event, std::nullopt);
        root->show();
        settle();
        EXPECT_EQ(motion(), A::waving);

        // A new character forgets the gaze and waves, within the same appearance.
        view->viewModel().lookDirectionChanged(12);
        settle();
        EXPECT_EQ(sprite().lookDirection, 12);
        preferences->setCharacter(KORVELCompanionCharacter::tarin);
        settle();
        EXPECT_EQ(sprite().character, KORVELCompanionCharacter::tarin);
        // The gaze was at 12 just before and is dropped with the old character. The window stayed
        // on screen throughout, so the wave comes from the change of character.
        EXPECT_EQ(sprite().lookDirection, std::nullopt);
        EXPECT_EQ(motion(), A::waving);
        EXPECT_EQ(view->accessibleName(), "TARIN desktop companion");
    });
}

TEST_F(CompanionDesktopViewTest, AReplyEndingWhileShownPlaysItsReactionOnceAndReducedMotionOnlyRecordsIt) {
    onClock([&] {
        // The answer is still streaming and has an open request when the view first sees it, so
        // its end happens while it is on screen.
        KORVELSession session = addSession(KORVELTurnState::streaming);
        const UUID request = UUID::random();
        setRequest(session.id, request);
        show();
        select(session.id);

        session.turns.back().state = KORVELTurnState::completed;
        replace(session);
        // The turn's new state and the end of its request reach the view together, as no events
        // run between them.
        setRequest(session.id, std::nullopt);
        settle();
        EXPECT_EQ(motion(), A::review);
        // Kept to show that neither a refresh nor selecting the Session again plays the reaction a
        // second time.
        const UUID reaction = sprite().event->id;
        // The sprite shows the reaction as a one-shot motion over its idle base.
        EXPECT_EQ(sprite().animation, A::idle);
        view->refresh();
        settle();
        EXPECT_EQ(sprite().event->id, reaction);

        // Leaving and coming back plays nothing more for that turn, and the one sprite shown in
        // every content keeps the motion it already played.
        OskaSpriteView* spriteView = character().sprite();
        select(std::nullopt);
        select(session.id);
        EXPECT_EQ(sprite().event->id, reaction);
        EXPECT_EQ(character().sprite(), spriteView);

        // With reduced motion a failed reply plays nothing, yet counts as answered.
        reduceMotion = true;
        session.turns.push_back(turn(KORVELTurnRole::assistant, KORVELTurnState::streaming));
        replace(session);
        setRequest(session.id, UUID::random());
        settle();
        // Taken after the new streaming turn has settled, so a later difference could come only
        // from its failure.
        const std::optional<CompanionMotionEvent> held = sprite().event;
        session.turns.back().state = KORVELTurnState::failed;
        replace(session);
        setRequest(session.id, std::nullopt);
        settle();
        EXPECT_EQ(sprite().event, held);
        EXPECT_EQ(view->viewModel().lastTerminalReactionID(), session.turns.back().id);
    });
}

TEST_F(CompanionDesktopViewTest, TheCapsuleOpensSettingsAndStartsANewChatWithTheComposerFocused) {
    onClock([&] {
        show();
        // The capsule depends on the composer flag alone, so the responses can stay closed here.
        panels(false, true);
        CompanionWelcomeStack& welcome = *view->welcome();
        EXPECT_EQ(welcome.capsule()->height(), 52);
        EXPECT_EQ(welcome.settingsButton()->accessibleName(), "Settings");
        EXPECT_EQ(SymbolIcon::symbolOf(*welcome.settingsButton()), "gearshape");
        EXPECT_EQ(welcome.settingsButton()->toolTip(), "Settings");
        welcome.settingsButton()->click();
        EXPECT_EQ(log, (std::vector<std::string>{"settings"}));

        EXPECT_EQ(welcome.startChatButton()->text(), QString::fromUtf8("Start a new chat\u2026"));
        welcome.startChatButton()->click();
        settle();
        const std::optional<UUID> created = state->windowState().selectedSessionID();
        ASSERT_TRUE(created.has_value());
        // The new chat is a real Session in the model, not just a selection. No controller runs in
        // this test, so the focus request stays in place where it can be seen.
        EXPECT_TRUE(model->session(created).has_value());
        EXPECT_TRUE(state->focusRequestID().has_value());
        EXPECT_EQ(view->content(), Content::session);
    });
}

TEST_F(CompanionDesktopViewTest, TheNoticeShowsTheFirstModelMessageAndDismissClearsOnlyThatOne) {
    onClock([&] {
        model->errorMessage.set("Error");
        // Three messages compete. The error is shown first, and after its dismissal the
        // configuration message takes its place ahead of the fallback notice.
        model->configurationError.set("Configuration");
        model->fallbackNoticeMessage.set("Fallback");
        show();
        CompanionApplicationNotice& notice = *view->welcome()->notice();
        // Collapsed, the message is the attention of the Session-window button, which is not shown.
        EXPECT_EQ(view->viewModel().compactAttention(), "Error");
        panels(true, false);
        ASSERT_TRUE(shown(&notice));
        EXPECT_EQ(notice.message()->text(), "Error");
        // The limit of 72 makes a long message scroll instead of taking over the stack.
        EXPECT_LE(notice.scrollArea()->maximumHeight(), 72);

        notice.dismissButton()->click();
        settle();
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        EXPECT_EQ(model->configurationError(), "Configuration");
        EXPECT_EQ(notice.message()->text(), "Configuration");

        // A message replaced before the click is left alone.
        model->configurationError.set("Newer");
        // No events have run since the change, so the notice still shows `Configuration`. The
        // click finds `Newer` in the model, which isn't the message it was showing, and clears
        // nothing.
        notice.dismissButton()->click();
        EXPECT_EQ(model->configurationError(), "Newer");

        notice.openButton()->click();
        EXPECT_EQ(log, (std::vector<std::string>{"open -"}));
    });
}

TEST_F(CompanionDesktopViewTest, TheVoiceChatButtonIsDisabledByAStartIssueAndARefusedStartRestoresMessages) {
    onClock([&] {
        // Set before the view exists, so the button has to come up disabled.
        calls->issue = "Choose a model first.";
        show();
        CompanionVoiceChatButton& button = *character().voiceChatButton();
        EXPECT_FALSE(button.isEnabled());
        EXPECT_EQ(button.accessibleDescription(), "Choose a model first.");

        calls->issue.reset();
        // The issue sends no signal, so refresh() makes the view ask again. The button has changed
        // by the time it returns, without settle().
        view->refresh();
        EXPECT_TRUE(button.isEnabled());
        EXPECT_EQ(button.accessibleDescription(), "Start a hands-free conversation using the current Files to Send selection");

        // The call Session is refused: back to messages, with why in the summary.
        button.click();
        settle();
        // One attempt reached the workspace. Its empty answer is what turns the mode back to
        // messages.
        EXPECT_EQ(calls->begun, 1);
        EXPECT_EQ(state->interactionMode(), Mode::messages);
        EXPECT_EQ(view->content(), Content::welcome);
        // With both panels closed the summary is hidden, so the composer is opened to read it.
        panels(false, true);
        CompanionVoiceChatSummary& summary = *view->welcome()->summary();
        ASSERT_TRUE(shown(summary.endReasonRow()));
        EXPECT_EQ(summary.endReasonRow()->objectName(), "companion-voice-chat-end-reason");
        // Compared with the reason the call controller holds, so the test doesn't repeat its
        // wording.
        EXPECT_EQ(summary.endReasonText()->text(), qt(*state->controller.endReason()));
    });
}

TEST_F(CompanionDesktopViewTest, TheSummaryFollowsTheSavingOfTheEndedCall) {
    onClock([&] {
        show();
        // Gives the view a conversation to come back to once the call has ended.
        ASSERT_TRUE(view->viewModel().createConversation().has_value());
        ASSERT_TRUE(state->selectInteractionMode(Mode::call));
        const std::optional<UUID> call = state->beginCall(*model);
        ASSERT_TRUE(call.has_value());
        // Marked as loading before the call ends, so the end finds that Session still at work and
        // the summary reports saving.
        model->loadingSessionIDs.set(WorkspaceModel::SessionIDSet{*call});
        state->endCall(*model);
        panels(true, true);
        ASSERT_EQ(view->content(), Content::session);
        CompanionVoiceChatSummary& summary = *view->sessionSummary();
        ASSERT_TRUE(shown(summary.saveStatusRow()));
        EXPECT_EQ(summary.saveStatusRow()->objectName(), "companion-voice-chat-save-status");
        EXPECT_TRUE(shown(summary.savingProgress()));
        EXPECT_EQ(summary.saveStatusText()->text(), QString::fromUtf8("Saving voice chat\u2026"));

        model->loadingSessionIDs.set({});
        // A wait in real time, as advancing the virtual clock wouldn't move the state's executor.
        QTest::qWait(250);
        settle();
        EXPECT_FALSE(shown(summary.savingProgress()));
        EXPECT_EQ(summary.saveStatusText()->text(), "Voice chat saved");
        EXPECT_EQ(SymbolIcon::symbolOf(*summary.saveStatusIcon()), "checkmark.circle");
        ASSERT_TRUE(shown(summary.openInSessionsButton()));
        summary.openInSessionsButton()->click();
        EXPECT_EQ(log.back(), "open " + call->uuidString());
    });
}

TEST_F(CompanionDesktopViewTest, TheActionsRowCreatesConversationsAndTogglesTheResponses) {
    onClock([&] {
        const KORVELSession session = addSession();
        show();
        select(session.id);
        panels(false, true);
        CompanionDesktopActionsRow& row = *view->actionsRow();
        EXPECT_EQ(row.nameLabel()->text(), "NYLA");
        EXPECT_EQ(row.newConversationButton()->accessibleName(), "New Conversation");
        EXPECT_EQ(SymbolIcon::symbolOf(*row.newConversationButton()), "square.and.pencil");
        // Measured against the row, so the answer doesn't depend on whether something around the
        // row is hidden.
        EXPECT_FALSE(row.readingProfileIssue()->isVisibleTo(&row));
        EXPECT_EQ(row.readingProfileIssue()->objectName(), "companion-reading-profile-issue");
        // A reading voice that is gone says so under the row.
        preferences->setVoiceProfileID(UUID::random(), KORVELCompanionCharacter::oska);
        settle();
        // The expected text is asked of the Reader itself. The random profile identifier matches
        // no voice it has, which is what raises the issue.
        const std::optional<std::string> issue = reader->voiceProfilePlaybackIssue(preferences->voiceProfileID(KORVELCompanionCharacter::oska));
        ASSERT_TRUE(issue.has_value());
        EXPECT_TRUE(row.readingProfileIssue()->isVisibleTo(&row));
        EXPECT_EQ(row.readingProfileIssueText()->text(), qt(*issue));

        QToolButton& toggle = *row.responsesToggle();
        EXPECT_EQ(toggle.objectName(), "companion-responses-toggle");
        struct Face {
            const char* symbol;
            const char* label;
            const char* help;
        };
        // Each face is checked first and the button clicked after it: closed, open, closed. The
        // third click leaves the responses open.
        for (const Face& face : {Face{"bubble.left", "Show reply", "Show NYLA\u2019s reply"},
                                 Face{"bubble.left.fill", "Hide responses", "Hide responses; keep the input available"},
                                 Face{"bubble.left", "Show reply", "Show NYLA\u2019s reply"}}) {
            EXPECT_EQ(SymbolIcon::symbolOf(toggle), face.symbol);
            EXPECT_EQ(toggle.accessibleName(), face.label);
            EXPECT_EQ(toggle.toolTip(), QString::fromUtf8(face.help));
            toggle.click();
            settle();
        }

        row.newConversationButton()->click();
        settle();
        EXPECT_NE(state->windowState().selectedSessionID(), session.id);
        EXPECT_TRUE(state->focusRequestID().has_value());
    });
}

TEST_F(CompanionDesktopViewTest, TheOptionsMenuReadsStopsOpensAndHides) {
    onClock([&] {
        KORVELSession session = addSession();
        show();
        select(session.id);
        // This comes after the selection, so the answer already in the Session belongs to what the
        // presentation began with.
        state->beginPresentation(*model);
        settle();
        CompanionDesktopOptionsButton& options = *view->actionsRow()->optionsButton();
        EXPECT_EQ(options.objectName(), "companion-desktop-options");
        EXPECT_EQ(options.accessibleName(), "NYLA Options");
        EXPECT_EQ(options.toolTip(), "Reading and Companion Mode options");
        EXPECT_EQ(SymbolIcon::symbolOf(options), "ellipsis.circle");

        std::vector<QAction*> items = openOptions(options);
        QAction* readLatest = entry(items, "companion-read-latest");
        ASSERT_NE(readLatest, nullptr);
        // The answer was there when the presentation began.
        EXPECT_FALSE(readLatest->isEnabled());
        QStringList titles;
        // A dash marks a separator, so the grouping of the entries is checked along with their
        // order.
        for (QAction* action : items) titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
        EXPECT_EQ(titles, (QStringList{"Read Latest", "Open in KORVEL", "-", "Settings", "Hide NYLA"}));

        // A new answer can be read; while it is, the menu offers pausing and stopping it.
        session.turns.push_back(turn(KORVELTurnRole::assistant, KORVELTurnState::completed, "A newer answer."));
        replace(session);
        settle();
        // Fetched again because an entry's state is settled when the menu is prepared. The earlier
        // list describes the earlier opening.
        items = openOptions(options);
        ASSERT_TRUE(entry(items, "companion-read-latest")->isEnabled());
        entry(items, "companion-read-latest")->trigger();
        settle();
        const std::string source = session.turns.back().id.uuidString();
        EXPECT_TRUE(reader->activity().isActive(source));
        items = openOptions(options);
        QAction* pause = entry(items, "companion-pause-resume-menu");
        ASSERT_NE(pause, nullptr);
        EXPECT_EQ(pause->text(), QString::fromUtf8("Pause reading NYLA\u2019s reply"));
        ASSERT_NE(entry(items, "companion-stop-reading"), nullptr);
        EXPECT_EQ(entry(items, "companion-stop-reading")->text(), "Stop Reading");
        entry(items, "companion-stop-reading")->trigger();
        settle();
        EXPECT_TRUE(reader->activity().isIdle());
        // Stopping from the menu counts as interrupted, not as a reading that ran to its end.
        EXPECT_EQ(reader->lastPlaybackCompletion()->outcome, ReaderPlaybackOutcome::interrupted);

        // "Open in KORVEL" acts only while the menu's Session is still the selected one.
        items = openOptions(options);
        QAction* open = entry(items, "companion-open-in-korvel");
        // The selection changes while the entry is already in hand, as if the menu had been left
        // open. With its Session no longer selected the entry logs nothing; once selected again,
        // the same entry works.
        state->windowState().selectedSessionID.set(std::nullopt);
        open->trigger();
        EXPECT_TRUE(log.empty());
        state->windowState().selectedSessionID.set(session.id);
        open->trigger();
        entry(items, "companion-options-settings")->trigger();
        EXPECT_EQ(log, (std::vector<std::string>{"open " + session.id.uuidString(), "settings"}));
        entry(items, "companion-hide")->trigger();
        // Hiding goes through the preference; nothing here closes the window.
        EXPECT_FALSE(preferences->enabled());
    });
}

// ---- Pictures ----

class CompanionDesktopViewPictures : public CompanionDesktopViewTest {};

// Saves pictures of one window stage by stage, so a stage starts from what the one before left
// behind. The separate suite name lets the pictures be run apart from the other tests.
TEST_F(CompanionDesktopViewPictures, EachContentIsDrawn) {
    onClock([&] {
        personalisation->setFriendlyName("Ada");
        show();
        // Past the greeting wave.
        clock.advance(10s);
        settle();
        test::saveGrab(*root, "companion-desktop-compact");

        model->fallbackNoticeMessage.set("The local model is unavailable; KORVEL answered with the fallback model.");
        panels(true, true);
        test::saveGrab(*root, "companion-desktop-welcome");
        // The options of the composer capsule, open.
        CompanionDesktopOptionsButton& options = *view->welcome()->optionsButton();
        QMenu& menu = *options.optionsMenu();
        options.prepareMenu();
        // A menu is a window of its own and is missing from a grab of the root. Its place is
        // worked out in the root's coordinates so that it can be painted in afterwards.
        const QPoint where = options.mapTo(root.get(), QPoint(0, options.height()));
        menu.popup(options.mapToGlobal(QPoint(0, options.height())));
        settle();
        QImage picture = root->grab().toImage();
        {
            // The painter has a block of its own so that drawing has ended before the picture is
            // saved and examined.
            QPainter painter(&picture);
            // Keeps the menu inside the picture: at a width of 560, a menu 200 wide starts no
            // further right than 360, wherever the button is. The height is bounded in the same
            // way.
            painter.drawImage(QPoint(std::min(where.x(), picture.width() - menu.width()), std::min(where.y(), picture.height() - menu.height())),
                              menu.grab().toImage());
        }
        menu.hide();
        const std::filesystem::path path = test::artifactsFolder() / "companion-desktop-options.png";
        // QImage::save() doesn't create missing folders.
        std::filesystem::create_directories(path.parent_path());
        EXPECT_TRUE(picture.save(QString::fromStdString(path.string())));
        // A picture of one flat colour would mean that nothing was drawn, which a successful save
        // alone wouldn't reveal.
        EXPECT_FALSE(test::isOneFlatColour(picture));

        // Taken away so that the notice doesn't carry over into the Session and call pictures.
        model->fallbackNoticeMessage.set(std::nullopt);

        const KORVELSession session = addSession();
        select(session.id);
        state->beginPresentation(*model);
        panels(true, true);
        test::saveGrab(*root, "companion-desktop-session");

        ASSERT_TRUE(state->selectInteractionMode(Mode::call));
        ASSERT_TRUE(state->beginCall(*model).has_value());
        settle();
        test::saveGrab(*root, "companion-desktop-call");
    });
}

}  // namespace
}  // namespace korvel
