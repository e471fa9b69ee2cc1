/*
 * Drives the companion's native sprite view over the shipped artwork and checks which cell of
 * which sheet it shows at a given moment. A test edits the fixture's inputs, hands them over with
 * apply, moves virtual time with elapse, and reads the sprite layer's contents rectangle and
 * running keyframe animation. Motion sheets load on a second executor that runs only in
 * loadSheets, so a test can look at the view both before and after a sheet arrives. Events carry
 * an ID that the view records once it has dealt with them, and many tests check that a recorded
 * event does not play later. Some tests also save a picture of the view at desktop size.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QTest>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionSpriteDigests.h"
#include "Companion/OskaSpriteAtlasStore.h"
#include "Companion/OskaSpriteError.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Reader/ReaderSpeechProgress.h"
#include "Support/Artifacts.h"
#include "Support/PaintCounter.h"
#include "Support/ShippedCompanionSprites.h"
#include "Views/Companion/CompanionLayer.h"
#include "Views/Companion/OskaNativeSpriteView.h"
#include "Views/Companion/OskaSpriteView.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Animation = CompanionAnimation;
using Character = CompanionCharacter;
using Rect = CompanionUnitRect;
using Kind = CompanionMotionSheet::Kind;

using test::shippedAtlases;
using test::shippedResource;

// Rounds instead of truncating: a value such as 0.13 has no exact binary form and could otherwise
// land one nanosecond short of a cell boundary.
std::chrono::nanoseconds seconds(double value) { return std::chrono::nanoseconds(std::llround(value * 1e9)); }

// The tolerance absorbs the last-bit differences between fractions such as 3.0 / 11 reached by
// different sums; neighbouring cells lie at least 1/11 apart, so it cannot hide a wrong cell.
void expectRect(const Rect& actual, const Rect& expected, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-9) << what;
    EXPECT_NEAR(actual.width, expected.width, 1e-9) << what;
    EXPECT_NEAR(actual.height, expected.height, 1e-9) << what;
}

using test::PaintCounter;

// One sprite player on a virtual clock over the shipped sheets; motion sheets load on a
// background executor the test runs, and a look can be made to lack its sheets.
class OskaNativeSpriteViewTest : public ::testing::Test {
protected:
    // Declaration order matters here: the caches below take pointers to these executors, and the
    // view takes pointers to the caches, so each must be built after what it points to and
    // destroyed before it.
    TestExecutor clock;
    TestExecutor background;
    bool waveFails = false;
    std::set<Character> missing;
    // The flag is read when a sheet is loaded, not when the cache is built, so a test has to set
    // waveFails before the wave sheet is requested.
    CompanionMotionCache sheets{[this](const CompanionMotionSheet& sheet) {
                                    if (waveFails && sheet.kind == Kind::wave) throw OskaSpriteError(OskaSpriteError::Code::missingResource);
                                    return sheet.load(shippedResource, builtInCompanionSpriteDigests());
                                },
                                &background};
    NYLAMouthFrameCache frames{{}, &clock};
    std::unique_ptr<OskaNativeSpriteView> view;
    PaintCounter paints;
    CompanionSpritePresentation inputs;

    OskaNativeSpriteViewTest() {
        onMain([&] { make(); });
    }
    // The view is dropped inside a clock job while the clock, the caches and the paint counter
    // still exist; leaving it to the member destructors would destroy it outside any job.
    ~OskaNativeSpriteViewTest() override {
        onMain([&] { view.reset(); });
    }
    void make() {
        view = std::make_unique<OskaNativeSpriteView>(
            clock, &sheets,
            [this](Character character, CompanionDressColour colour, CompanionTarinOutfit outfit) {
                // Looked up on each request, so adding a character to the set does not change
                // artwork already installed. The tests then change the character or outfit to make
                // the view ask again.
                if (missing.contains(character)) {
                    return OskaSpriteAtlas::Outcome::failure(OskaSpriteError(OskaSpriteError::Code::missingResource));
                }
                return shippedAtlases().atlas(character, colour, outfit);
            },
            &frames);
        // A fixed answer keeps the machine's own reduced-motion setting from deciding whether
        // animations run.
        view->setReduceMotionSource([] { return false; });
        view->resize(192, 208);
        view->installEventFilter(&paints);
        inputs.size = 192;
        inputs.isAnimating = true;
        inputs.lookSectorCount = 16;
    }

    // The view's caches belong to the clock: everything that may reach them runs as its job.
    template <class F>
    void onMain(F step) {
        // The job can refer to step by reference because runUntilIdle finishes it before this
        // function returns.
        clock.post([&] { step(); });
        clock.runUntilIdle();
    }
    void show() {
        onMain([&] {
            view->show();
            // A shown window is exposed only after events have been handled, and the view holds
            // events until then, so tests must not go on before this wait ends.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
            QApplication::processEvents();
        });
    }
    void hide() {
        onMain([&] {
            view->hide();
            QApplication::processEvents();
        });
    }
    void processEvents() {
        onMain([] { QApplication::processEvents(); });
    }
    // Edits to inputs reach the view only here. An event stays in inputs until it is replaced, so
    // a second call passes the same event ID again.
    void apply(bool reduceMotion = false) {
        onMain([&] { view->setInputs(inputs, reduceMotion); });
    }
    // Installs a new source and does not call setInputs, so any change seen afterwards comes from
    // the view's own update.
    void reduceMotion(bool on) {
        onMain([&] { view->setReduceMotionSource([on] { return on; }); });
    }
    // The background executor loads, then the clock takes up the result, which may ask for another
    // sheet. Repeating the pair covers up to four such hand-overs.
    void loadSheets() {
        for (int round = 0; round < 4; ++round) {
            background.runUntilIdle();
            clock.runUntilIdle();
        }
    }
    // Saves what the view shows at a desktop size: NYLA's standard one, 240 points wide, or
    // TARIN's large one, 258.462 points wide (whole points here).
    void saveAtDesktopSize(const std::string& name, QSize size = QSize(240, 260)) {
        onMain([&] {
            view->resize(size);
            QApplication::processEvents();
            test::saveGrab(*view, name);
            // Back to the fixture's size, so that later checks do not depend on whether a picture
            // was saved.
            view->resize(192, 208);
        });
    }
    // Paint requests made while the clock advances are delivered afterwards, and Qt merges several
    // into one paint. A test that counts paints must therefore step by less than one cell's
    // duration.
    void elapse(double value) {
        clock.advance(seconds(value));
        processEvents();
    }

    CompanionLayer& sprite() { return *view->spriteLayer(); }
    // Takes the rectangle as presented at the clock's current time, with a running animation
    // applied. std::get throws if the layer returns another kind of value.
    Rect shown() { return std::get<Rect>(sprite().presentedValue(CompanionLayerProperty::contentsRect, clock.now())); }
    const CompanionKeyframeAnimation* running() { return sprite().animation(OskaNativeSpriteView::framesKey); }
    std::size_t runningFrames() { return running() ? running()->valueCount() : 0; }
    // Needs an installed atlas, so it cannot be used once the placeholder is shown.
    Rect firstFrame(Animation animation) { return view->atlas()->manifest.frames(animation).front(); }
    // Each call makes a new ID, so two jumps are two separate events even with the same animation.
    CompanionMotionEvent event(Animation animation) { return CompanionMotionEvent{UUID::random(), animation}; }
};

TEST_F(OskaNativeSpriteViewTest, WorkingLoopsOnItsSevenCellsAndRepaintsOnlyWhileShown) {
    show();
    inputs.animation = Animation::working;
    apply();
    const CompanionKeyframeAnimation* loop = running();
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(loop->repeatsForever);
    EXPECT_EQ(loop->valueCount(), 7u);
    // Key times in milliseconds: five cells of 120 and a last one of 220 make 820. The seventh key
    // falls on the end of the cycle, which leaves six changes per cycle for the paint count below.
    const std::vector<double> expected{0, 120, 240, 360, 480, 600, 820};
    ASSERT_EQ(loop->keyTimes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(loop->keyTimes[i], expected[i] / 820, 1e-9) << i;
    EXPECT_NEAR(loop->duration, 0.82, 1e-9);
    // Just past the second key at 0.12 s, so the second cell, one eighth of the sheet further
    // along x, is showing.
    elapse(0.13);
    expectRect(shown(), Rect{0.125, 3.0 / 11, 0.125, 1.0 / 11}, "working at 0.13 s");
    saveAtDesktopSize("companion-sprite-working");

    // Saving the picture resized the view twice; the paints this caused are delivered before the
    // counter is cleared.
    processEvents();
    paints.count = 0;
    // 82 steps of 0.1 s make 8.2 s, ten cycles of 0.82 s. A step is shorter than the shortest cell
    // of 0.12 s, so no two changes fall into one step and merge into one paint.
    for (int step = 0; step < 82; ++step) elapse(0.1);
    EXPECT_NEAR(paints.count, 60, 1) << "six cell changes per 0.82 s cycle, ten cycles";

    hide();
    paints.count = 0;
    elapse(8.2);
    EXPECT_EQ(paints.count, 0);
    EXPECT_EQ(running(), nullptr) << "hidden, the base shows its first cell still";
    expectRect(shown(), firstFrame(Animation::working), "hidden");
}

TEST_F(OskaNativeSpriteViewTest, OtherBasesHoldTheirFirstCell) {
    show();
    for (const Animation base : {Animation::review, Animation::failed, Animation::idle}) {
        inputs.animation = base;
        apply();
        EXPECT_EQ(running(), nullptr) << static_cast<int>(base);
        expectRect(shown(), firstFrame(base), "base");
        // A second is longer than a whole working cycle, so a loop started by mistake would very
        // likely be caught on another cell, and the check above finds no animation at all.
        elapse(1);
        expectRect(shown(), firstFrame(base), "still a second later");
    }
    saveAtDesktopSize("companion-sprite-idle");
}

TEST_F(OskaNativeSpriteViewTest, AWaveOverWorkingIsDroppedAndTheLoopGoesOn) {
    show();
    inputs.animation = Animation::working;
    apply();
    inputs.event = event(Animation::waving);
    apply();
    // The wave counts as consumed although it did not play, so it cannot turn up later when
    // working ends.
    EXPECT_TRUE(view->motion().consumedEventIDs.contains(inputs.event->id));
    EXPECT_FALSE(view->motion().activeEvent);
    EXPECT_EQ(view->installedAnimation(), Animation::working);
    EXPECT_EQ(runningFrames(), 7u);
}

// The offscreen platform keeps every shown window exposed (only hiding unexposes it), so a
// minimised window stands for one the desktop does not show.
TEST_F(OskaNativeSpriteViewTest, AJumpWhileTheWindowIsHiddenOrMinimisedIsConsumedAndNeverPlays) {
    struct Case {
        const char* name;
        std::function<void(QWidget&)> conceal;
        std::function<void(QWidget&)> reveal;
    };
    const std::vector<Case> cases{
        {"hidden", [](QWidget& window) { window.hide(); }, [](QWidget& window) { window.show(); }},
        {"minimised", [](QWidget& window) { window.showMinimized(); }, [](QWidget& window) { window.showNormal(); }},
    };
    // The view has to be shown once before it is concealed: an event that arrives before the first
    // show is held and played later, not consumed.
    show();
    apply();
    for (const Case& c : cases) {
        onMain([&] {
            c.conceal(*view);
            QApplication::processEvents();
        });
        // A fresh event for each case; the one from the case before is already consumed and would
        // prove nothing.
        inputs.event = event(Animation::jumping);
        apply();
        EXPECT_TRUE(view->motion().consumedEventIDs.contains(inputs.event->id)) << c.name;
        EXPECT_EQ(running(), nullptr) << c.name;
        onMain([&] {
            c.reveal(*view);
            EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
            QApplication::processEvents();
        });
        // Shows that the reveal step took effect, so the missing animation below is not due to a
        // window that is still minimised.
        EXPECT_FALSE(view->isMinimized()) << c.name;
        EXPECT_EQ(running(), nullptr) << c.name << ": the consumed jump does not play once shown";
        expectRect(shown(), firstFrame(Animation::idle), c.name);
    }
}

TEST_F(OskaNativeSpriteViewTest, AJumpBeforeTheFirstShowPlaysOnceShownThenTheBaseReturns) {
    inputs.event = event(Animation::jumping);
    apply();
    EXPECT_FALSE(view->motion().consumedEventIDs.contains(inputs.event->id)) << "held until first shown";
    show();
    ASSERT_EQ(view->installedEventID(), inputs.event->id);
    EXPECT_EQ(runningFrames(), 6u) << "five cells and the first again";
    EXPECT_NEAR(running()->duration, 0.84, 1e-9);
    // Just past the jump's 0.84 s, so its end has been handled and the base is back.
    elapse(0.85);
    EXPECT_FALSE(view->installedEventID());
    EXPECT_FALSE(view->motion().activeEvent);
    expectRect(shown(), firstFrame(Animation::idle), "back to the base");
    apply();
    EXPECT_EQ(running(), nullptr) << "the same inputs again do not replay it";
}

TEST_F(OskaNativeSpriteViewTest, AWaveWaitsForItsSheetThenPlaysTwentyFourCellsInOneSecond) {
    show();
    apply();
    inputs.event = event(Animation::waving);
    apply();
    EXPECT_EQ(running(), nullptr);
    // The wave is neither dropped nor replaced by the main sheet's waving row while its sheet is
    // still loading.
    expectRect(shown(), firstFrame(Animation::idle), "while the sheet loads");
    loadSheets();
    ASSERT_TRUE(view->currentSheet());
    EXPECT_EQ(view->currentSheet()->kind, Kind::wave);
    ASSERT_EQ(runningFrames(), 24u);
    EXPECT_NEAR(running()->duration, 1.0, 1e-9);
    elapse(0.5);
    // Half of 24 cells is cell 12. With 8 cells to a row that is column 4 of row 1, so x is 4/8
    // and y is 1/3.
    expectRect(shown(), Rect{0.5, 1.0 / 3, 0.125, 1.0 / 3}, "at 0.5 s");
    saveAtDesktopSize("companion-sprite-wave");
    apply();
    EXPECT_EQ(view->installedEventID(), inputs.event->id) << "the same inputs leave the wave playing";
    // Together with the 0.5 s above this makes 1.01 s, just past the end of the wave.
    elapse(0.51);
    EXPECT_FALSE(view->currentSheet());
    expectRect(shown(), firstFrame(Animation::idle), "the main sheet again");
    // The rectangle alone does not tell which sheet it is cut from, so the image is compared as
    // well.
    EXPECT_EQ(sprite().contents(), view->atlas()->image);
}

TEST_F(OskaNativeSpriteViewTest, AFailingWaveSheetPlaysTheMainSheetsWavingRow) {
    waveFails = true;
    show();
    apply();
    inputs.event = event(Animation::waving);
    apply();
    // Runs the load that throws; only after this failure does the view fall back to the shorter
    // row.
    loadSheets();
    EXPECT_FALSE(view->currentSheet());
    EXPECT_EQ(runningFrames(), 5u) << "four cells and the first again";
    EXPECT_EQ(view->installedEventID(), inputs.event->id);
}

TEST_F(OskaNativeSpriteViewTest, GazeShowsLookCellsUntilItsSheetLoadsThenTurns) {
    show();
    inputs.lookSectorCount = 64;
    inputs.lookDirection = 63;
    apply();
    // The main sheet has 16 looks. Direction 63 of 64 equals 15.75 of 16, which is nearest to 16
    // and so wraps round to look 0.
    expectRect(shown(), Rect{0, 1.0 / 11, 0.125, 1.0 / 11}, "look 0 while the gaze sheet loads");
    loadSheets();
    // The gaze sheet has 8 rows of 8, and y is measured from the bottom. Cell 63 is column 7 of
    // row 7, so x is 7/8 and y is 1 - 8/8 = 0.
    expectRect(shown(), Rect{0.875, 0, 0.125, 0.125}, "gaze 63");
    // The gaze cell fades in over the look cell of the main sheet in 0.08 s.
    const auto fadeFrom = [&](double after) { return sprite().presentedFade(clock.now() + seconds(after)); };
    const auto halfway = fadeFrom(0.04);
    ASSERT_TRUE(halfway);
    EXPECT_NEAR(halfway->progress, 0.5, 1e-9);
    EXPECT_EQ(halfway->from.contents, view->atlas()->image);
    expectRect(halfway->from.contentsRect, Rect{0, 1.0 / 11, 0.125, 1.0 / 11}, "faded from the look cell");
    EXPECT_FALSE(fadeFrom(0.081)) << "over after 0.08 s";
    saveAtDesktopSize("companion-sprite-gaze");

    inputs.lookDirection = 5;
    inputs.lookSectorCount = 16;
    apply();
    elapse(2);
    // Direction 5 of 16 becomes 5 * 64 / 16 = 20 on the gaze sheet: column 4 of row 2, so x is 4/8
    // and y is 1 - 3/8 = 0.625.
    EXPECT_EQ(view->gazeTarget(), 20);
    expectRect(shown(), Rect{0.5, 0.625, 0.125, 0.125}, "gaze 20");

    inputs.lookDirection = 0;
    inputs.lookSectorCount = 64;
    apply();
    // Lets the turn to 0 finish, so that the next turn starts from a known cell. The turn to 2 is
    // then read before any time passes, while it still runs.
    elapse(2);
    inputs.lookDirection = 2;
    apply();
    ASSERT_NE(running(), nullptr);
    const auto& cells = std::get<std::vector<Rect>>(running()->values);
    ASSERT_EQ(cells.size(), 3u);
    const CompanionMotionSheet gaze{Character::oska, CompanionDressColour::blue, CompanionTarinOutfit::black, Kind::gaze};
    for (int i = 0; i < 3; ++i) expectRect(cells[static_cast<std::size_t>(i)], gaze.frame(i), "turn over 0, 1, 2");

    // Neither pair gives a gaze: a count of 32 is not taken up, although 3 of 32 would fall on
    // cell 6 of 64, and a direction below zero is none at all.
    for (const auto& [direction, sectors] : std::vector<std::pair<int, int>>{{3, 32}, {-1, 16}}) {
        inputs.lookDirection = direction;
        inputs.lookSectorCount = sectors;
        apply();
        elapse(1);
        expectRect(shown(), firstFrame(Animation::idle), "no gaze");
    }
}

TEST_F(OskaNativeSpriteViewTest, ListeningAndReducedMotionShowStillCells) {
    show();
    inputs.isListening = true;
    // Listening wins over an event that arrives with it, and the jump is used up, so it does not
    // start when listening ends.
    inputs.event = event(Animation::jumping);
    apply();
    expectRect(shown(), Rect{0.125, 1.0 / 11, 0.125, 1.0 / 11}, "listening");
    EXPECT_TRUE(view->motion().consumedEventIDs.contains(inputs.event->id));
    saveAtDesktopSize("companion-sprite-listening");

    inputs.isListening = false;
    inputs.animation = Animation::working;
    // Reduced motion can come from this argument or from the source set below; either one alone is
    // enough to stop the loop.
    apply(true);
    EXPECT_EQ(running(), nullptr);
    expectRect(shown(), firstFrame(Animation::working), "reduced motion");
    reduceMotion(true);
    apply();
    EXPECT_EQ(running(), nullptr) << "the desktop's setting reduces motion as well";
    // There is no apply after this, so the loop can only come back if setting the source makes the
    // view update itself.
    reduceMotion(false);
    EXPECT_EQ(runningFrames(), 7u) << "its change runs the update again";
}

TEST_F(OskaNativeSpriteViewTest, WhileTheReplyIsSpokenTheSpriteHidesAndEventsAreConsumed) {
    double uptime = 1000;
    ReaderSpeechProgress progress{clock, [&] { return uptime; }};
    const UUID utterance = UUID::random();
    show();
    inputs.speechProgress = &progress;
    // The progress is published under the same ID, which ties the speech to this view's reply.
    inputs.speechSourceIDs = {"REPLY"};
    apply();
    onMain([&] { progress.publish("REPLY", utterance, ReaderSpeechCue::Kind::started(), 0.5f); });
    ASSERT_TRUE(view->speakingRenderer().isPresenting());
    EXPECT_TRUE(sprite().isHidden());
    inputs.event = event(Animation::jumping);
    apply();
    EXPECT_TRUE(view->motion().consumedEventIDs.contains(inputs.event->id));
    EXPECT_EQ(running(), nullptr);
    onMain([&] { progress.publish("REPLY", utterance, ReaderSpeechCue::Kind::finished(), 0.5f); });
    // Gives the speaking renderer time to end its presentation after the finished cue; the sprite
    // is checked only after that.
    elapse(1);
    EXPECT_FALSE(view->speakingRenderer().isPresenting());
    EXPECT_FALSE(sprite().isHidden());
    EXPECT_EQ(running(), nullptr) << "the consumed jump does not play afterwards";
    // The progress is local to this test, but the view lives until the fixture is destroyed, so
    // the pointer has to be taken back before the test returns.
    onMain([&] { inputs.speechProgress = nullptr; view->setInputs(inputs); });
}

TEST_F(OskaNativeSpriteViewTest, ColourNormalisesPerCharacterAndAMissingSheetShowsThePlaceholder) {
    show();
    inputs.character = Character::korvel;
    inputs.dressColour = CompanionDressColour::red;
    apply();
    EXPECT_EQ(view->dressColour(), CompanionDressColour::blue);
    // Counted from here, so the artwork installs made so far do not matter.
    const int installs = view->artworkInstallCount();
    inputs.dressColour = CompanionDressColour::pink;
    apply();
    EXPECT_EQ(view->artworkInstallCount(), installs) << "korvel has no dress colours";
    inputs.character = Character::oska;
    apply();
    inputs.dressColour = CompanionDressColour::red;
    apply();
    // One install for the change to oska, which does use the pink already set, and one for the
    // change from pink to red.
    EXPECT_EQ(view->artworkInstallCount(), installs + 2);
    EXPECT_EQ(view->dressColour(), CompanionDressColour::red);

    missing.insert(Character::korvel);
    inputs.character = Character::korvel;
    inputs.animation = Animation::working;
    apply();
    EXPECT_EQ(view->atlas(), nullptr);
    // Must hold before front() is called below, because front() on an empty list is undefined.
    ASSERT_EQ(sprite().sublayers().size(), 1u);
    ASSERT_TRUE(sprite().sublayers().front()->text());
    EXPECT_EQ(sprite().sublayers().front()->text()->text, QStringLiteral("KORVEL\nunavailable"));
    EXPECT_EQ(sprite().sublayers().front()->text()->pixelSize, 10);
    EXPECT_EQ(running(), nullptr);
    saveAtDesktopSize("companion-sprite-unavailable");
}

TEST_F(OskaNativeSpriteViewTest, TarinPlaysItsOwnSheetsAtTheLargeSize) {
    const QSize large(258, 280);
    show();
    inputs.character = Character::tarin;
    apply();
    ASSERT_NE(view->atlas(), nullptr);
    EXPECT_EQ(view->character(), Character::tarin);
    expectRect(shown(), firstFrame(Animation::idle), "idle");
    saveAtDesktopSize("companion-sprite-tarin-idle", large);

    inputs.animation = Animation::working;
    apply();
    elapse(0.13);
    // The second cell comes from TARIN's own manifest, so the check follows that sheet's layout
    // and not numbers taken from another character.
    expectRect(shown(), view->atlas()->manifest.frames(Animation::working).at(1), "working at 0.13 s");
    saveAtDesktopSize("companion-sprite-tarin-working", large);

    inputs.animation = Animation::idle;
    inputs.isListening = true;
    apply();
    const std::optional<Rect> listening = view->atlas()->manifest.listeningFrame();
    ASSERT_TRUE(listening);
    expectRect(shown(), *listening, "listening");
    saveAtDesktopSize("companion-sprite-tarin-listening", large);
    inputs.isListening = false;

    inputs.lookSectorCount = 64;
    inputs.lookDirection = 63;
    apply();
    loadSheets();
    ASSERT_TRUE(view->currentSheet());
    EXPECT_EQ(view->currentSheet()->character, Character::tarin);
    EXPECT_EQ(view->currentSheet()->kind, Kind::gaze);
    expectRect(shown(), view->currentSheet()->frame(63), "gaze 63");
    saveAtDesktopSize("companion-sprite-tarin-gaze", large);
    // Ends the gaze and lets the view return to its base, so the wave below starts from the main
    // sheet.
    inputs.lookDirection.reset();
    apply();
    elapse(1);

    inputs.event = event(Animation::waving);
    apply();
    loadSheets();
    ASSERT_TRUE(view->currentSheet());
    EXPECT_EQ(view->currentSheet()->kind, Kind::wave);
    EXPECT_EQ(runningFrames(), 24u);
    elapse(0.5);
    expectRect(shown(), Rect{0.5, 1.0 / 3, 0.125, 1.0 / 3}, "wave at 0.5 s");
    saveAtDesktopSize("companion-sprite-tarin-wave", large);
    elapse(0.51);

    missing.insert(Character::tarin);
    // The new outfit makes the view look up its atlas again, and this time the lookup fails.
    inputs.tarinOutfit = CompanionTarinOutfit::white;
    apply();
    EXPECT_EQ(view->atlas(), nullptr);
    ASSERT_EQ(sprite().sublayers().size(), 1u);
    EXPECT_EQ(sprite().sublayers().front()->text()->text, QStringLiteral("TARIN\nunavailable"));
    saveAtDesktopSize("companion-sprite-tarin-unavailable", large);
}

TEST_F(OskaNativeSpriteViewTest, TheWidgetIsSizeWideAnd208Over192OfThatTall) {
    // This second view uses the same caches, so it is built, used and destroyed within one clock
    // job.
    onMain([&] {
        OskaSpriteView sized(clock, &sheets, {}, &frames);
        inputs.size = 192;
        sized.setInputs(inputs, true);
        EXPECT_EQ(sized.sizeHint(), QSize(192, 208));
        EXPECT_EQ(sized.inputs(), inputs);
    });
}

}  // namespace
}  // namespace korvel
