/*
 * Checks that SymbolIcon turns symbol names into icons and that a widget given a symbol can report
 * its name again. The first test works on a strip of buttons and a label, saves a picture of it,
 * then tries the tint and an unknown name. The second writes a small icon theme to a temporary
 * folder and makes it Qt's current theme, to see which source wins for a symbol. Theme name and
 * search paths are process-wide, so that test notes the old values first and puts them back at its
 * end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWidget>

#include "Support/Artifacts.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;
using namespace korvel::test;

TEST(SymbolIcon, SymbolsBecomeThemeIconsOrOurOwnAndWidgetsKeepTheName) {
    // No icon theme offscreen: every symbol we draw ourselves must still show.
    const std::vector<std::string_view> ours = {"exclamationmark.triangle", "exclamationmark.triangle.fill", "info.circle",
                                                "checkmark", "checkmark.circle.fill", "xmark", "xmark.circle", "folder",
                                                "plus", "paperclip", "stop.fill", "sidebar.right", "clock", "gearshape"};
    QWidget strip;
    auto* layout = new QHBoxLayout(&strip);
    for (std::string_view symbol : ours) {
        SCOPED_TRACE(std::string(symbol));
        EXPECT_TRUE(SymbolIcon::hasOwnImage(symbol));
        const QIcon icon = SymbolIcon::icon(symbol, QColor(200, 40, 20));
        ASSERT_FALSE(icon.isNull());
        // A null pixmap also counts as flat, so this catches a missing picture as well as a blank
        // one.
        EXPECT_FALSE(isOneFlatColour(icon.pixmap(24, 24).toImage()));
        // The strip owns the button and deletes it when the test ends.
        auto* button = new QToolButton(&strip);
        button->setIconSize(QSize(24, 24));
        SymbolIcon::assign(*button, symbol);
        // A string_view need not end in a null character, so the size is passed along.
        EXPECT_EQ(SymbolIcon::symbolOf(*button), QString::fromUtf8(symbol.data(), symbol.size()));
        layout->addWidget(button);
    }
    auto* label = new QLabel(&strip);
    SymbolIcon::assign(*label, "info.circle", 32);
    EXPECT_EQ(SymbolIcon::symbolOf(*label), "info.circle");
    EXPECT_EQ(label->pixmap().size(), QSize(32, 32));
    layout->addWidget(label);
    saveGrab(strip, "symbol-icons");

    // The tint colours our drawing; cut-outs stay white.
    const QImage tinted = SymbolIcon::icon("stop.fill", QColor(0, 0, 255)).pixmap(48, 48).toImage();
    // Pixel (24, 24) is the middle of the 48 by 48 picture, inside the filled shape and away from
    // blended edges.
    EXPECT_EQ(tinted.pixelColor(24, 24), QColor(0, 0, 255));

    EXPECT_EQ(SymbolIcon::themeName("exclamationmark.triangle"), "dialog-warning");
    EXPECT_FALSE(SymbolIcon::themeName("no.such.symbol"));
    EXPECT_FALSE(SymbolIcon::hasOwnImage("no.such.symbol"));
    EXPECT_TRUE(SymbolIcon::icon("no.such.symbol").isNull());
    QToolButton unknown;
    // The name is kept even though no icon exists for it.
    SymbolIcon::assign(unknown, "no.such.symbol");
    EXPECT_EQ(SymbolIcon::symbolOf(unknown), "no.such.symbol");
    EXPECT_EQ(SymbolIcon::symbolOf(strip), "");
}

TEST(SymbolIcon, ADesktopIconThemeNeverReplacesASymbolWeDrawSoItKeepsTheTint) {
    // A theme of one red "dialog-information" and one red "document-export": the first has our own
    // image ("info.circle") and must stay in the tint; the second ("square.and.arrow.up") we do
    // not draw, so the theme's icon serves it.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString theme = folder.filePath(QStringLiteral("KORVELTestTheme"));
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/16x16")));
    QFile index(theme + QStringLiteral("/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // Directories must name the subfolder made above, or Qt would not look for the images there.
    index.write("[Icon Theme]\nName=KORVELTestTheme\nDirectories=16x16\n\n[16x16]\nSize=16\nType=Fixed\n");
    // Closing flushes the index to disk before Qt reads it.
    index.close();
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0));
    ASSERT_TRUE(red.save(theme + QStringLiteral("/16x16/dialog-information.png")));
    ASSERT_TRUE(red.save(theme + QStringLiteral("/16x16/document-export.png")));

    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QIcon::setThemeSearchPaths({folder.path()});
    QIcon::setThemeName(QStringLiteral("KORVELTestTheme"));
    // Proves the theme is in use; without this, finding no red below would mean nothing.
    ASSERT_TRUE(QIcon::hasThemeIcon(QStringLiteral("dialog-information")));

    const QImage ours = SymbolIcon::icon("info.circle", QColor(0, 0, 255)).pixmap(16, 16).toImage();
    bool tinted = false;
    bool anyRed = false;
    for (int y = 0; y < ours.height(); ++y) {
        for (int x = 0; x < ours.width(); ++x) {
            const QColor pixel = ours.pixelColor(x, y);
            // Faint edge pixels are skipped, since their colours are imprecise at low alpha.
            if (pixel.alpha() < 128) continue;
            if (pixel.blue() > 200 && pixel.red() < 60) tinted = true;
            if (pixel.red() > 200 && pixel.blue() < 60) anyRed = true;
        }
    }
    EXPECT_TRUE(tinted);
    EXPECT_FALSE(anyRed);

    const QImage theirs = SymbolIcon::icon("square.and.arrow.up", QColor(0, 0, 255)).pixmap(16, 16).toImage();
    // The theme's image is red throughout, so one pixel is enough to show that the blue tint was
    // not applied.
    EXPECT_EQ(theirs.pixelColor(8, 8), QColor(255, 0, 0));

    QIcon::setThemeName(themeName);
    QIcon::setThemeSearchPaths(searchPaths);
}
