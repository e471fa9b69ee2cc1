#pragma once

#include <QPixmap>
#include <QRect>

class QPainter;

namespace korvel {

struct KORVELTheme;

// The rounded surface of a message card with its outline and soft shadow, at any size. Its
// corners and edges are drawn once per skin, selection and speaker into a small picture and long
// strips of its edges that every card shares; a card of any height is then painted from their
// pieces and one plain fill, so a card bound to another turn, or a taller one, costs no new
// drawing.
// Main thread only.
class MessageCardSurface final {
public:
    // How far the surface stands in from the card's edges to leave room for the shadow.
    static int shadowMargin(const KORVELTheme& theme);
    // Paints the surface filling `bounds` (the whole card).
    static void paint(QPainter& painter, const QRect& bounds, const KORVELTheme& theme, bool user, bool selected, qreal ratio);
    // The part of a card filling `bounds` that `paint` covers with an opaque colour: what lies
    // behind it never shows. Empty when the speaker's surface is translucent.
    static QRect opaqueArea(const QRect& bounds, const KORVELTheme& theme, bool user);
    // The surface drawn in one piece, as every card drew it before the shared picture: for tests
    // that compare both.
    static QPixmap drawnWhole(const QSize& size, const KORVELTheme& theme, bool user, bool selected, qreal ratio);
};

}  // namespace korvel
