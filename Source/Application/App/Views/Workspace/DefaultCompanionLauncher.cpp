#include "Views/Workspace/DefaultCompanionLauncher.h"

#include <QSysInfo>

#include <algorithm>

#include "Views/Workspace/CompanionLauncherArtworkCache.h"

namespace korvel {

namespace {

constexpr int largestMeasuredSide = 512;
constexpr int inkAlphaThreshold = 7;

// The byte of each 4-byte pixel that holds alpha; none for formats that are not measured.
// ARGB32 keeps a pixel as one 32-bit word 0xAARRGGBB in host order; RGBA8888 keeps the bytes in
// the order R, G, B, A on every host.
std::optional<int> alphaByteOffset(QImage::Format format) {
    switch (format) {
        case QImage::Format_ARGB32:
        case QImage::Format_ARGB32_Premultiplied: return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? 3 : 0;
        case QImage::Format_RGBA8888:
        case QImage::Format_RGBA8888_Premultiplied: return 3;
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<DefaultCompanionLauncher::SidebarArtwork> DefaultCompanionLauncher::cachedArtwork(KORVELCompanionCharacter character,
                                                                                                CompanionDressColour dressColour,
                                                                                                CompanionTarinOutfit tarinOutfit) {
    return CompanionLauncherArtworkCache::shared().artwork(character, dressColour, tarinOutfit);
}

double DefaultCompanionLauncher::verticalInkOffsetRatio(const QImage& image) {
    const int width = image.width();
    const int height = image.height();
    if (image.isNull() || width < 1 || height < 1 || width > largestMeasuredSide || height > largestMeasuredSide) return 0;
    const auto alpha = alphaByteOffset(image.format());
    if (!alpha || image.depth() != 32) return 0;
    const qsizetype stride = image.bytesPerLine();
    if (stride < 4 * static_cast<qsizetype>(width)) return 0;
    if (image.sizeInBytes() < (height - 1) * stride + 4 * static_cast<qsizetype>(width)) return 0;

    const uchar* bits = image.constBits();
    const auto rowHasInk = [&](int row) {
        const uchar* pixel = bits + row * stride + *alpha;
        for (int x = 0; x < width; ++x, pixel += 4) {
            if (*pixel > inkAlphaThreshold) return true;
        }
        return false;
    };
    int top = 0;
    while (top < height && !rowHasInk(top)) ++top;
    if (top == height) return 0;
    int bottom = height;
    while (!rowHasInk(bottom - 1)) --bottom;
    return (height / 2.0 - (top + bottom) / 2.0) / std::max(width, height);
}

}  // namespace korvel
