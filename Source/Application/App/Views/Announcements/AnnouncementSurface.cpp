/*
 * Paints a rounded panel and, when clipping is on, masks the widget to the same radius; the mask
 * depends on size, radius and the clip flag, so a change to any of them rebuilds it.
 */
#include "Views/Announcements/AnnouncementSurface.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegion>

namespace korvel {

void AnnouncementSurface::setLook(QColor fill, QColor outline, double radius) {
    fill_ = std::move(fill);
    outline_ = std::move(outline);
    radius_ = radius;
    updateMask();
    update();
}

void AnnouncementSurface::setClipsContent(bool clips) {
    clips_ = clips;
    updateMask();
}

void AnnouncementSurface::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateMask();
}

void AnnouncementSurface::updateMask() {
    if (!clips_ || radius_ <= 0) {
        clearMask();
        return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void AnnouncementSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1-wide pen is centred on its path, so the half-unit inset keeps the whole outline inside
    // the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(outline_.isValid() ? QPen(outline_, 1) : Qt::NoPen);
    painter.setBrush(fill_.isValid() ? QBrush(fill_) : Qt::NoBrush);
    painter.drawRoundedRect(area, radius_, radius_);
}

}  // namespace korvel
