/*
 * Paints a rounded, antialiased rectangle behind whatever a caller lays out in it: the fill first,
 * then the optional outline on top.
 */
#include "Views/Announcements/Shared/AnnouncementMediaFrame.h"

#include <QPainter>
#include <QPainterPath>

namespace korvel {

AnnouncementMediaFrame::AnnouncementMediaFrame(double radius, QColor fill, std::optional<QColor> stroke, int height, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)), stroke_(std::move(stroke)) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AnnouncementMediaFrame::setRadius(double radius) {
    radius_ = radius;
    update();
}

void AnnouncementMediaFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    QPainterPath path;
    path.addRoundedRect(bounds, radius_, radius_);
    painter.fillPath(path, fill_);
    if (stroke_) {
        painter.setPen(QPen(*stroke_, 1));
        painter.setBrush(Qt::NoBrush);
        // A pen one wide straddles its path, so the path moves in by half to keep the line inside
        // the widget. The radius shrinks with it, from 10 to 9.5 say, which keeps the corners
        // concentric.
        const QRectF inside = bounds.adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(inside, radius_ - 0.5, radius_ - 0.5);
    }
}

}  // namespace korvel
