/*
 * Covers the parts that play a companion's motion artwork: the state that decides whether an event
 * plays, the sheet that derives names, sizes and frame positions, and the cache that loads a sheet
 * once. Playback tests work on plain values, and sheet tests also read the packaged artwork and
 * check it against the built-in digests. Cache tests replace the loader with a counting function
 * and use virtual executors, so they choose when a caller's turn and a background load happen. A
 * loaded image and a failure are both remembered by the cache.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Companion/CompanionMotionCache.h"
#include "Companion/CompanionMotionPlaybackState.h"
#include "Companion/CompanionMotionSheet.h"
#include "Companion/OskaSpriteError.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

using C = CompanionCharacter;
using D = CompanionDressColour;
using O = CompanionTarinOutfit;
using K = CompanionMotionSheet::Kind;

// The path is fixed at build time, so the sheet tests need the packaged resources on disk.
const std::filesystem::path shippedArtwork = std::filesystem::path(KORVEL_PACKAGED_RESOURCES_DIR) / "Companion";

// A fresh random id makes every call a new event, even when the animation is the same.
CompanionMotionEvent event(CompanionAnimation animation = CompanionAnimation::waving) { return {UUID::random(), animation}; }

// Turns a load into text, so a success, a wrong size and each error can be compared in one
// assertion. The pixel size is checked against the sheet's own width and height.
std::string loadText(const CompanionMotionSheet& sheet, const CompanionMotionSheet::ResourceLookup& lookup,
                     const CompanionSpriteDigests& digests) {
    try {
        const auto image = sheet.load(lookup, digests);
        return image->width == sheet.width() && image->height == sheet.height() ? "image" : "wrong size";
    } catch (const Error& error) {
        return error.description();
    }
}

std::optional<std::filesystem::path> shippedSheet(std::string_view name) { return shippedArtwork / (std::string(name) + ".png"); }

}  // namespace

TEST(CompanionMotionPlaybackState, PlaysEachEventAtMostOnce) {
    CompanionMotionPlaybackState state;
    EXPECT_FALSE(state.accept(std::nullopt, true));
    EXPECT_EQ(state, CompanionMotionPlaybackState{});

    const CompanionMotionEvent first = event();
    EXPECT_TRUE(state.accept(first, true));
    EXPECT_EQ(state.activeEvent, first);
    EXPECT_FALSE(state.accept(first, true)) << "delivered again";

    const CompanionMotionEvent other = event(CompanionAnimation::jumping);
    // Finishing takes the id of the active event; a late finish for another event changes nothing.
    EXPECT_FALSE(state.finish(other.id));
    EXPECT_EQ(state.activeEvent, first);
    EXPECT_TRUE(state.finish(first.id));
    EXPECT_EQ(state.activeEvent, std::nullopt);
    EXPECT_EQ(state.lastEventID, first.id);

    // An event that cannot animate is consumed and will not play later.
    EXPECT_FALSE(state.accept(other, false));
    EXPECT_EQ(state.lastEventID, other.id);
    EXPECT_EQ(state.activeEvent, std::nullopt);
    EXPECT_FALSE(state.accept(other, true));
}

TEST(CompanionMotionPlaybackState, RemembersTheNewest128Ids) {
    CompanionMotionPlaybackState state;
    const CompanionMotionEvent first = event();
    ASSERT_TRUE(state.accept(first, true));
    // With the first event these make 128 ids, so the first is the oldest still remembered. One
    // more id pushes it out, and it is then accepted as new.
    for (int index = 0; index < 127; ++index) ASSERT_TRUE(state.accept(event(), true));
    EXPECT_FALSE(state.accept(first, true)) << "still among the newest 128";
    ASSERT_TRUE(state.accept(event(), true));
    EXPECT_EQ(state.recentEventIDs.size(), 128u);
    // The ordered list and the lookup set must drop an old id together, or a forgotten event would
    // still be refused.
    EXPECT_EQ(state.consumedEventIDs, std::set<UUID>(state.recentEventIDs.begin(), state.recentEventIDs.end()));
    EXPECT_TRUE(state.accept(first, true)) << "forgotten after 128 newer ones";
}

TEST(CompanionMotionSheet, FramesNamesAndSizes) {
    const CompanionMotionSheet wave{C::oska, D::red, O::black, K::wave};
    const CompanionMotionSheet gaze{C::oska, D::blue, O::white, K::gaze};
    // A wave sheet has 8 columns and 3 rows. Frame 23 is in column 7 and row 2 counted from the
    // top, giving x = 7/8 and y = 0, because y is measured from the bottom edge. Gaze frame 0, in
    // the top row of 8, therefore has y = 0.875.
    EXPECT_EQ(wave.frame(23), (CompanionUnitRect{0.875, 0, 0.125, 1.0 / 3}));
    EXPECT_EQ(gaze.frame(0), (CompanionUnitRect{0, 0.875, 0.125, 0.125}));
    EXPECT_EQ(gaze.frame(63), (CompanionUnitRect{0.875, 0, 0.125, 0.125}));

    struct Case {
        CompanionMotionSheet sheet;
        const char* name;
        std::int64_t width;
        std::int64_t height;
    };
    // Names carry just the parts that tell the artwork apart: KORVEL's pink is left out of its
    // name, while NYLA's colour and the outfit of TARIN's wave appear. A cell is 192 by 208
    // pixels, so a wave is 8 x 192 = 1536 wide and 3 x 208 = 624 high; TARIN's cells are twice
    // that each way.
    const Case cases[] = {
        {wave, "NYLA-Red-Wave", 1536, 624},
        {{C::korvel, D::pink, O::white, K::gaze}, "KORVEL-Gaze", 1536, 1664},
        {{C::tarin, D::red, O::white, K::wave}, "TARIN-White-Wave", 3072, 1248},
        {{C::tarin, D::red, O::black, K::gaze}, "TARIN-Gaze", 3072, 3328},
        {gaze, "NYLA-Blue-Gaze", 1536, 1664},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sheet.resourceName(), c.name);
        EXPECT_EQ(c.sheet.width(), c.width) << c.name;
        EXPECT_EQ(c.sheet.height(), c.height) << c.name;
    }
    // The two sheets differ in kind alone, so the kind has to take part in the hash.
    EXPECT_NE(std::hash<CompanionMotionSheet>{}(wave), std::hash<CompanionMotionSheet>{}({C::oska, D::red, O::black, K::gaze}));
}

TEST(CompanionMotionSheet, EveryShippedSheetLoadsAndGapsAreRefused) {
    const CompanionSpriteDigests& digests = builtInCompanionSpriteDigests();
    int loaded = 0;
    for (const C character : {C::oska, C::korvel, C::tarin}) {
        for (const D colour : {D::red, D::black, D::blue, D::pink}) {
            for (const O outfit : {O::black, O::white}) {
                // Colour is varied for NYLA alone and outfit for TARIN alone. That gives 4 colours
                // x 2 kinds = 8, plus 2 for KORVEL and 2 outfits x 2 kinds = 4 for TARIN, 14 in
                // all.
                if (character != C::oska && colour != D::blue) continue;
                if (character != C::tarin && outfit != O::black) continue;
                for (const K kind : {K::wave, K::gaze}) {
                    const CompanionMotionSheet sheet{character, colour, outfit, kind};
                    EXPECT_EQ(loadText(sheet, &shippedSheet, digests), "image") << sheet.resourceName();
                    ++loaded;
                }
            }
        }
    }
    EXPECT_EQ(loaded, 14);

    const CompanionMotionSheet pink{C::oska, D::pink, O::black, K::gaze};
    const auto withoutPinkGaze = [](std::string_view name) -> std::optional<std::filesystem::path> {
        if (name == "NYLA-Pink-Gaze") return std::nullopt;
        return shippedSheet(name);
    };
    EXPECT_EQ(loadText(pink, withoutPinkGaze, digests), "The Companion's bundled artwork is missing.");
    // Here the file is present and only its digest entry is gone. The sheet is refused as a
    // mismatch, not reported as missing, so a new sheet needs an entry in the digest table as well
    // as its file.
    CompanionSpriteDigests withoutDigest = digests;
    withoutDigest.motionSheets.erase("NYLA-Pink-Gaze");
    EXPECT_EQ(loadText(pink, &shippedSheet, withoutDigest), "The Companion's bundled artwork does not match this application build.");
}

namespace {

// Runs both virtual executors until neither has anything left to do.
void settle(TestExecutor& main, TestExecutor& background) {
    // The sum runs both executors on every pass, where a logical or would skip the second whenever
    // the first had work. Work on one may post to the other, so the loop ends after a pass in
    // which neither ran anything.
    while (main.runUntilIdle() + background.runUntilIdle() > 0) {
    }
}

std::shared_ptr<const CompanionSpriteImage> tinyImage() {
    return std::make_shared<const CompanionSpriteImage>(CompanionSpriteImage{1, 1, 4, {1, 2, 3, 255}});
}

}  // namespace

TEST(CompanionMotionCache, ConcurrentCallersShareOneLoad) {
    TestExecutor main;
    TestExecutor background;
    std::vector<CompanionMotionSheet> loads;
    const auto image = tinyImage();
    CompanionMotionCache cache(
        [&](const CompanionMotionSheet& sheet) { loads.push_back(sheet); return image; }, &background);
    const CompanionMotionSheet sheet{C::korvel, D::blue, O::black, K::wave};

    std::vector<OneShot<CompanionMotionCache::Outcome>> outcomes;
    main.post([&] {
        // All ten calls start in one turn of the main executor, before any of them can have a
        // result.
        for (int index = 0; index < 10; ++index) outcomes.push_back(start(main, cache.prepare(sheet)));
        EXPECT_FALSE(cache[sheet]) << "nothing is stored before the load ends";
    });
    // Only the main executor runs here, so the callers reach their wait while the background load
    // has not begun.
    main.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 10u);
    settle(main, background);
    EXPECT_EQ(loads.size(), 1u);
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.isDecided());
        const auto value = outcome.wait();
        ASSERT_TRUE(value.ok());
        // This compares pointers: every caller gets the very image the loader returned, not a copy
        // of it.
        EXPECT_EQ(value.value(), image);
    }
    main.post([&] {
        ASSERT_TRUE(cache[sheet]);
        EXPECT_EQ(cache[sheet]->value(), image);
    });
    main.runUntilIdle();

    // The same character in another colour is another sheet, loaded on its own.
    const CompanionMotionSheet recoloured{C::korvel, D::red, O::black, K::wave};
    const auto again = start(main, cache.prepare(recoloured));
    settle(main, background);
    ASSERT_TRUE(again.wait().ok());
    // The cache goes by the whole sheet value, so a change of colour alone causes another load.
    EXPECT_EQ(loads.size(), 2u);
}

// One cache serves every executor of its thread, as the shared one serves each window's: a
// caller whose wait is cancelled, and whose executor is then gone, leaves the load to the next.
TEST(CompanionMotionCache, ACancelledCallerLeavesItsLoadToACallerOnAnotherExecutor) {
    // Held by pointer so the test can destroy this executor while the load is still pending.
    auto first = std::make_unique<TestExecutor>();
    TestExecutor second;
    TestExecutor background;
    int loads = 0;
    const auto image = tinyImage();
    CompanionMotionCache cache(
        [&](const CompanionMotionSheet&) {
            ++loads;
            return image;
        },
        &background);
    const CompanionMotionSheet sheet{C::tarin, D::blue, O::white, K::gaze};

    std::stop_source stop;
    const auto abandoned = start(*first, cache.prepare(sheet), stop.get_token());
    // This turn lets the caller hand its load to the background executor; a stop requested earlier
    // could end the call before any load was queued.
    first->runUntilIdle();
    stop.request_stop();
    // The cancelled caller needs another turn of its own executor to end its wait.
    first->runUntilIdle();
    ASSERT_TRUE(abandoned.isDecided());
    EXPECT_THROW(abandoned.wait(), CancellationError);
    first.reset();
    // The load runs after the first executor is gone, so finishing it must not depend on that
    // executor.
    background.runUntilIdle();

    const auto joined = start(second, cache.prepare(sheet));
    settle(second, background);
    ASSERT_TRUE(joined.isDecided());
    EXPECT_EQ(joined.wait().value(), image);
    EXPECT_EQ(loads, 1) << "the abandoned load is the one joined";
    second.post([&] {
        ASSERT_TRUE(cache[sheet]);
        EXPECT_EQ(cache[sheet]->value(), image);
    });
    second.runUntilIdle();
}

TEST(CompanionMotionCache, KeepsAFailureWithoutLoadingAgain) {
    TestExecutor main;
    TestExecutor background;
    int loads = 0;
    CompanionMotionCache cache(
        [&](const CompanionMotionSheet&) -> std::shared_ptr<const CompanionSpriteImage> {
            ++loads;
            // The loader's exception reaches callers as an error inside the outcome, so wait
            // returns normally and ok is false.
            throw OskaSpriteError(OskaSpriteError::Code::missingResource);
        },
        &background);
    const CompanionMotionSheet sheet{C::oska, D::pink, O::black, K::gaze};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto outcome = start(main, cache.prepare(sheet));
        settle(main, background);
        const auto value = outcome.wait();
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(value.error().description(), "The Companion's bundled artwork is missing.");
    }
    // The second attempt got the same error from the stored outcome, so a failed sheet is not
    // retried by this cache.
    EXPECT_EQ(loads, 1);
}

}  // namespace korvel
