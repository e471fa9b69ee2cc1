#pragma once

// The size of the model details sheet, from where it opens. Pure; any thread. Points.

#include <optional>

namespace korvel {

struct PaneSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const PaneSize&, const PaneSize&) = default;
};

// What the sheet is sized from at the moment it opens.
struct ModelDetailsGeometry {
    // The key window's content rectangle, when there is a key window.
    std::optional<PaneSize> keyWindowContent;
    // The visible frame of the screen the key window lies on, when it lies on one.
    std::optional<PaneSize> keyWindowScreen;
    // The visible frame of the main screen, when there is a screen.
    std::optional<PaneSize> mainScreen;

    friend bool operator==(const ModelDetailsGeometry&, const ModelDetailsGeometry&) = default;
};

namespace ModelDetailsSheetSize {

inline constexpr PaneSize initial{760, 680};
inline constexpr PaneSize noScreen{1024, 768};

// The visible frame is the key window's screen, else the main screen, else 1024 × 768; the
// content is the key window's content, else the visible frame. Each side is
// max(320, min(820, content − 40, visible − 64)).
PaneSize forGeometry(const ModelDetailsGeometry& geometry);

}  // namespace ModelDetailsSheetSize

}  // namespace korvel
