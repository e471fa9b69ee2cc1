// Renders the application icon's SVG into square PNGs for the icon theme at build time:
// KORVELIconRenderer <svg> <output folder> <size>...; writes <output folder>/<size>/<name>.png.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// Parses the SVG once and renders it afresh for each size, so small icons aren't shrunk copies of
// large ones. Returns 2 for bad arguments and 1 for a failed load or save.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <svg> <output folder> <size>...\n", argv[0]);
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform plugin here, so the variable must already be set; offscreen needs no
    // display.
    QGuiApplication application(argc, argv);
    const std::filesystem::path svg = argv[1];
    const std::filesystem::path output = argv[2];
    QSvgRenderer renderer(QString::fromStdString(svg.string()));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "%s is not a valid SVG image\n", argv[1]);
        return 1;
    }
    for (int index = 3; index < argc; ++index) {
        // Text without a leading number becomes 0 and is rejected too; sizes earlier in the list
        // are already written.
        const int size = std::atoi(argv[index]);
        if (size <= 0) return 2;
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        // Finishes painting before the image is saved.
        painter.end();
        const std::filesystem::path folder = output / std::to_string(size);
        std::filesystem::create_directories(folder);
        // With icon.svg and size 48 this is 48/icon.png.
        const std::filesystem::path file = folder / (svg.stem().string() + ".png");
        if (!image.save(QString::fromStdString(file.string()), "PNG")) {
            std::fprintf(stderr, "could not write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}
