// A program for tests that give Qt screens or a display of their own.
//
// Without arguments, or with four numbers: prints the screens as the companion sees them under
// whatever platform QT_QPA_PLATFORM names: "H <primary height>", then "frame <x> <y> <width>
// <height>" per screen (y upwards), and with the four numbers "qt <x> <y> <width> <height>": that
// y-up frame in Qt's coordinates.
//
// `--panel <x> <y> [<png>]` (on X11): shows an ordinary window and lets it take the focus, then
// the companion's panel with empty content, 560 x 400 at Qt's (x, y), titled "NYLA — KORVEL", in
// front without activating it, grabs the whole screen (saved as <png> when given), prints
// "focus <id> panel <id> compositor <0|1> centre <rrggbb>" (whether the panel is see-through, and
// the screen's colour at the panel's centre) and runs until it is killed.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Views/Companion/CompanionDesktopPanel.h"
#include "Views/Companion/CompanionScreenFrames.h"

namespace {

template <class Condition>
bool spin(Condition condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

int panel(QApplication& application, int x, int y, const char* grabPath) {
    QWidget focus;
    focus.setWindowTitle(QStringLiteral("focus"));
    focus.resize(200, 100);
    focus.show();
    focus.activateWindow();
    if (!spin([&] { return QApplication::activeWindow() == &focus; })) std::fprintf(stderr, "the ordinary window never took the focus\n");

    korvel::CompanionDesktopPanel companion(new QWidget, QColor(32, 24, 24), [] {});
    companion.setWindowTitle(QString::fromUtf8("NYLA \u2014 KORVEL"));
    companion.setGeometry(x, y, korvel::CompanionDesktopPanel::contentWidth, korvel::CompanionDesktopPanel::compactHeight);
    companion.orderFront();
    if (!spin([&] { return companion.windowHandle() != nullptr && companion.windowHandle()->isExposed(); })) {
        std::fprintf(stderr, "the panel was never exposed\n");
        return 1;
    }
    // Let the window manager place it and the server draw it before the screen is read back.
    QElapsedTimer drawn;
    drawn.start();
    while (drawn.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QImage screen = companion.screen()->grabWindow(0).toImage();
    if (grabPath != nullptr) screen.save(QString::fromLocal8Bit(grabPath));
    const QRgb centre = screen.pixel(x + korvel::CompanionDesktopPanel::contentWidth / 2, y + korvel::CompanionDesktopPanel::compactHeight / 2);
    std::printf("focus %llu panel %llu compositor %d centre %02x%02x%02x\n", static_cast<unsigned long long>(focus.winId()),
                static_cast<unsigned long long>(companion.winId()), companion.isTranslucent() ? 1 : 0, qRed(centre), qGreen(centre),
                qBlue(centre));
    std::fflush(stdout);
    return application.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--panel") == 0) {
        return panel(application, std::atoi(argv[2]), std::atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
    }
    const korvel::CompanionScreenSpace space = korvel::CompanionScreenFrames::current();
    std::printf("H %g\n", space.primaryHeight);
    for (const korvel::KORVELRect& frame : space.frames) std::printf("frame %g %g %g %g\n", frame.x, frame.y, frame.width, frame.height);
    if (argc == 5) {
        const korvel::KORVELRect wanted{std::atof(argv[1]), std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4])};
        const QRectF qt = korvel::CompanionScreenFrames::downwards(wanted, space.primaryHeight);
        std::printf("qt %g %g %g %g\n", qt.x(), qt.y(), qt.width(), qt.height());
    }
    return 0;
}
