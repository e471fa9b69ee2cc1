// Draws the companion's sprite sheets: CompanionArtworkGenerator <output folder>; writes
// <output folder>/<name>.png for every sheet, compressed at zlib level 9. The output is checked in
// with the application's resources; run this again after changing the drawing.
#include <QGuiApplication>
#include <QImageWriter>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "CompanionArtworkDrawing.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    const std::filesystem::path output = argv[1];
    std::error_code error;
    std::filesystem::create_directories(output, error);
    // A sheet the application would refuse to read is a failed build, not a shipped file.
    constexpr std::uintmax_t maximumBytes = 8'388'608;
    for (const korvel::CompanionArtwork::Sheet& sheet : korvel::CompanionArtwork::sheets()) {
        const QImage image = korvel::CompanionArtwork::draw(sheet.name);
        const std::filesystem::path path = output / (sheet.name + ".png");
        QImageWriter writer(QString::fromStdString(path.string()), "png");
        writer.setQuality(0);  // Qt's PNG writer maps quality 0 to zlib level 9
        if (image.isNull() || !writer.write(image)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        if (error || size > maximumBytes) {
            std::fprintf(stderr, "%s is larger than 8 MiB\n", path.c_str());
            return 1;
        }
        std::printf("%s %ju bytes\n", path.filename().c_str(), size);
    }
    return 0;
}
