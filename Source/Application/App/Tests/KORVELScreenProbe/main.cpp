// Prints the screens as the companion sees them, under whatever platform QT_QPA_PLATFORM names:
// "H <primary height>", then "frame <x> <y> <width> <height>" per screen (y upwards); with four
// numbers as arguments, "qt <x> <y> <width> <height>": that y-up frame in Qt's coordinates.
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

#include "Views/Companion/CompanionScreenFrames.h"

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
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
