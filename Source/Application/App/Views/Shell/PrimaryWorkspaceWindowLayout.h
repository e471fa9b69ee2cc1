#pragma once

#include <QRectF>
#include <QSizeF>

namespace korvel {

class SizableWindow;

// Where a new primary workspace window goes on its screen, and the geometry rules it shares with
// the inspector sizing: the visible area less a 12-point margin on each side, and a minimum
// content size of 900 × 600 capped by that area. Stateless; main thread only.
namespace PrimaryWorkspaceWindowLayout {

inline constexpr double screenMargin = 12;
inline constexpr QSizeF minimumContentSize{900, 600};

// The visible frame inset by the margin.
QRectF marginArea(const QRectF& visibleScreenFrame);
// `origin` moved into `area` for a frame of `frameSize`: x into [left, right − width] and y into
// [top, bottom − height], the lower bound first, so a frame larger than the area ends past its
// top-left corner.
QPointF clampedOrigin(QPointF origin, const QSizeF& frameSize, const QRectF& area);

// Where `apply` puts the frame: a restored frame keeps its place (moved into the area); a new one
// is centred in the area, so that it starts clear of the screen's edges and the inspector can
// widen it.
enum class Placement { keepOrigin, centre };

// Sets the window's minimum content size to 900 × 600 capped by the content the margin area
// allows, raises the content to it, caps it at that content, and moves the frame inside the area
// (centred in it with `Placement::centre`).
void apply(SizableWindow& window, const QRectF& visibleScreenFrame, Placement placement = Placement::keepOrigin);

}  // namespace PrimaryWorkspaceWindowLayout

}  // namespace korvel
