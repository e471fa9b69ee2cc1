/*
 * Drives a sidebar launcher button through its preferences, its reduce-motion source and its
 * artwork source, and checks what it then shows, says and clicks. A shared fixture feeds the
 * launcher closures that read plain flags, so a test flips a flag or a preference and looks at the
 * result on the launcher. Waves are told apart by the id of the motion event. The last test hands
 * the launcher a sprite clock and caches and does its work on that executor.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <QTest>

#include <set>

#include "Companion/CompanionPreferences.h"
#include "Support/Artifacts.h"
#include "Views/Shell/SymbolIcon.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Companion/CompanionMotionCache.h"
#include "Companion/NYLAMouthFrameCache.h"
#include "Views/Companion/OskaSpriteView.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"
#include "Support/TemporaryUserDefaults.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// A round figure on a transparent square, standing in for a character's still picture.
DefaultCompanionLauncher::SidebarArtwork figure(QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(14, 6, 36, 36));
    painter.drawRoundedRect(QRectF(18, 40, 28, 22), 8, 8);
    // Painting has to end before the image is measured and copied into the result.
    painter.end();
    return {image, DefaultCompanionLauncher::verticalInkOffsetRatio(image)};
}

// The closures given to the launcher capture `this`, so the fixture must stay where it was built;
// a copy or a move would leave them pointing at the old object.
struct LauncherFixture {
    CompanionPreferences preferences{test::temporaryUserDefaults(), "en-US"};
    int actions = 0;
    bool reduceMotion = false;
    bool hasArtwork = true;
    // Declared last: it is built from `preferences` and counts into `actions`, and members are
    // destroyed in reverse order, so both outlive it.
    DefaultCompanionLauncher launcher{preferences, [this] { ++actions; }, CompanionAnimation::idle, 44};

    LauncherFixture() {
        launcher.setReduceMotionSource([this] { return reduceMotion; });
        launcher.setArtworkSource([this](KORVELCompanionCharacter character, CompanionDressColour, CompanionTarinOutfit)
                                      -> std::optional<DefaultCompanionLauncher::SidebarArtwork> {
            // Read at each request, so a test can take the artwork away after construction.
            if (!hasArtwork) return std::nullopt;
            return figure(character == KORVELCompanionCharacter::oska ? QColor(200, 60, 90) : QColor(40, 90, 200));
        });
    }

    // Returns the id of the current wave, or nothing when no motion event is set. An event with
    // another animation fails the calling test here.
    std::optional<UUID> waveID() const {
        const auto& event = launcher.state().motionEvent();
        if (!event) return std::nullopt;
        EXPECT_EQ(event->animation, CompanionAnimation::waving);
        return event->id;
    }
};

}  // namespace

TEST(DefaultCompanionLauncher, NamesTheDefaultCharacterAndWavesOnceWhenItChanges) {
    LauncherFixture f;
    EXPECT_EQ(f.launcher.objectName(), "open-default-companion");
    EXPECT_EQ(f.launcher.toolTip(), "Open NYLA");
    EXPECT_EQ(f.launcher.accessibleName(), "Open NYLA");
    EXPECT_EQ(f.launcher.accessibleDescription(), "Open your default companion");
    // The 44-point artwork plus a 4-point margin on both sides: 44 + 2 * 4 = 52.
    EXPECT_EQ(f.launcher.sizeHint(), QSize(52, 52));

    // The still picture without the sidebar companion, and no wave.
    f.launcher.show();
    EXPECT_EQ(f.launcher.artwork(), DefaultCompanionLauncher::Artwork::still);
    EXPECT_FALSE(f.waveID().has_value());
    saveGrab(f.launcher, "default-companion-launcher-still");

    f.preferences.setShowsSidebarCompanion(true);
    EXPECT_EQ(f.launcher.artwork(), DefaultCompanionLauncher::Artwork::sprite);
    // Kept by value, because the next wave replaces the event it was read from.
    const auto first = f.waveID();
    ASSERT_TRUE(first.has_value());
    f.launcher.state().setCursorDirection(17);
    EXPECT_EQ(f.launcher.spritePresentation().lookDirection, 17);
    saveGrab(f.launcher, "default-companion-launcher-sprite");

    f.preferences.setDefaultCharacter(KORVELCompanionCharacter::korvel);
    EXPECT_EQ(f.launcher.toolTip(), "Open KORVEL");
    EXPECT_EQ(f.launcher.accessibleName(), "Open KORVEL");
    const auto second = f.waveID();
    ASSERT_TRUE(second.has_value());
    // A new id is what marks a second wave; the animation is the same for both.
    EXPECT_NE(*second, *first);
    // The direction 17 set above belonged to the former character and is dropped with it.
    EXPECT_EQ(f.launcher.state().cursorDirection(), std::nullopt);
    const CompanionSpritePresentation sprite = f.launcher.spritePresentation();
    EXPECT_EQ(sprite.character, KORVELCompanionCharacter::korvel);
    // The height of 44 is scaled by the 192 to 208 proportion, which gives a width of about 40.6.
    EXPECT_DOUBLE_EQ(sprite.size, 44.0 * 192 / 208);
    EXPECT_TRUE(sprite.isAnimating);
    EXPECT_EQ(sprite.lookSectorCount, 64);
    EXPECT_EQ(sprite.event, f.launcher.state().motionEvent());
    saveGrab(f.launcher, "default-companion-launcher-korvel");

    // An unrelated change waves no more.
    f.preferences.setEnabled(true);
    // The same id as before means that the old event is still there and no new one was made.
    EXPECT_EQ(f.waveID(), second);

    // Turning the sidebar companion off clears the wave and the gaze; leaving the view too.
    f.preferences.setShowsSidebarCompanion(false);
    EXPECT_FALSE(f.launcher.state().motionEvent().has_value());
    f.preferences.setShowsSidebarCompanion(true);
    // Turning the companion on has just set a new wave, and this adds a gaze, so hiding the
    // launcher has both to clear.
    f.launcher.state().setCursorDirection(3);
    f.launcher.hide();
    EXPECT_FALSE(f.launcher.state().motionEvent().has_value());
    EXPECT_FALSE(f.launcher.state().cursorDirection().has_value());
}

TEST(DefaultCompanionLauncher, ReduceMotionStopsTheWaveTheAnimationAndTheGaze) {
    LauncherFixture f;
    f.preferences.setShowsSidebarCompanion(true);
    f.launcher.show();
    ASSERT_TRUE(f.waveID().has_value());
    f.launcher.state().setCursorDirection(5);

    f.reduceMotion = true;
    // The launcher reads the flag through its source, so the flag is changed first and the
    // launcher is told afterwards.
    f.launcher.reduceMotionSettingChanged();
    EXPECT_FALSE(f.launcher.state().motionEvent().has_value());
    EXPECT_FALSE(f.launcher.state().cursorDirection().has_value());
    // A gaze set while motion is reduced must still not reach the presentation, which is why it is
    // read after this call.
    f.launcher.state().setCursorDirection(9);
    const CompanionSpritePresentation sprite = f.launcher.spritePresentation();
    EXPECT_FALSE(sprite.isAnimating);
    EXPECT_EQ(sprite.lookDirection, std::nullopt);

    // Coming into view or a new character waves no more.
    f.launcher.hide();
    f.launcher.show();
    // The character still changes under reduced motion: the tooltip follows it, only the wave is
    // left out.
    f.preferences.setDefaultCharacter(KORVELCompanionCharacter::tarin);
    EXPECT_FALSE(f.waveID().has_value());
    EXPECT_EQ(f.launcher.toolTip(), "Open TARIN");

    // Switching it off again changes nothing by itself.
    f.reduceMotion = false;
    f.launcher.reduceMotionSettingChanged();
    EXPECT_FALSE(f.waveID().has_value());
}

TEST(DefaultCompanionLauncher, WithoutArtworkShowsThePersonSymbolAndTheWholeSquareClicks) {
    LauncherFixture f;
    f.hasArtwork = false;
    // The clicks below use positions inside a 52 by 52 square, so the launcher gets exactly that
    // size first.
    f.launcher.resize(f.launcher.sizeHint());
    f.launcher.show();
    EXPECT_EQ(f.launcher.artwork(), DefaultCompanionLauncher::Artwork::symbol);
    EXPECT_FALSE(SymbolIcon::icon("person.crop.circle").isNull());
    saveGrab(f.launcher, "default-companion-launcher-symbol");

    // The 4-point margin belongs to the button: a corner and an edge click.
    QTest::mouseClick(&f.launcher, Qt::LeftButton, {}, QPoint(1, 1));
    // 51 is the last column of a square 52 points wide, as columns count from 0.
    QTest::mouseClick(&f.launcher, Qt::LeftButton, {}, QPoint(51, 26));
    EXPECT_EQ(f.actions, 2);
    // And the keyboard reaches it.
    f.launcher.setFocus();
    QTest::keyClick(&f.launcher, Qt::Key_Space);
    EXPECT_EQ(f.actions, 3);
}

TEST(DefaultCompanionLauncher, WithASpriteClockTheSidebarCompanionIsTheLiveSprite) {
    // The executor and the caches are declared outside the posted work, so they outlive the
    // fixture whose launcher holds their addresses.
    TestExecutor clock;
    CompanionMotionCache sheets{{}, &clock};
    NYLAMouthFrameCache mouths{{}, &clock};
    clock.post([&] {
        LauncherFixture f;
        // The clock is set before the launcher is shown, yet a sprite view appears only once the
        // preference is on.
        f.launcher.setSpriteClock(&clock, &sheets, &mouths);
        f.launcher.show();
        EXPECT_EQ(f.launcher.sprite(), nullptr) << "no live sprite without the sidebar companion";
        f.preferences.setShowsSidebarCompanion(true);
        ASSERT_NE(f.launcher.sprite(), nullptr);
        EXPECT_EQ(f.launcher.sprite()->inputs(), f.launcher.spritePresentation());
        EXPECT_EQ(f.launcher.sprite()->size(), f.launcher.sprite()->sizeHint());
        // The sprite lies over the button, so it has to let mouse events through or it would take
        // the clicks.
        EXPECT_TRUE(f.launcher.sprite()->testAttribute(Qt::WA_TransparentForMouseEvents));
        f.launcher.state().setCursorDirection(17);
        f.launcher.setAnimation(CompanionAnimation::working);
        // A change made on the launcher must arrive in the inputs of the sprite view that already
        // exists.
        EXPECT_EQ(f.launcher.sprite()->inputs().animation, CompanionAnimation::working);
        saveGrab(f.launcher, "default-companion-launcher-live-sprite");
        f.preferences.setShowsSidebarCompanion(false);
        EXPECT_EQ(f.launcher.sprite(), nullptr);
    });
    // Runs the work posted above, so that its checks are done before the caches go out of scope.
    clock.runUntilIdle();
}
