/*
 * Clamps each side of the sheet on its own against the window content and the visible screen; with
 * neither known, both start at 1024 × 768 and the result is 820 × 704.
 */
#include "Application/LocalModelsPresentation/ModelDetailsSheetSize.h"

#include <algorithm>

namespace korvel::ModelDetailsSheetSize {

namespace {

// The floor is applied last and so wins: a content width of 300 still gives 320.
double side(double content, double visible) { return std::max(320.0, std::min({820.0, content - 40, visible - 64})); }

}  // namespace

PaneSize forGeometry(const ModelDetailsGeometry& geometry) {
    PaneSize visible = noScreen;
    PaneSize content = noScreen;
    if (geometry.keyWindowContent && geometry.keyWindowScreen) {
        visible = *geometry.keyWindowScreen;
        content = *geometry.keyWindowContent;
    } else {
        visible = geometry.mainScreen.value_or(noScreen);
        content = geometry.keyWindowContent.value_or(visible);
    }
    return PaneSize{side(content.width, visible.width), side(content.height, visible.height)};
}

}  // namespace korvel::ModelDetailsSheetSize
