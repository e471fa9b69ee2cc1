/*
 * Lays five rounded bars out inside a rectangle as one path, adding them from left to right.
 */
#include "Views/Companion/CompanionVoiceChatWaveform.h"

#include <array>
#include <cmath>

namespace korvel {

QPainterPath CompanionVoiceChatWaveform::path(const QRectF& rect) {
    QPainterPath path;
    const double width = rect.width();
    const double height = rect.height();
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) return path;
    constexpr std::array<double, 5> heights{0.42, 0.75, 1.0, 0.67, 0.42};
    const double bar = 0.12 * width;
    // The width left by the bars is split into four gaps. At width 25, bar is 3 and step 5.5, so
    // the last bar spans 22 to 25.
    const double step = bar + (width - 5 * bar) * 0.25;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const double barHeight = heights[i] * height;
        const QRectF bounds(rect.left() + static_cast<double>(i) * step, rect.center().y() - barHeight / 2, bar, barHeight);
        path.addRoundedRect(bounds, bar / 2, bar / 2);
    }
    return path;
}

}  // namespace korvel
