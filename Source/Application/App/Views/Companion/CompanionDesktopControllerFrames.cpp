#include <algorithm>

#include "Application/Companion/CompanionDesktopState.h"
#include "Companion/CompanionDesktopGeometry.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Views/Companion/CompanionDesktopPanel.h"

// Where the controller puts the panel and what it remembers of where the user left it.

namespace korvel {

KORVELRect CompanionDesktopController::panelFrame(const CompanionDesktopPanel& panel, double primaryHeight) const {
    // The panel has no frame of its own: its geometry is its frame.
    return CompanionScreenFrames::upwards(QRectF(panel.geometry()), primaryHeight);
}

void CompanionDesktopController::applyModeFrame(CompanionDesktopPanel& panel) {
    settingFrame_ = true;
    const bool expanded = state_->isExpanded();
    const double height = expanded ? CompanionDesktopPanel::expandedHeight : CompanionDesktopPanel::compactHeight;
    const CompanionDesktopGeometry::Size size{static_cast<double>(CompanionDesktopPanel::contentWidth), height};
    const CompanionScreenSpace screens = screenFrames_();

    // Anchored at the bottom-right corner: of the frame remembered for this mode, or, when the
    // mode switches, of the panel as it stands, so that it grows and shrinks leftwards and upwards.
    std::optional<KORVELRect> candidate;
    const auto anchoredAt = [&](const KORVELRect& frame) {
        return KORVELRect{frame.x + frame.width - size.width, frame.y, size.width, size.height};
    };
    if (const std::optional<KORVELRect> remembered = state_->rememberedFrame(expanded); remembered && CompanionDesktopGeometry::isValid(*remembered)) {
        candidate = anchoredAt(*remembered);
    }
    if (appliedExpanded_ && *appliedExpanded_ != expanded && appliedFrameResetRevision_ == state_->resetRevision()) {
        candidate = anchoredAt(panelFrame(panel, screens.primaryHeight));
    }

    if (const std::optional<KORVELRect> fitted = CompanionDesktopGeometry::fitting(candidate, screens.frames, size, size)) {
        const QRect geometry = CompanionScreenFrames::downwards(*fitted, screens.primaryHeight).toRect();
        // Free the limits first, so that the old ones cannot bend the new geometry.
        panel.setMinimumSize(0, 0);
        panel.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        panel.setGeometry(geometry);
        panel.setMinimumSize(std::min(geometry.width(), CompanionDesktopPanel::contentWidth), std::min(geometry.height(), static_cast<int>(height)));
        panel.setMaximumSize(geometry.size());
        state_->rememberFrame(*fitted, expanded);
    }
    appliedExpanded_ = expanded;
    appliedFrameResetRevision_ = state_->resetRevision();
    settingFrame_ = false;
}

void CompanionDesktopController::rememberCurrentFrame() {
    if (settingFrame_ || !panel_ || !appliedExpanded_) return;
    const KORVELRect frame = panelFrame(*panel_, screenFrames_().primaryHeight);
    // The window system echoes a frame set here when it shows or moves the panel: nothing new.
    if (state_->rememberedFrame(*appliedExpanded_) == frame) return;
    state_->rememberFrame(frame, *appliedExpanded_, appliedFrameResetRevision_);
}

void CompanionDesktopController::screensChanged() {
    if (!isStarted_ || !panel_) return;
    rememberCurrentFrame();
    applyModeFrame(*panel_);
}

}  // namespace korvel
