#include "Views/Workspace/MessageCardSurface.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "Views/Appearance/KORVELTheme.h"

namespace korvel {

namespace {

// The length of the plain middle stretch of the shared picture; edges longer than this are
// painted from it in pieces.
constexpr int middleLength = 128;

void drawSurface(QPainter& painter, const QSize& size, const KORVELTheme& theme, bool user, bool selected) {
    painter.setRenderHint(QPainter::Antialiasing);
    const int margin = MessageCardSurface::shadowMargin(theme);
    const QRectF area = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(margin, margin / 2, -margin, -(margin + margin / 2));
    const double radius = theme.messageCornerRadius;
    if (theme.shadowRadius > 0 && theme.shadowOpacity > 0) {
        // A soft shadow 2 points down: rings of falling opacity out to the radius.
        const int steps = std::max(1, static_cast<int>(std::ceil(theme.shadowRadius)));
        QColor shade(0, 0, 0);
        shade.setAlphaF(std::clamp(theme.shadowOpacity / steps * 0.9, 0.0, 1.0));
        for (int step = steps; step >= 1; --step) {
            QPainterPath ring;
            ring.addRoundedRect(area.translated(0, 2).adjusted(-step, -step, step, step), radius + step, radius + step);
            painter.fillPath(ring, shade);
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(area, radius, radius);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillPath(shape, user ? theme.userMessageSurface : theme.assistantMessageSurface);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setPen(QPen(selected ? theme.selection : theme.border, selected ? 1.5 : 1.0));
    painter.drawPath(shape);
}

// The width and height of the corner pieces: everything the rounding, the outline and the
// shadow touch, with a little room.
QSize cornerSize(const KORVELTheme& theme) {
    const int margin = MessageCardSurface::shadowMargin(theme);
    const int rounding = static_cast<int>(std::ceil(theme.messageCornerRadius)) + 3;
    return {margin + rounding, margin + margin / 2 + rounding + 2};
}

struct Template {
    QPixmap picture;
    QSize corner;
};

const Template& templateFor(const KORVELTheme& theme, bool user, bool selected, qreal ratio) {
    static QHash<QString, Template> cache;
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                            .arg(user)
                            .arg(selected)
                            .arg((user ? theme.userMessageSurface : theme.assistantMessageSurface).rgba())
                            .arg(theme.border.rgba())
                            .arg(theme.selection.rgba())
                            .arg(theme.shadowRadius)
                            .arg(theme.shadowOpacity)
                            .arg(theme.messageCornerRadius)
                            .arg(ratio);
    auto found = cache.find(key);
    if (found != cache.end()) return *found;
    if (cache.size() > 64) cache.clear();
    Template made;
    made.corner = cornerSize(theme);
    const QSize size(2 * made.corner.width() + middleLength, 2 * made.corner.height() + middleLength);
    made.picture = QPixmap(size * ratio);
    made.picture.setDevicePixelRatio(ratio);
    made.picture.fill(Qt::transparent);
    QPainter painter(&made.picture);
    drawSurface(painter, size, theme, user, selected);
    painter.end();
    return *cache.insert(key, std::move(made));
}

// Copies the source stretch [from, from + length) of the picture along a target stretch of any
// length, piece by piece, never scaling.
template <class Place>
void repeatAlong(int targetLength, Place place) {
    for (int offset = 0; offset < targetLength; offset += middleLength) place(offset, std::min(middleLength, targetLength - offset));
}

}  // namespace

int MessageCardSurface::shadowMargin(const KORVELTheme& theme) {
    return theme.shadowRadius > 0 ? static_cast<int>(std::ceil(theme.shadowRadius)) + 2 : 1;
}

QPixmap MessageCardSurface::drawnWhole(const QSize& size, const KORVELTheme& theme, bool user, bool selected, qreal ratio) {
    QPixmap picture(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    drawSurface(painter, size, theme, user, selected);
    return picture;
}

void MessageCardSurface::paint(QPainter& painter, const QRect& bounds, const KORVELTheme& theme, bool user, bool selected, qreal ratio) {
    const Template& shared = templateFor(theme, user, selected, ratio);
    const int cw = shared.corner.width();
    const int ch = shared.corner.height();
    if (bounds.width() < 2 * cw + 1 || bounds.height() < 2 * ch + 1) {
        // Too small to piece together: drawn whole (rare, tiny cards only).
        painter.drawPixmap(bounds.topLeft(), drawnWhole(bounds.size(), theme, user, selected, ratio));
        return;
    }
    const QPixmap& picture = shared.picture;
    const int pw = 2 * cw + middleLength;
    const int ph = 2 * ch + middleLength;
    const int left = bounds.left();
    const int top = bounds.top();
    const int right = bounds.right() + 1 - cw;    // where the right corner pieces start
    const int bottom = bounds.bottom() + 1 - ch;  // where the bottom corner pieces start
    const int innerWidth = right - (left + cw);
    const int innerHeight = bottom - (top + ch);
    auto copy = [&](int x, int y, int sx, int sy, int w, int h) {
        painter.drawPixmap(QRectF(x, y, w, h), picture, QRectF(sx * ratio, sy * ratio, w * ratio, h * ratio));
    };
    // Corners.
    copy(left, top, 0, 0, cw, ch);
    copy(right, top, pw - cw, 0, cw, ch);
    copy(left, bottom, 0, ph - ch, cw, ch);
    copy(right, bottom, pw - cw, ph - ch, cw, ch);
    // Edges.
    repeatAlong(innerWidth, [&](int offset, int length) {
        copy(left + cw + offset, top, cw, 0, length, ch);
        copy(left + cw + offset, bottom, cw, ph - ch, length, ch);
    });
    repeatAlong(innerHeight, [&](int offset, int length) {
        copy(left, top + ch + offset, 0, ch, cw, length);
        copy(right, top + ch + offset, pw - cw, ch, cw, length);
    });
    // The plain middle.
    const QColor fill = user ? theme.userMessageSurface : theme.assistantMessageSurface;
    painter.fillRect(QRect(left + cw, top + ch, innerWidth, innerHeight), fill);
}

}  // namespace korvel
