/*
 * Checks that the appearance preview has no sprite until it gets a clock, then shows a centred one
 * that follows preference changes.
 */
#include <gtest/gtest.h>

#include "Companion/CompanionMotionCache.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/NYLAMouthFrameCache.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/Artifacts.h"
#include "Support/TemporaryUserDefaults.h"
#include "Views/Companion/OskaSpriteView.h"
#include "Views/Settings/CompanionAppearancePreview.h"

namespace korvel {
namespace {

TEST(CompanionAppearancePreview, WithASpriteClockShowsTheLiveSpriteInThePreferredLook) {
    TestExecutor clock;
    CompanionMotionCache sheets{{}, &clock};
    NYLAMouthFrameCache mouths{{}, &clock};
    // The body runs as a task on the executor, so nothing here is checked until runUntilIdle()
    // below.
    clock.post([&] {
        CompanionPreferences preferences{test::temporaryUserDefaults(), "en-US"};
        CompanionAppearancePreview preview(preferences, KORVELCompanionCharacter::oska, QSize(130, 138));
        EXPECT_EQ(preview.sprite(), nullptr);
        preview.setSpriteClock(&clock, [] { return false; }, &sheets, &mouths);
        ASSERT_NE(preview.sprite(), nullptr);
        EXPECT_EQ(preview.sprite()->size(), QSize(88, 95));
        // For an 88 by 95 sprite in a 130 by 138 preview, a position of (21, 21) gives both
        // rectangles the integer centre (64, 68).
        EXPECT_EQ(preview.sprite()->geometry().center(), preview.rect().center());
        preferences.setDressColour(CompanionDressColour::pink, KORVELCompanionCharacter::oska);
        // Checked without running the clock in between, so the new colour must reach inputs and
        // player directly.
        EXPECT_EQ(preview.sprite()->inputs().dressColour, CompanionDressColour::pink);
        EXPECT_EQ(preview.sprite()->player().dressColour(), CompanionDressColour::pink);
        EXPECT_EQ(preview.sprite()->inputs().animation, CompanionAnimation::idle);
        test::saveGrab(preview, "companion-appearance-preview-sprite");
    });
    clock.runUntilIdle();
}

}  // namespace
}  // namespace korvel
