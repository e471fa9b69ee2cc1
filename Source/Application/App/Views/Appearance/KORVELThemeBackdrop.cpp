/*
 * Fills an area with the theme's canvas and, for the tech skins, lays a diagonal gradient and a
 * faint line pattern over it. Both patterns are built around the same off-centre point and scaled
 * by the same length, so they follow the area's size. Each group of lines is gathered into one
 * path and stroked once in a translucent colour. The painter's state is saved and restored around
 * the whole.
 */
#include "Views/Appearance/KORVELThemeBackdrop.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Views/Appearance/BandedFill.h"

namespace korvel::KORVELThemeBackdrop {

namespace {

QColor times(QColor colour, double factor) {
    colour.setAlphaF(colour.alphaF() * factor);
    return colour;
}

// Zero degrees points right, and since y grows downwards, angles run clockwise: 90 degrees lies
// below the centre.
QPointF onCircle(const QPointF& centre, double radius, double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    return {centre.x() + radius * std::cos(radians), centre.y() + radius * std::sin(radians)};
}

void stroke(QPainter& painter, const QPainterPath& path, const QColor& colour, double width) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::FlatCap);
    painter.strokePath(path, pen);
}

void drawTechDark(QPainter& painter, const QRectF& area, const KORVELTheme& theme, const QPointF& centre, double length) {
    QPainterPath circles;
    // The fractions are diameters, hence the halving: a length of 500 gives radii of 70, 117.5,
    // 170 and 225.
    for (double diameter : {0.28, 0.47, 0.68, 0.9}) circles.addEllipse(centre, diameter * length / 2, diameter * length / 2);
    stroke(painter, circles, times(theme.accent, 0.07), 0.8);

    QPainterPath spokes;
    for (int k = 0; k < 8; ++k) {
        // Each spoke starts just outside the smallest circle (radius 0.14) and ends just past the
        // largest (0.45).
        spokes.moveTo(onCircle(centre, 0.16 * length, k * 45.0));
        spokes.lineTo(onCircle(centre, 0.46 * length, k * 45.0));
    }
    stroke(painter, spokes, times(theme.secondaryAccent, 0.045), 0.6);

    struct Trace {
        double x, y, length;
    };
    // Positions are fractions of the area and the length is a fraction of its width. In an area of
    // 1000 by 500 at the origin, the first trace runs from (80, 100) to (400, 100) and then to
    // (418, 118); that final diagonal of 18 does not scale.
    constexpr Trace traces[] = {{0.08, 0.2, 0.32}, {0.14, 0.76, 0.24}, {0.68, 0.13, 0.22}, {0.73, 0.82, 0.18}};
    QPainterPath lines;
    const double width = area.width();
    const double height = area.height();
    for (const Trace& trace : traces) {
        const QPointF start(area.left() + trace.x * width, area.top() + trace.y * height);
        const QPointF turn(start.x() + trace.length * width, start.y());
        lines.moveTo(start);
        lines.lineTo(turn);
        lines.lineTo(turn + QPointF(18, 18));
    }
    stroke(painter, lines, times(theme.accent, 0.055), 0.7);
}

void drawTechLight(QPainter& painter, const KORVELTheme& theme, const QPointF& centre, double length) {
    QPainterPath octagons;
    for (double radius : {0.07, 0.14, 0.235, 0.34, 0.45}) {
        for (int k = 0; k < 8; ++k) {
            // The offset of 22.5 degrees, half of one 45 degree step, gives each octagon level top
            // and bottom edges and upright sides.
            const QPointF corner = onCircle(centre, radius * length, 22.5 + k * 45.0);
            if (k == 0) {
                octagons.moveTo(corner);
            } else {
                octagons.lineTo(corner);
            }
        }
        octagons.closeSubpath();
    }
    stroke(painter, octagons, times(theme.accent, 0.06), 0.8);

    QPainterPath spokes;
    // The spokes use the same angles as the corners, so they join the innermost octagon to the
    // outermost through every corner between.
    for (int k = 0; k < 8; ++k) {
        spokes.moveTo(onCircle(centre, 0.07 * length, 22.5 + k * 45.0));
        spokes.lineTo(onCircle(centre, 0.45 * length, 22.5 + k * 45.0));
    }
    stroke(painter, spokes, times(theme.secondaryAccent, 0.045), 0.6);
}

}  // namespace

void paint(QPainter& painter, const QRectF& area, const KORVELTheme& theme) {
    painter.save();
    // The canvas goes first because the gradient and the lines are translucent and need it beneath
    // them.
    painter.fillRect(area, theme.canvas);
    if (theme.skin != KORVELInterfaceSkin::standard) {
        // Chosen by skin, not by scheme, so techDark keeps its circles and traces with its light
        // colours too.
        const bool dark = theme.skin == KORVELInterfaceSkin::techDark;
        QLinearGradient gradient(area.topLeft(), area.bottomRight());
        gradient.setColorAt(0, times(theme.secondaryAccent, dark ? 0.12 : 0.1));
        gradient.setColorAt(0.5, Qt::transparent);
        gradient.setColorAt(1, times(theme.accent, dark ? 0.08 : 0.06));
        BandedFill::fill(painter, area.toAlignedRect(), gradient);

        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre(area.left() + 0.58 * area.width(), area.top() + 0.43 * area.height());
        // Taking the shorter side keeps the pattern round in any shape of area. For 1000 by 600
        // the centre is (580, 258) and the length 552, so the outer radius of 0.45 * 552 = 248.4
        // still fits below the top edge.
        const double length = 0.92 * std::min(area.width(), area.height());
        if (dark) {
            drawTechDark(painter, area, theme, centre, length);
        } else {
            drawTechLight(painter, theme, centre, length);
        }
    }
    painter.restore();
}

}  // namespace korvel::KORVELThemeBackdrop
