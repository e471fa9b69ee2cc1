#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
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
        EXPECT_FALSE(isOneFlatColour(icon.pixmap(24, 24).toImage()));
        auto* button = new QToolButton(&strip);
        button->setIconSize(QSize(24, 24));
        SymbolIcon::assign(*button, symbol);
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
    EXPECT_EQ(tinted.pixelColor(24, 24), QColor(0, 0, 255));

    EXPECT_EQ(SymbolIcon::themeName("exclamationmark.triangle"), "dialog-warning");
    EXPECT_FALSE(SymbolIcon::themeName("no.such.symbol"));
    EXPECT_FALSE(SymbolIcon::hasOwnImage("no.such.symbol"));
    EXPECT_TRUE(SymbolIcon::icon("no.such.symbol").isNull());
    QToolButton unknown;
    SymbolIcon::assign(unknown, "no.such.symbol");
    EXPECT_EQ(SymbolIcon::symbolOf(unknown), "no.such.symbol");
    EXPECT_EQ(SymbolIcon::symbolOf(strip), "");
}
