/*
 * Renders widgets to PNG files and checks that the pictures are not blank, for the view tests that
 * call it.
 */
#include "Support/Artifacts.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "KORVELBuildPaths.h"

namespace korvel::test {

std::filesystem::path artifactsFolder() { return KORVEL_TEST_ARTIFACTS_DIR; }

bool isOneFlatColour(const QImage& image) {
    // A null image counts as flat, so expecting "not flat" also rejects a missing picture.
    if (image.isNull()) return true;
    // This format stores each pixel as one 32-bit QRgb, which the row cast below relies on.
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb first = pixels.pixel(0, 0);
    for (int y = 0; y < pixels.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            if (row[x] != first) return false;
        }
    }
    return true;
}

QImage saveGrab(QWidget& widget, const std::string& name) {
    // A widget never resized still reports a default, non-empty size, so the attribute is checked
    // too.
    if (widget.size().isEmpty() || !widget.testAttribute(Qt::WA_Resized)) widget.adjustSize();
    const QImage image = widget.grab().toImage();
    EXPECT_FALSE(image.isNull()) << name;
    EXPECT_GT(image.width(), 1) << name;
    EXPECT_GT(image.height(), 1) << name;
    EXPECT_FALSE(isOneFlatColour(image)) << name << " is one flat colour";
    std::filesystem::create_directories(artifactsFolder());
    const auto file = artifactsFolder() / (name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    return image;
}

}  // namespace korvel::test
