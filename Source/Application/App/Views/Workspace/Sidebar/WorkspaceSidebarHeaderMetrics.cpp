/*
 * Splits the header's width between artwork, gap and wordmark, and shrinks the wordmark's point
 * size to its share.
 */
#include "Views/Workspace/Sidebar/WorkspaceSidebarHeaderMetrics.h"

#include <algorithm>
#include <cmath>

namespace korvel {

WorkspaceSidebarHeaderMetrics WorkspaceSidebarHeaderMetrics::forWidth(double width) {
    // NaN and infinity count as 0, which gives A = 0, G = 0, M = 1.
    const double w = std::isfinite(width) ? std::max(width, 0.0) : 0.0;
    WorkspaceSidebarHeaderMetrics metrics;
    metrics.artworkSize = std::min(0.4 * w, 128.0);
    metrics.gap = std::min(0.045 * w, 16.0);
    metrics.wordmarkWidth = std::max(w - metrics.artworkSize - 8 - metrics.gap, 1.0);
    return metrics;
}

double WorkspaceSidebarHeaderMetrics::fittedWordmarkPointSize(double startSize, double measuredWidth, double fittingWidth) {
    const double target = std::max(fittingWidth - 2, 1.0);
    double size = startSize;
    // From 44 points, 200 wide, into 145: 44 × 143 / 200 = 31.46.
    if (measuredWidth >= 1 && target / measuredWidth < 1) size = startSize * target / measuredWidth;
    return std::max(size, 1.0);
}

}  // namespace korvel
