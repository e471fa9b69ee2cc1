/*
 * Draws one small picture of a card surface per look, caches it and pieces cards of other sizes
 * together from it. `paint` asks `templateFor` for the shared picture and its edge strips, copies
 * four corners and the edges at their natural scale, and fills the middle with a plain colour.
 * `drawSurface` does the real drawing for both the template and `drawnWhole`, so the two routes
 * share one set of shapes. `cornerSize` is the measure that has to agree everywhere: it decides
 * where the template is cut, where `paint` places its pieces and what `opaqueArea` reports. The
 * cache is a function static without a lock.
 */
#include "Views/Workspace/MessageCardSurface.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "Views/Appearance/BandedFill.h"
#include "Views/Appearance/KORVELTheme.h"

namespace korvel {

namespace {

// The length of the plain middle stretch of the shared picture, from which the edge strips are
// made.
constexpr int middleLength = 128;

// Expects a painter on a transparent picture of `size`, in logical units. The insets are uneven
// because the shadow falls downwards: a margin of 10 leaves 10 at each side, 5 above and 15 below.
void drawSurface(QPainter& painter, const QSize& size, const KORVELTheme& theme, bool user, bool selected) {
    painter.setRenderHint(QPainter::Antialiasing);
    const int margin = MessageCardSurface::shadowMargin(theme);
    const QRectF area = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(margin, margin / 2, -margin, -(margin + margin / 2));
    const double radius = theme.messageCornerRadius;
    if (theme.shadowRadius > 0 && theme.shadowOpacity > 0) {
        // A soft shadow 2 points down: rings of falling opacity out to the radius.
        const int steps = std::max(1, static_cast<int>(std::ceil(theme.shadowRadius)));
        QColor shade(0, 0, 0);
        // The rings overlap, so their opacities add up towards the card. With 4 steps and an
        // opacity of 0.2 each ring has 0.045; the outermost band gets one layer and the band next
        // to the card gets four.
        shade.setAlphaF(std::clamp(theme.shadowOpacity / steps * 0.9, 0.0, 1.0));
        for (int step = steps; step >= 1; --step) {
            QPainterPath ring;
            ring.addRoundedRect(area.translated(0, 2).adjusted(-step, -step, step, step), radius + step, radius + step);
            painter.fillPath(ring, shade);
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(area, radius, radius);
    // Source mode replaces the shadow already painted under the card. Blending instead would let
    // the rings darken a translucent surface.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillPath(shape, user ? theme.userMessageSurface : theme.assistantMessageSurface);
    // The outline has to blend again, or its antialiased and translucent pixels would replace the
    // fill instead of lying over it.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setPen(QPen(selected ? theme.selection : theme.border, selected ? 1.5 : 1.0));
    painter.drawPath(shape);
}

// The width and height of the corner pieces: everything the rounding, the outline and the
// shadow touch, with a little room.
QSize cornerSize(const KORVELTheme& theme) {
    // The height uses the larger inset, the one below the card, for top and bottom alike. A shadow
    // radius of 8 and a corner radius of 12 give a margin of 10 and a rounding of 15, so a corner
    // is 25 wide and 10 + 5 + 15 + 2 = 32 high.
    const int margin = MessageCardSurface::shadowMargin(theme);
    const int rounding = static_cast<int>(std::ceil(theme.messageCornerRadius)) + 3;
    return {margin + rounding, margin + margin / 2 + rounding + 2};
}

// The length of the edge strips cut from the picture's edges: most cards take one strip per edge.
constexpr int stripLength = 1024;

// The ready pieces for one look. `across` is two corner heights tall and `down` two corner widths
// wide, so each strip holds a pair of opposite edges.
struct Template {
    QPixmap picture;
    QSize corner;
    QPixmap across;  // the top edge's stretch repeated above the bottom edge's
    QPixmap down;    // the left edge's stretch repeated beside the right edge's
};

// What a shared picture depends on.
struct TemplateKey {
    bool user = false;
    bool selected = false;
    // Only the surface of the speaker in `user` is kept, so a change to the other speaker's colour
    // leaves this entry usable.
    QRgb surface = 0;
    QRgb border = 0;
    QRgb selection = 0;
    double shadowRadius = 0;
    double shadowOpacity = 0;
    double cornerRadius = 0;
    qreal ratio = 1;
    bool operator==(const TemplateKey&) const = default;
};

// Has to take in the same fields as the comparison. Any further theme value that `drawSurface`
// comes to read belongs in the key too, or cards would keep showing a picture made with the old
// value.
size_t qHash(const TemplateKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.user, key.selected, key.surface, key.border, key.selection, key.shadowRadius, key.shadowOpacity,
                      key.cornerRadius, key.ratio);
}

// The reference points into the cache, and a later call may insert into it or clear it. Use it up
// before asking for another template.
const Template& templateFor(const KORVELTheme& theme, bool user, bool selected, qreal ratio) {
    static QHash<TemplateKey, Template> cache;
    const TemplateKey key{user,
                          selected,
                          (user ? theme.userMessageSurface : theme.assistantMessageSurface).rgba(),
                          theme.border.rgba(),
                          theme.selection.rgba(),
                          theme.shadowRadius,
                          theme.shadowOpacity,
                          theme.messageCornerRadius,
                          ratio};
    auto found = cache.find(key);
    if (found != cache.end()) return *found;
    // Drops everything at once instead of tracking age. Up to 65 looks can be held; the next miss
    // after that starts afresh. Pictures still in use are simply drawn again when needed.
    if (cache.size() > 64) cache.clear();
    Template made;
    made.corner = cornerSize(theme);
    // Two corners plus the middle stretch, so no corner reaches into another. Corners of 25 by 32
    // give a picture of 178 by 192.
    const QSize size(2 * made.corner.width() + middleLength, 2 * made.corner.height() + middleLength);
    made.picture = QPixmap(size * ratio);
    made.picture.setDevicePixelRatio(ratio);
    made.picture.fill(Qt::transparent);
    QPainter painter(&made.picture);
    drawSurface(painter, size, theme, user, selected);
    // The picture is the source of the copies below, so its painter is closed first.
    painter.end();
    // The edges' plain stretches, copied unchanged into long strips.
    const int cw = made.corner.width();
    const int ch = made.corner.height();
    auto strip = [ratio](QSize stripSize) {
        QPixmap pixmap(stripSize * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        return pixmap;
    };
    made.across = strip(QSize(stripLength, 2 * ch));
    made.down = strip(QSize(2 * cw, stripLength));
    QPainter across(&made.across);
    QPainter down(&made.down);
    across.setCompositionMode(QPainter::CompositionMode_Source);
    down.setCompositionMode(QPainter::CompositionMode_Source);
    // The target is in logical units but the source rectangle is in the pixmap's own pixels, hence
    // the ratio. At a ratio of 2, a stretch 128 long is read from 256 pixels.
    auto piece = [&](QPainter& into, int x, int y, int sx, int sy, int w, int h) {
        into.drawPixmap(QRectF(x, y, w, h), made.picture, QRectF(sx * ratio, sy * ratio, w * ratio, h * ratio));
    };
    // 1024 / 128 gives eight pieces that fill a strip exactly. Keep `stripLength` a multiple of
    // `middleLength` if either changes.
    for (int offset = 0; offset < stripLength; offset += middleLength) {
        piece(across, offset, 0, cw, 0, middleLength, ch);
        piece(across, offset, ch, cw, size.height() - ch, middleLength, ch);
        piece(down, 0, offset, 0, ch, cw, middleLength);
        piece(down, cw, offset, size.width() - cw, ch, cw, middleLength);
    }
    // Both painters have to let go of their pixmaps before `made` is moved into the cache.
    across.end();
    down.end();
    return *cache.insert(key, std::move(made));
}

// Covers a target stretch of any length with pieces of at most `pieceLength`, never scaling.
template <class Place>
void repeatAlong(int targetLength, int pieceLength, Place place) {
    // A target of 2500 with pieces of 1024 calls `place` with (0, 1024), (1024, 1024) and (2048,
    // 452). A length of zero or less calls nothing.
    for (int offset = 0; offset < targetLength; offset += pieceLength) place(offset, std::min(pieceLength, targetLength - offset));
}

}  // namespace

int MessageCardSurface::shadowMargin(const KORVELTheme& theme) {
    // The radius alone decides, even when the shadow's opacity is zero. A radius of 7.5 gives 8 +
    // 2 = 10; without a shadow one unit remains for the outline.
    return theme.shadowRadius > 0 ? static_cast<int>(std::ceil(theme.shadowRadius)) + 2 : 1;
}

// Goes past the cache and draws anew on each call, which `paint` accepts only for cards too small
// to be pieced together.
QPixmap MessageCardSurface::drawnWhole(const QSize& size, const KORVELTheme& theme, bool user, bool selected, qreal ratio) {
    QPixmap picture(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    drawSurface(painter, size, theme, user, selected);
    return picture;
}

QRect MessageCardSurface::opaqueArea(const QRect& bounds, const KORVELTheme& theme, bool user) {
    const QColor fill = user ? theme.userMessageSurface : theme.assistantMessageSurface;
    const QSize corner = cornerSize(theme);
    // Uses the same size limit as `paint`, because a smaller card has no separate middle. The
    // edges are left out although parts of them may be opaque, so the answer errs on the small
    // side. With corners of 25 by 32, a card of 600 by 200 yields 550 by 136.
    if (fill.alpha() != 255 || bounds.width() < 2 * corner.width() + 1 || bounds.height() < 2 * corner.height() + 1) return {};
    return bounds.adjusted(corner.width(), corner.height(), -corner.width(), -corner.height());
}

void MessageCardSurface::paint(QPainter& painter, const QRect& bounds, const KORVELTheme& theme, bool user, bool selected, qreal ratio) {
    const Template& shared = templateFor(theme, user, selected, ratio);
    const int cw = shared.corner.width();
    const int ch = shared.corner.height();
    // At least one unit of middle has to remain in both directions; otherwise opposite corners
    // would overlap or the inner lengths drop to zero.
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
    // `QRect::right()` is the last column inside, so one is added to get the edge. For a card from
    // 0 with width 600 and corners of 25, the right pieces start at 575 and the inner width is
    // 550.
    const int right = bounds.right() + 1 - cw;    // where the right corner pieces start
    const int bottom = bounds.bottom() + 1 - ch;  // where the bottom corner pieces start
    const int innerWidth = right - (left + cw);
    const int innerHeight = bottom - (top + ch);
    auto copy = [&](const QPixmap& from, int x, int y, int sx, int sy, int w, int h) {
        painter.drawPixmap(QRectF(x, y, w, h), from, QRectF(sx * ratio, sy * ratio, w * ratio, h * ratio));
    };
    // Corners.
    copy(picture, left, top, 0, 0, cw, ch);
    copy(picture, right, top, pw - cw, 0, cw, ch);
    copy(picture, left, bottom, 0, ph - ch, cw, ch);
    copy(picture, right, bottom, pw - cw, ph - ch, cw, ch);
    // Edges.
    repeatAlong(innerWidth, stripLength, [&](int offset, int length) {
        // The top edge comes from the upper half of the strip and the bottom edge from the lower
        // half, which begins at `ch`. A shorter last piece is cut from the strip, not squeezed.
        copy(shared.across, left + cw + offset, top, 0, 0, length, ch);
        copy(shared.across, left + cw + offset, bottom, 0, ch, length, ch);
    });
    repeatAlong(innerHeight, stripLength, [&](int offset, int length) {
        copy(shared.down, left, top + ch + offset, 0, 0, cw, length);
        copy(shared.down, right, top + ch + offset, cw, 0, cw, length);
    });
    // The plain middle.
    const QColor fill = user ? theme.userMessageSurface : theme.assistantMessageSurface;
    // This rectangle is the one `opaqueArea` promises for an opaque fill, so both have to change
    // together.
    BandedFill::fill(painter, QRect(left + cw, top + ch, innerWidth, innerHeight), fill);
}

}  // namespace korvel
