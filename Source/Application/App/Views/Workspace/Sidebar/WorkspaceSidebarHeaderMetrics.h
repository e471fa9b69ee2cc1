#pragma once

namespace korvel {

// The brand header's horizontal layout for an available width W (a negative one counts as 0), in
// points: the companion's artwork size A, the gap G beside it and the wordmark's width M. Pure.
struct WorkspaceSidebarHeaderMetrics {
    static constexpr double height = 136;
    static constexpr double horizontalPadding = 12;
    static constexpr double verticalPadding = 6;

    double artworkSize = 0;
    double gap = 0;
    double wordmarkWidth = 1;

    // A = min(0.4 W, 128), G = min(0.045 W, 16), M = max(W − A − 8 − G, 1).
    static WorkspaceSidebarHeaderMetrics forWidth(double width);

    // The wordmark's point size: `startSize` (S0) when the wordmark, `measuredWidth` wide at S0,
    // fits `fittingWidth` less 2 points; else shrunk in proportion, never below 1 point.
    static double fittedWordmarkPointSize(double startSize, double measuredWidth, double fittingWidth);
};

}  // namespace korvel
