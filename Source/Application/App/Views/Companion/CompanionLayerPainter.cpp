#include "Views/Companion/CompanionLayerPainter.h"

#include <QPaintDevice>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <climits>
#include <cmath>

#include "Views/Companion/CompanionLayer.h"

namespace korvel {

namespace {

// The `rect` part of `image` as a QImage over the image's own bytes, whole pixels, valid while the
// image lives; null when the figures do not describe the bytes or the part is empty. Sampling
// stays inside the part, so a sheet cell never bleeds into its neighbours.
QImage partOf(const CompanionSpriteImage& image, const CompanionUnitRect& rect) {
    if (image.width < 1 || image.height < 1 || image.width > INT_MAX / 4 || image.height > INT_MAX) return {};
    if (image.bytesPerRow < 4 * image.width || image.bytesPerRow > INT_MAX) return {};
    if (image.pixels.size() / static_cast<std::size_t>(image.bytesPerRow) < static_cast<std::size_t>(image.height)) return {};
    const auto width = static_cast<double>(image.width);
    const auto height = static_cast<double>(image.height);
    const auto column = [&](double unit) { return static_cast<std::int64_t>(std::clamp(std::round(unit * width), 0.0, width)); };
    const auto row = [&](double unit) { return static_cast<std::int64_t>(std::clamp(std::round((1 - unit) * height), 0.0, height)); };
    const std::int64_t left = column(rect.x);
    const std::int64_t right = column(rect.x + rect.width);
    const std::int64_t top = row(rect.y + rect.height);
    const std::int64_t bottom = row(rect.y);
    if (right <= left || bottom <= top) return {};
    return QImage(image.pixels.data() + top * image.bytesPerRow + 4 * left, static_cast<int>(right - left),
                  static_cast<int>(bottom - top), static_cast<qsizetype>(image.bytesPerRow), QImage::Format_RGBA8888_Premultiplied);
}

// Draws a layer's own picture into its bounds. `layerToPainter` maps the layer's (y-up)
// coordinates; pictures and text are drawn upright. `covering` draws clear bounds where there is
// no picture, so that a replacing composition mode also fades out what was there.
void drawPicture(QPainter& painter, const QRectF& bounds, const CompanionLayerPicture& picture, const QTransform& layerToPainter,
                 double opacity, bool covering = false) {
    if (bounds.width() <= 0 || bounds.height() <= 0) return;
    const QRectF target(0, 0, bounds.width(), bounds.height());
    // Top-down coordinates of the bounds, top row first.
    painter.setTransform(QTransform(1, 0, 0, -1, bounds.x(), bounds.y() + bounds.height()) * layerToPainter);
    painter.setOpacity(opacity);
    if (picture.contents != nullptr) {
        const QImage part = partOf(*picture.contents, picture.contentsRect);
        if (!part.isNull()) {
            painter.drawImage(target, part);
            covering = false;
        }
    }
    if (covering) painter.fillRect(target, Qt::transparent);
    if (picture.text && !picture.text->text.isEmpty()) {
        QFont font = painter.font();
        font.setPixelSize(std::max(1, picture.text->pixelSize));
        painter.setFont(font);
        painter.setPen(picture.text->colour);
        painter.drawText(target, Qt::AlignCenter, picture.text->text);
    }
}

}  // namespace

void CompanionLayerPainter::paint(QPainter& painter, const CompanionLayer& layer, const QTransform& superlayerToPainter,
                                  Executor::TimePoint t) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paintTree(painter, layer, superlayerToPainter, t);
    painter.restore();
}

void CompanionLayerPainter::paintTree(QPainter& painter, const CompanionLayer& layer, const QTransform& superlayerToPainter,
                                      Executor::TimePoint t) {
    if (layer.isHidden()) return;
    const QTransform layerToPainter = layer.transformToSuperlayer(t) * superlayerToPainter;
    const CompanionLayerPicture picture = layer.presentedPicture(t);
    const auto fade = layer.presentedFade(t);
    QPaintDevice* device = painter.device();
    const QRect area = fade && device != nullptr
                           ? layerToPainter.mapRect(layer.bounds()).toAlignedRect().intersected(QRect(0, 0, device->width(), device->height()))
                           : QRect();
    if (!fade) {
        drawPicture(painter, layer.bounds(), picture, layerToPainter, 1);
    } else if (!area.isEmpty()) {
        // (1 − q) × before + q × now in premultiplied bytes, on a clear scratch picture: the
        // replacing (source) mode at opacity q mixes exactly so, alpha too, where drawing at
        // opacities over one another would not (an opaque pixel halfway is the mean of the two).
        // The scratch picture is in device pixels, so that it goes back as a plain copy rather
        // than a filtered scaling of 1.
        const qreal ratio = device->devicePixelRatioF();
        const QSize size(qCeil(device->width() * ratio), qCeil(device->height() * ratio));
        if (scratch_.size() != size) scratch_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
        const QTransform toDevice = QTransform::fromScale(ratio, ratio);
        const QRect deviceArea = toDevice.mapRect(QRectF(area)).toAlignedRect().intersected(scratch_.rect());
        QPainter composer(&scratch_);
        composer.setCompositionMode(QPainter::CompositionMode_Source);
        composer.fillRect(deviceArea, Qt::transparent);
        composer.setCompositionMode(QPainter::CompositionMode_SourceOver);
        composer.setRenderHint(QPainter::SmoothPixmapTransform);
        composer.setFont(painter.font());
        drawPicture(composer, layer.bounds(), fade->from, layerToPainter * toDevice, 1);
        composer.setCompositionMode(QPainter::CompositionMode_Source);
        drawPicture(composer, layer.bounds(), picture, layerToPainter * toDevice, fade->progress, true);
        composer.end();
        painter.setTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
        painter.setOpacity(1);
        painter.drawImage(deviceArea.topLeft(), scratch_, deviceArea);
    }
    painter.setOpacity(1);
    for (const auto& sublayer : layer.sublayers()) paintTree(painter, *sublayer, layerToPainter, t);
}

}  // namespace korvel
