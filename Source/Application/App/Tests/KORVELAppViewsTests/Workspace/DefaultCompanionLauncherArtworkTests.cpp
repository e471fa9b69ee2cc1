/*
 * Checks how launcher artwork is obtained and measured, using small generated sheets and images in
 * place of real ones. A scripted source hands atlases or failures to the artwork cache, which
 * reduces the requested look to a key, cuts one cell from the sheet and keeps successful results
 * only. The recorded requests show when the cache answered by itself. The remaining tests measure
 * how far the inked rows lie from an image's vertical middle, and which images give no shift.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Views/Workspace/CompanionLauncherArtworkCache.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"

using namespace korvel;

namespace {

using C = KORVELCompanionCharacter;
using D = CompanionDressColour;
using O = CompanionTarinOutfit;

// A sheet of 3 × 4 cells of 4 × 5 pixels; each cell is one opaque colour that names its column
// and row (red = column, green = row), so a cut shows where it came from.
std::shared_ptr<OskaSpriteAtlas> atlas(std::int64_t idleRow, bool hasIdle = true) {
    // The idle row is not checked against the sheet, so a test can point it past the last row.
    // Without an idle sequence the manifest still has a waving one, which shows that the cache
    // does not fall back to another animation.
    auto value = std::make_shared<OskaSpriteAtlas>();
    value->manifest.cellWidth = 4;
    value->manifest.cellHeight = 5;
    if (hasIdle) value->manifest.sequences[CompanionAnimation::idle] = {idleRow, {100}};
    value->manifest.sequences[CompanionAnimation::waving] = {0, {100}};
    CompanionSpriteImage sheet;
    sheet.width = 12;
    sheet.height = 20;
    sheet.bytesPerRow = 4 * 12 + 8;  // rows padded, as decoders may leave them
    sheet.pixels.assign(static_cast<std::size_t>(sheet.bytesPerRow * sheet.height), 0);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 12; ++x) {
            std::uint8_t* pixel = sheet.pixels.data() + y * sheet.bytesPerRow + 4 * x;
            // Red is 40, 100 or 160 for columns 0 to 2, and green is 40, 90, 140 or 190 for rows 0
            // to 3. Column 0 of row 2 is therefore (40, 140, 7).
            pixel[0] = static_cast<std::uint8_t>(40 + 60 * (x / 4));
            pixel[1] = static_cast<std::uint8_t>(40 + 50 * (y / 5));
            pixel[2] = 7;
            pixel[3] = 255;
        }
    }
    value->image = std::make_shared<const CompanionSpriteImage>(std::move(sheet));
    return value;
}

struct Look {
    C character;
    D colour;
    O outfit;
    friend bool operator==(const Look&, const Look&) = default;
};

// A source that records every look it is asked for and answers as told.
struct ScriptedAtlases {
    // The source captures this object, so it must outlive the cache that holds the source; the
    // tests declare it first.
    std::vector<Look> asked;
    std::vector<OskaSpriteAtlas::Outcome> answers;  // one per call; the last repeats
    CompanionLauncherArtworkCache::AtlasSource source() {
        return [this](C character, D colour, O outfit) {
            asked.push_back({character, colour, outfit});
            // The answers must not be empty: size() - 1 would wrap around and the lookup would
            // read past the end. With one answer, every call gets index 0.
            const std::size_t index = std::min(asked.size() - 1, answers.size() - 1);
            return answers[index];
        };
    }
};

OskaSpriteAtlas::Outcome failure() { return OskaSpriteAtlas::Outcome::failure(OskaSpriteError(OskaSpriteError::Code::missingResource)); }
OskaSpriteAtlas::Outcome success(std::shared_ptr<const OskaSpriteAtlas> value) { return OskaSpriteAtlas::Outcome::success(std::move(value)); }

QImage transparent(int width, int height, QImage::Format format = QImage::Format_ARGB32) {
    QImage image(width, height, format);
    image.fill(Qt::transparent);
    return image;
}

// Inks a single pixel in the middle column of each row, both ends included. One pixel is enough
// for a row to count as inked.
void paintRows(QImage& image, int from, int to, QRgb colour) {
    for (int y = from; y <= to; ++y) image.setPixel(image.width() / 2, y, colour);
}

}  // namespace

TEST(DefaultCompanionLauncherArtwork, LooksAreNormalisedBeforeTheAtlasIsAskedAndKeyed) {
    // Seven requests lead to four source calls. Korvel always becomes blue and black, tarin keeps
    // its outfit but becomes blue, and oska keeps its colour but becomes black. The last three
    // requests differ from earlier ones only in a part that is dropped, so they are answered from
    // the cache.
    ScriptedAtlases atlases{{}, {success(atlas(1))}};
    CompanionLauncherArtworkCache cache(atlases.source());
    ASSERT_TRUE(cache.artwork(C::korvel, D::red, O::white));
    ASSERT_TRUE(cache.artwork(C::tarin, D::pink, O::black));
    ASSERT_TRUE(cache.artwork(C::tarin, D::red, O::white));
    ASSERT_TRUE(cache.artwork(C::oska, D::pink, O::white));
    // Only the outfit tells tarin's looks apart, only the colour oska's; korvel has one look.
    ASSERT_TRUE(cache.artwork(C::korvel, D::black, O::black));
    ASSERT_TRUE(cache.artwork(C::tarin, D::blue, O::white));
    ASSERT_TRUE(cache.artwork(C::oska, D::pink, O::black));
    EXPECT_EQ(atlases.asked, (std::vector<Look>{{C::korvel, D::blue, O::black},
                                                {C::tarin, D::blue, O::black},
                                                {C::tarin, D::blue, O::white},
                                                {C::oska, D::pink, O::black}}));
    EXPECT_EQ(cache.count(), 4u);
    EXPECT_EQ(CompanionLauncherArtworkCache::key(C::korvel, D::red, O::white), "korvel:blue:black");
    EXPECT_EQ(CompanionLauncherArtworkCache::key(C::tarin, D::pink, O::white), "tarin:blue:white");
    EXPECT_EQ(CompanionLauncherArtworkCache::key(C::oska, D::red, O::white), "oska:red:black");
}

TEST(DefaultCompanionLauncherArtwork, CutsTheFirstCellOfTheIdleRowAndMeasuresIt) {
    ScriptedAtlases atlases{{}, {success(atlas(2))}};
    CompanionLauncherArtworkCache cache(atlases.source());
    const auto artwork = cache.artwork(C::oska, D::red, O::black);
    ASSERT_TRUE(artwork);
    ASSERT_EQ(artwork->image.size(), QSize(4, 5));
    // Idle row 2 starts at y = 10, so a correct cut has green 140 and red 40 in every pixel.
    // Ignoring the 8 padding bytes per row would shift the pixels and show other colours.
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(artwork->image.pixel(x, y), qRgba(40, 140, 7, 255)) << x << "," << y;
    }
    // An opaque cell has its ink centred.
    EXPECT_DOUBLE_EQ(artwork->verticalInkOffsetRatio, 0);
}

TEST(DefaultCompanionLauncherArtwork, FailuresAreNotKeptAndTheNextCallAsksAgain) {
    auto withoutIdle = atlas(0, false);
    auto outside = atlas(4);  // the sheet has rows 0 to 3
    auto badCell = atlas(0);
    badCell->manifest.cellWidth = 0;
    auto shortSheet = atlas(0);
    {
        // The atlas holds its image as const, so the pixels are shortened in a copy that then
        // replaces it. At 56 bytes per row, 100 bytes end within the second pixel row, while the
        // cell needs five.
        CompanionSpriteImage truncated = *shortSheet->image;
        truncated.pixels.resize(100);
        shortSheet->image = std::make_shared<const CompanionSpriteImage>(std::move(truncated));
    }

    // One bad answer for each of the first five calls, then a good one. Because a failure is not
    // kept, the same look reaches the source again each time and succeeds on the sixth call.
    ScriptedAtlases atlases{{}, {failure(), success(withoutIdle), success(outside), success(badCell), success(shortSheet), success(atlas(1))}};
    CompanionLauncherArtworkCache cache(atlases.source());
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_FALSE(cache.artwork(C::korvel, D::blue, O::black)) << attempt;
        EXPECT_EQ(cache.count(), 0u);
    }
    EXPECT_EQ(atlases.asked.size(), 5u);
    ASSERT_TRUE(cache.artwork(C::korvel, D::blue, O::black));
    // Kept now: the source is not asked again.
    ASSERT_TRUE(cache.artwork(C::korvel, D::red, O::white));
    EXPECT_EQ(atlases.asked.size(), 6u);

    // The shipped build bundles no sheets, so the launcher shows its fallback.
    EXPECT_FALSE(DefaultCompanionLauncher::cachedArtwork(C::tarin, D::blue, O::white));
}

TEST(DefaultCompanionLauncherArtwork, VerticalInkOffsetFromTheInkedRows) {
    QImage figure = transparent(512, 512);
    // Rows 100 to 299 have their centre at 200, and the middle of the image is 256. The offset is
    // (256 - 200) / 512 = 0.109375, positive because the ink lies above the middle.
    paintRows(figure, 100, 299, qRgba(0, 0, 0, 255));
    EXPECT_DOUBLE_EQ(DefaultCompanionLauncher::verticalInkOffsetRatio(figure), 0.109375);

    // Each measured format reads its own alpha byte: white with no alpha is no ink.
    for (QImage::Format format : {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGBA8888,
                                  QImage::Format_RGBA8888_Premultiplied}) {
        SCOPED_TRACE(format);
        QImage image = transparent(200, 100, format);
        // Only the straight formats can hold white with zero alpha; premultiplied colour may not
        // exceed its alpha. If these rows counted as ink, they would span the full height and the
        // result would be 0.
        if (format == QImage::Format_ARGB32 || format == QImage::Format_RGBA8888) paintRows(image, 0, 99, qRgba(255, 255, 255, 0));
        paintRows(image, 60, 79, qRgba(0, 0, 0, 200));
        // Ink in rows 60 to 79 is centred at 70, below the middle at 50, so the offset is
        // negative. It is divided by the width of 200, not by the height of 100.
        EXPECT_DOUBLE_EQ(DefaultCompanionLauncher::verticalInkOffsetRatio(image), (50 - 70) / 200.0);
    }

    // Alpha 7 is no ink, 8 is.
    QImage faint = transparent(100, 100, QImage::Format_RGBA8888);
    paintRows(faint, 0, 9, qRgba(0, 0, 0, 7));
    EXPECT_DOUBLE_EQ(DefaultCompanionLauncher::verticalInkOffsetRatio(faint), 0);
    // The faint rows 0 to 9 are still in the image. If they counted, the ink would span rows 0 to
    // 99 and give 0 instead of -0.45.
    paintRows(faint, 90, 99, qRgba(0, 0, 0, 8));
    EXPECT_DOUBLE_EQ(DefaultCompanionLauncher::verticalInkOffsetRatio(faint), (50 - 95) / 100.0);

    // A single inked row at the top of a 1 × 1 image.
    QImage dot = transparent(1, 1);
    dot.setPixel(0, 0, qRgba(0, 0, 0, 255));
    EXPECT_DOUBLE_EQ(DefaultCompanionLauncher::verticalInkOffsetRatio(dot), 0);
}

TEST(DefaultCompanionLauncherArtwork, UnreadableImagesGiveNoShift) {
    QImage opaque(64, 64, QImage::Format_RGB32);
    opaque.fill(Qt::black);
    QImage rgb(64, 64, QImage::Format_RGB888);
    rgb.fill(Qt::black);
    // The large and tall images carry ink near the top, so measuring them would give a nonzero
    // offset. A 512 × 512 image is still measured in the test above, while 513 rows are already
    // too many.
    QImage large = transparent(1024, 64);
    paintRows(large, 0, 9, qRgba(0, 0, 0, 255));
    QImage tall = transparent(64, 513);
    paintRows(tall, 0, 9, qRgba(0, 0, 0, 255));
    QImage indexed(64, 64, QImage::Format_Indexed8);
    indexed.fill(0);
    QImage halfFloat = transparent(64, 64, QImage::Format_RGBA16FPx4);
    paintRows(halfFloat, 0, 9, qRgba(0, 0, 0, 255));
    QImage inkedTop = transparent(64, 64);
    paintRows(inkedTop, 0, 9, qRgba(0, 0, 0, 255));
    // A control for the loop below: the same ten rows in a supported format and size do give a
    // shift, (32 - 5) / 64. The zeros for the inked images therefore come from their size or
    // format.
    ASSERT_NE(DefaultCompanionLauncher::verticalInkOffsetRatio(inkedTop), 0);

    // The first image is readable but has no ink, and the last is a null image with no pixels at
    // all. Both must give 0 as well.
    for (const QImage& image : {transparent(512, 512), opaque, rgb, large, tall, indexed, halfFloat, QImage()}) {
        SCOPED_TRACE(image.format());
        EXPECT_DOUBLE_EQ(DefaultCompanionLauncher::verticalInkOffsetRatio(image), 0);
    }
}
