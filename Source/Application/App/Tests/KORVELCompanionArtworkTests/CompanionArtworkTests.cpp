/*
 * Checks the packaged companion sheets twice over: byte by byte against what
 * CompanionArtwork::draw paints, and by measuring the pictures themselves, such as pupil
 * direction, dress colours, the end of the wave and the mouth area. The sheets come in through
 * shipped(), which takes the size from the sheet list and the digest from the built-in tables
 * before it loads the PNG, and cell() then cuts single frames from the grid of eight columns. The
 * helpers that read pixels depend on the image format, so the tests convert before they measure.
 * The two tests that save pictures compare no pixels; they write PNGs to the artifacts folder for
 * a person to look at.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "CompanionArtworkDrawing.h"
#include "Companion/CompanionSpriteDigests.h"
#include "Companion/OriginalArtSpeechFaceRig.h"
#include "Companion/OskaSpriteAtlas.h"
#include "Companion/OskaSpriteManifest.h"
#include "KORVELBuildPaths.h"

namespace korvel {

namespace {

// The sheet's premultiplied bytes as a QImage of its own.
QImage asQImage(const std::shared_ptr<const CompanionSpriteImage>& sprite) {
    // A missing sprite becomes a null QImage, which callers can test with isNull().
    if (sprite == nullptr) return {};
    QImage image(static_cast<int>(sprite->width), static_cast<int>(sprite->height), QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        // Copied row by row because the sprite has a stride of its own, bytesPerRow, which need
        // not equal the stride QImage chose.
        std::memcpy(image.scanLine(y), sprite->pixels.data() + y * sprite->bytesPerRow, static_cast<std::size_t>(4 * sprite->width));
    }
    return image;
}

const std::filesystem::path shippedArtwork = std::filesystem::path(KORVEL_PACKAGED_RESOURCES_DIR) / "Companion";

std::optional<std::string> builtInDigest(const std::string& name) {
    const CompanionSpriteDigests& digests = builtInCompanionSpriteDigests();
    // The dress sheets are keyed by colour and not by name, so each colour's resource name is
    // compared; the other two tables are keyed by the name itself.
    for (const auto colour : {CompanionDressColour::red, CompanionDressColour::black, CompanionDressColour::pink}) {
        if (resourceName(colour) == name) return digests.dressColours.at(colour);
    }
    if (const auto found = digests.fixedSheets.find(name); found != digests.fixedSheets.end()) return found->second;
    if (const auto found = digests.motionSheets.find(name); found != digests.motionSheets.end()) return found->second;
    return std::nullopt;
}

CompanionArtwork::Sheet sheetNamed(const std::string& name) {
    for (const CompanionArtwork::Sheet& sheet : CompanionArtwork::sheets()) {
        if (sheet.name == name) return sheet;
    }
    // ADD_FAILURE records the failure and carries on, since the fatal ASSERT macros only work in
    // functions that return void. The caller therefore still needs a value, here an empty sheet.
    ADD_FAILURE() << "no sheet " << name;
    return {};
}

// The shipped sheet, through the application's own checked loader.
QImage shipped(const std::string& name) {
    const CompanionArtwork::Sheet sheet = sheetNamed(name);
    const std::optional<std::string> digest = builtInDigest(name);
    if (!digest) {
        ADD_FAILURE() << "no built-in digest for " << name;
        return {};
    }
    return asQImage(OskaSpriteAtlas::loadImage(shippedArtwork / (name + ".png"), *digest, sheet.width, sheet.height));
}

// Sheets whose name starts with TARIN, the White ones included, have cells twice as wide and twice
// as high as the others.
int cellWidth(const std::string& name) { return name.starts_with("TARIN") ? 384 : 192; }
int cellHeight(const std::string& name) { return name.starts_with("TARIN") ? 416 : 208; }

QImage cell(const QImage& sheet, const std::string& name, int index) {
    // Cells are numbered along the rows, eight to a row. Index 23 is column 7 of row 2, which for
    // a 192 by 208 cell starts at x 1344, y 416.
    return sheet.copy((index % 8) * cellWidth(name), (index / 8) * cellHeight(name), cellWidth(name), cellHeight(name));
}

bool inked(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Alpha below 8 of 255 counts as empty, so a barely visible trace does not make a cell
            // inked.
            if (qAlpha(image.pixel(x, y)) >= 8) return true;
        }
    }
    return false;
}

// The mean position of the pupil-coloured pixels.
std::optional<QPointF> pupils(const QImage& image) {
    double sumX = 0;
    double sumY = 0;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Reading a row as QRgb is right only for 32-bit ARGB, so callers convert to Format_ARGB32
        // first. In the loader's RGBA byte order the comparison below would miss the colour.
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Only exact matches count, so edge pixels blended with a neighbouring colour do not
            // pull the mean.
            if (row[x] != CompanionArtwork::pupilColour) continue;
            sumX += x + 0.5;
            sumY += y + 0.5;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return QPointF(sumX / count, sumY / count);
}

// The sector of `count` that a displacement points into, clockwise from up (image y grows down).
int sector(QPointF displacement, int count) {
    // Swapping the usual arguments and negating y puts 0 degrees at up and 90 at right. A
    // displacement of (3, 0) gives 90 degrees, which is sector 4 of 16.
    double degrees = std::atan2(displacement.x(), -displacement.y()) * 180 / std::numbers::pi;
    // atan2 answers between -180 and 180; left comes out as -90 and becomes 270, sector 12 of 16.
    if (degrees < 0) degrees += 360;
    // Rounding centres each sector on its direction, and the remainder closes the circle: 355
    // degrees of 16 sectors rounds to 16, which is sector 0 again.
    return static_cast<int>(std::lround(degrees / (360.0 / count))) % count;
}

// The shorter way round the circle, so sectors 15 and 0 of 16 are 1 apart and not 15.
int sectorDistance(int a, int b, int count) {
    const int difference = std::abs(a - b) % count;
    return std::min(difference, count - difference);
}

int maximumChannelDifference(const QImage& a, const QImage& b) {
    // One more than two bytes can differ by, so images of different sizes fail whatever tolerance
    // the caller allows.
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* rowA = a.constScanLine(y);
        const uchar* rowB = b.constScanLine(y);
        // Walks four bytes per pixel without regard to their meaning, so both images must be in
        // the same 32-bit format.
        for (int x = 0; x < 4 * a.width(); ++x) largest = std::max(largest, std::abs(rowA[x] - rowB[x]));
    }
    return largest;
}

// A weighted brightness in which green counts most. The weights add up to 1, so a grey of 31 has a
// luma of 31.
double luma(QRgb pixel) { return 0.299 * qRed(pixel) + 0.587 * qGreen(pixel) + 0.114 * qBlue(pixel); }

bool isMainSheet(const std::string& name) { return !name.ends_with("-Wave") && !name.ends_with("-Gaze"); }

// The sheets that carry the sixteen look cells from index 72 on, as the pupil test relies on.
const std::vector<std::string> mainSheets{"OSKA", "OSKA-Red", "OSKA-Black", "OSKA-Pink", "KORVEL", "TARIN", "TARIN-White"};

}  // namespace

TEST(CompanionArtwork, ShippedSheetsAreTheGeneratorsDrawingAtTheirDigests) {
    const std::vector<CompanionArtwork::Sheet> sheets = CompanionArtwork::sheets();
    // The count is pinned so that a sheet dropped from the list fails here instead of going
    // unchecked; adding a sheet means changing it.
    ASSERT_EQ(sheets.size(), 21u);
    for (const CompanionArtwork::Sheet& sheet : sheets) {
        SCOPED_TRACE(sheet.name);
        const std::filesystem::path path = shippedArtwork / (sheet.name + ".png");
        // Asserted first because file_size throws when the file does not exist.
        ASSERT_TRUE(std::filesystem::is_regular_file(path));
        EXPECT_LE(std::filesystem::file_size(path), OskaSpriteAtlas::maximumFileBytes);
        const QImage image = shipped(sheet.name);  // checks the digest, the one image and its size
        ASSERT_FALSE(image.isNull());
        // Brought into the loader's format so that equal bytes mean equal colours. A difference of
        // up to 2 of 255 per channel passes.
        const QImage drawn = CompanionArtwork::draw(sheet.name).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        EXPECT_LE(maximumChannelDifference(image, drawn), 2) << "run CompanionArtworkGenerator again";

        // Inked cells exactly where the layout puts them.
        const int columns = 8;
        const int rows = image.height() / cellHeight(sheet.name);
        const OskaSpriteManifest& manifest = OskaSpriteManifest::bundled();
        for (int index = 0; index < columns * rows; ++index) {
            bool expected = true;
            // Only the first nine rows of a main sheet, cells 0 to 71, may have gaps. The later
            // rows, and every cell of a wave or gaze sheet, must be inked.
            if (isMainSheet(sheet.name) && index / 8 < 9) {
                for (const auto& [animation, sequence] : manifest.sequences) {
                    // A sequence fills its row from the left, one cell per duration: with six
                    // durations, columns 0 to 5 must be inked and 6 and 7 empty. A row no sequence
                    // names keeps the expectation of being full.
                    if (sequence.row == index / 8) expected = index % 8 < static_cast<int>(sequence.durationsMilliseconds.size());
                }
            }
            EXPECT_EQ(inked(cell(image, sheet.name, index)), expected) << "cell " << index;
        }
    }
}

TEST(CompanionArtwork, PupilsLookTheWayEachCellSays) {
    for (const std::string& name : mainSheets) {
        SCOPED_TRACE(name);
        const QImage image = shipped(name).convertToFormat(QImage::Format_ARGB32);
        const std::optional<QPointF> ahead = pupils(cell(image, name, 0));
        ASSERT_TRUE(ahead);
        for (int direction = 0; direction < 16; ++direction) {
            // Cells 72 to 87 turn clockwise from up in steps of 22.5 degrees, so direction 4 looks
            // to the right of the image. The direction is measured from the pupils of cell 0, and
            // one sector either way is allowed.
            const std::optional<QPointF> look = pupils(cell(image, name, 72 + direction));
            ASSERT_TRUE(look) << direction;
            EXPECT_LE(sectorDistance(sector(*look - *ahead, 16), direction, 16), 1) << "look " << direction;
        }
    }
    for (const std::string base : {"NYLA-Red", "NYLA-Black", "NYLA-Blue", "NYLA-Pink", "KORVEL", "TARIN", "TARIN-White"}) {
        const std::string name = base + "-Gaze";
        SCOPED_TRACE(name);
        // Gaze is measured against cell 0 of the matching main sheet. NYLA-Blue goes with OSKA,
        // and another NYLA name swaps its first five characters for the OSKA prefix, so NYLA-Red
        // gives OSKA-Red; the rest use their own base name.
        const QImage main = shipped(name.starts_with("NYLA-Blue") ? "OSKA" : name.starts_with("NYLA") ? "OSKA-" + base.substr(5) : base)
                                .convertToFormat(QImage::Format_ARGB32);
        const std::optional<QPointF> ahead = pupils(cell(main, base, 0));
        ASSERT_TRUE(ahead);
        const QImage image = shipped(name).convertToFormat(QImage::Format_ARGB32);
        // The limit is in pixels, so it doubles for the cells that are twice as large.
        const double largestStep = name.starts_with("TARIN") ? 3 : 1.5;
        std::optional<QPointF> previous;
        std::optional<QPointF> first;
        for (int frame = 0; frame < 64; ++frame) {
            const std::optional<QPointF> gaze = pupils(cell(image, name, frame));
            ASSERT_TRUE(gaze) << frame;
            // Each of the 64 frames turns by 5.625 degrees, and two sectors of tolerance allow
            // about 11 degrees.
            EXPECT_LE(sectorDistance(sector(*gaze - *ahead, 64), frame, 64), 2) << "gaze " << frame;
            if (previous) {
                EXPECT_LE(std::hypot(gaze->x() - previous->x(), gaze->y() - previous->y()), largestStep) << frame;
            }
            if (!first) first = gaze;
            previous = gaze;
        }
        // After the loop, previous holds frame 63. Comparing it with frame 0 closes the circle, so
        // the gaze does not jump when it passes through up.
        EXPECT_LE(std::hypot(first->x() - previous->x(), first->y() - previous->y()), largestStep) << "63 to 0";
    }
}

TEST(CompanionArtwork, ColoursWaveEndAndMouthBoxes) {
    struct Swatch {
        std::string sheet;
        QRgb colour;
    };
    // qRgb sets alpha to 255, so only fully opaque pixels can match. Opaque colours pass through
    // premultiplying and back unchanged, which is why exact equality works here.
    const Swatch swatches[] = {
        {"OSKA-Red", qRgb(199, 15, 31)},    {"OSKA-Black", qRgb(31, 31, 31)},   {"OSKA", qRgb(5, 77, 199)},
        {"OSKA-Pink", qRgb(255, 97, 166)},  {"NYLA-Pink-Wave", qRgb(255, 97, 166)}, {"TARIN", qRgb(31, 31, 31)},
        {"TARIN-White", qRgb(245, 245, 245)}, {"TARIN-White-Gaze", qRgb(245, 245, 245)},
    };
    for (const Swatch& swatch : swatches) {
        const QImage idle = cell(shipped(swatch.sheet).convertToFormat(QImage::Format_ARGB32), swatch.sheet, 0);
        bool found = false;
        for (int y = 0; y < idle.height() && !found; ++y) {
            for (int x = 0; x < idle.width() && !found; ++x) found = idle.pixel(x, y) == swatch.colour;
        }
        EXPECT_TRUE(found) << swatch.sheet << " lacks its swatch colour";
    }

    struct Face {
        std::string main;
        std::string wave;
        QRect box;
        QPoint lip;
    };
    // QRect's right() and bottom() are the last pixels inside, so this box covers x 92 to 102 and
    // y 36 to 42, and the loops below run with <=.
    const QRect nylaBox(92, 36, 11, 7);
    const QRect tarinBox(184, 73, 28, 9);
    // KORVEL has a null box, which ends its turn after the wave check.
    const Face faces[] = {
        {"OSKA", "NYLA-Blue-Wave", nylaBox, {97, 38}},       {"OSKA-Red", "NYLA-Red-Wave", nylaBox, {97, 38}},
        {"OSKA-Black", "NYLA-Black-Wave", nylaBox, {97, 38}}, {"OSKA-Pink", "NYLA-Pink-Wave", nylaBox, {97, 38}},
        {"KORVEL", "KORVEL-Wave", {}, {}},                     {"TARIN", "TARIN-Wave", tarinBox, {197, 75}},
        {"TARIN-White", "TARIN-White-Wave", tarinBox, {197, 75}},
    };
    for (const Face& face : faces) {
        SCOPED_TRACE(face.main);
        const QImage idle = cell(shipped(face.main), face.main, 0);
        // The main sheet's name serves here only to choose the cell size, which is the same for a
        // main sheet and its wave.
        const QImage waveEnd = cell(shipped(face.wave), face.main, 23);
        EXPECT_LE(maximumChannelDifference(idle, waveEnd), 2) << "the wave ends on the idle pose";
        if (face.box.isNull()) continue;
        const QImage straight = idle.convertToFormat(QImage::Format_ARGB32);
        for (int y = face.box.top(); y <= face.box.bottom(); ++y) {
            for (int x = face.box.left(); x <= face.box.right(); ++x) ASSERT_EQ(qAlpha(straight.pixel(x, y)), 255) << x << "," << y;
        }
        const double lip = luma(straight.pixel(face.lip));
        // The lip must be darker than the points two pixels above and below it. Both lie inside
        // the box just found opaque, so their colours are not thinned by transparency.
        EXPECT_LT(lip, luma(straight.pixel(face.lip - QPoint(0, 2))));
        EXPECT_LT(lip, luma(straight.pixel(face.lip + QPoint(0, 2))));
    }
}

TEST(CompanionArtwork, SavesThePictureOfTheLooks) {
    QImage picture(7 * 192 + 4 * 192, 208, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(214, 220, 228));
    QPainter painter(&picture);
    int x = 0;
    for (const std::string& name : mainSheets) {
        // Drawing into a fixed slot halves the larger TARIN cells, so all seven fit the same row.
        painter.drawImage(QRect(x, 0, 192, 208), cell(shipped(name), name, 0));
        x += 192;
    }
    const QImage gaze = shipped("NYLA-Blue-Gaze");
    // Quarter turns of the 64 frames: up, right, down and left.
    for (const int frame : {0, 16, 32, 48}) {
        painter.drawImage(QRect(x, 0, 192, 208), cell(gaze, "NYLA-Blue-Gaze", frame));
        x += 192;
    }
    painter.end();
    const std::filesystem::path path = std::filesystem::path(KORVEL_TEST_ARTIFACTS_DIR) / "companion-artwork-looks.png";
    // QImage::save does not create missing folders.
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string())));
}

namespace {

// The reverse of asQImage, with rows packed at four bytes per pixel and no padding.
CompanionSpriteImage spriteOf(const QImage& image) {
    const QImage premultiplied = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    CompanionSpriteImage sprite{premultiplied.width(), premultiplied.height(), 4 * premultiplied.width(), {}};
    sprite.pixels.resize(static_cast<std::size_t>(sprite.bytesPerRow * sprite.height));
    for (int y = 0; y < premultiplied.height(); ++y) {
        std::memcpy(sprite.pixels.data() + y * sprite.bytesPerRow, premultiplied.constScanLine(y), static_cast<std::size_t>(sprite.bytesPerRow));
    }
    return sprite;
}

}  // namespace

TEST(CompanionArtwork, SavesThePictureOfTheMouthFrames) {
    // This rig gets only the top 48 rows of the OSKA cell, which still contain its mouth box (rows
    // 36 to 42), while TARIN's gets the whole cell.
    const auto oska = OriginalArtSpeechFaceRig::frames(spriteOf(cell(shipped("OSKA"), "OSKA", 0).copy(0, 0, 192, 48)), false);
    const auto tarin = OriginalArtSpeechFaceRig::frames(spriteOf(cell(shipped("TARIN"), "TARIN", 0)), true);
    ASSERT_TRUE(oska.ok());
    ASSERT_TRUE(tarin.ok());
    // The part of the TARIN frame around its mouth box. Enlarged four times it is 256 by 160 and
    // fits a column of 384.
    const QRect mouth(166, 56, 64, 40);
    QImage picture(5 * 384, 96 + 4 * mouth.height(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(214, 220, 228));
    QPainter painter(&picture);
    int x = 0;
    // Frame 32 is read without a bounds check, so both results must hold at least 33 frames.
    for (const int frame : {0, 8, 16, 24, 32}) {
        painter.drawImage(QPoint(x, 0), asQImage(oska.value()[static_cast<std::size_t>(frame)]));
        painter.drawImage(QRect(x, 96, 4 * mouth.width(), 4 * mouth.height()), asQImage(tarin.value()[static_cast<std::size_t>(frame)]), mouth);
        x += 384;
    }
    painter.end();
    const std::filesystem::path path = std::filesystem::path(KORVEL_TEST_ARTIFACTS_DIR) / "companion-face-rig.png";
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string())));
}

}  // namespace korvel
