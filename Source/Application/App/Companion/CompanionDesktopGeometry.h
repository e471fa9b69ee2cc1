#pragma once

#include <optional>
#include <vector>

#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel {

// The rules by which the companion window's frame is judged and placed on the screens. Both work
// in one screen space with the origin at the bottom left of the main screen and y growing
// upwards (the panel converts from the window system's space), in points; neither keeps state.
namespace CompanionDesktopGeometry {

// The largest absolute value a frame may hold in any of its four numbers.
inline constexpr double coordinateLimit = 1'000'000;
// A screen counts only when both its extents are greater than this.
inline constexpr double smallestUsableScreenExtent = 24;
// How far the window stays inside each edge of its screen.
inline constexpr double screenMargin = 12;

struct Size {
    double width = 0;
    double height = 0;
};

// True for finite numbers of at most `coordinateLimit` in magnitude with a positive width and
// height.
bool isValid(const KORVELRect& rect);

// Where a window that wants `wanted` (none, or invalid: `preferredSize` in the bottom-right
// corner) goes: onto the usable screen it overlaps most (the earliest on a tie, the first one
// when it overlaps none), at least `minimumSize` yet never past the screen's inset area, clamped
// into that area. None when no screen is usable.
std::optional<KORVELRect> fitting(const std::optional<KORVELRect>& wanted, const std::vector<KORVELRect>& screens, Size preferredSize,
                                  Size minimumSize);

}  // namespace CompanionDesktopGeometry

}  // namespace korvel
