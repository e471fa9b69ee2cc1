/*
 * Turns show and hide requests into width changes, one posted job per new request. The job calls
 * applyRequestedVisibility, which compares requested with applied visibility, picks widen, narrow
 * or neither, and leaves the frame arithmetic to resize. All steps share the per-window map; the
 * handle and revision stored there let a newer request or a transition void an older job. State
 * goes back into the map before the window is resized, and is looked up again afterwards.
 */
#include "Views/Shell/InspectorWindowSizingCoordinator.h"

#include <algorithm>
#include <cmath>

#include "Views/Shell/PrimaryWorkspaceWindowLayout.h"
#include "Views/Shell/SizableWindow.h"

namespace korvel {

InspectorWindowSizingCoordinator::InspectorWindowSizingCoordinator(Executor& mainExecutor, VisibleScreenFrame visibleScreenFrame)
    : mainExecutor_(mainExecutor), visibleScreenFrame_(std::move(visibleScreenFrame)) {
    if (!visibleScreenFrame_) {
        visibleScreenFrame_ = [](const SizableWindow& window) { return window.visibleScreenFrame(); };
    }
}

InspectorWindowSizingCoordinator::~InspectorWindowSizingCoordinator() {
    *alive_ = false;
    // Callers may still hold these handles, so they are told of the cancellation.
    for (auto& [window, state] : windowStates_) {
        if (state.pendingResize) state.pendingResize->cancel();
    }
}

std::shared_ptr<InspectorWindowSizingCoordinator::PendingResize> InspectorWindowSizingCoordinator::setInspectorVisible(
    bool visible, SizableWindow& window) {
    const auto found = windowStates_.find(&window);
    WindowState state;
    if (found != windowStates_.end()) {
        // A repeat schedules nothing; the handle returned is null once the earlier request has
        // been settled.
        if (found->second.requestedVisibility == visible) return found->second.pendingResize;
        state = found->second;
        if (state.pendingResize) state.pendingResize->cancel();
        state.revision += 1;
    } else {
        // A window that was never widened has nothing to give back, so no entry is made.
        if (!visible) return nullptr;
        state.revision = 1;
    }
    state.requestedVisibility = visible;

    auto pending = std::make_shared<PendingResize>();
    state.pendingResize = pending;
    // Stored before posting, because the job runs only if the map still holds its own handle.
    windowStates_[&window] = state;

    const std::uint64_t revision = state.revision;
    std::weak_ptr<bool> alive = alive_;
    // A weak pointer, so a queued job does not keep a dropped handle alive.
    std::weak_ptr<PendingResize> weakPending = pending;
    SizableWindow* target = &window;
    mainExecutor_.post([this, alive, weakPending, target, revision] {
        const auto token = alive.lock();
        const auto job = weakPending.lock();
        if (!token || !*token || !job || job->isCancelled()) return;
        // A forgotten window has no state, so the revision check below ends the job for it.
        const auto known = windowStates_.find(target);
        if (known == windowStates_.end() || known->second.pendingResize != job) return;
        applyRequestedVisibility(*target, revision);
        // Finished means settled, even if the window kept its size. The local `job` keeps the
        // handle alive after the call above drops the map's reference.
        job->finished_ = true;
    });
    return pending;
}

void InspectorWindowSizingCoordinator::applyRequestedVisibility(SizableWindow& window, std::uint64_t revision) {
    const auto found = windowStates_.find(&window);
    if (found == windowStates_.end() || found->second.revision != revision) return;
    WindowState state = found->second;
    state.pendingResize.reset();
    // Show followed by hide within one turn ends here: requested and applied are both false, and
    // the window is not touched.
    if (state.requestedVisibility == state.appliedVisibility) {
        found->second = state;
        return;
    }
    // Set even when the window cannot be resized, so the same change is not retried later.
    state.appliedVisibility = state.requestedVisibility;
    const double contentWidth = window.contentSize().width();
    const std::optional<QRectF> screen = visibleScreenFrame_(window);

    // A missing screen must count here, since `screen` is dereferenced below whenever the window
    // is not left alone.
    const bool cannotResize = state.isInSystemLayoutTransition || window.isFullScreen() || window.isZoomed() ||
                              window.inLiveResize() || window.isMiniaturized() || !screen;
    bool leaveAlone = cannotResize;
    if (!leaveAlone) {
        const QRectF frame = window.frame();
        // A widening can itself bring the frame near two edges. A frame unchanged since then was
        // not arranged by the user and may still be narrowed.
        const bool asLeftAfterWidening = state.automaticallyExpandedFrame && *state.automaticallyExpandedFrame == frame;
        if (!asLeftAfterWidening && isSnapped(frame, *screen)) leaveAlone = true;
    }

    Outcome outcome = Outcome::leaveAlone;
    double target = 0;
    if (state.requestedVisibility) {
        if (leaveAlone) {
            state.compactContentWidth.reset();
        } else {
            // From a content width of 900 this saves 900 and aims for 1240.
            state.compactContentWidth = contentWidth;
            target = contentWidth + inspectorContentWidth;
            outcome = Outcome::widen;
        }
    } else {
        if (!leaveAlone && state.compactContentWidth) {
            // The saved width is restored, not the current one less 340: 900 widened to 1240 and
            // then dragged to 1400 goes back to 900.
            target = *state.compactContentWidth;
            outcome = Outcome::narrow;
        }
        // Dropped even when the window is left alone, so a later hide cannot restore an outdated
        // width.
        state.compactContentWidth.reset();
        state.automaticallyExpandedFrame.reset();
    }
    found->second = state;

    if (outcome == Outcome::leaveAlone) return;
    resize(window, target, *screen);
    if (outcome == Outcome::widen) {
        // Changing the frame may lead to calls back into this object, so the entry is looked up
        // again and used only if its revision still stands.
        const auto after = windowStates_.find(&window);
        if (after != windowStates_.end() && after->second.revision == revision) after->second.automaticallyExpandedFrame = window.frame();
    }
}

void InspectorWindowSizingCoordinator::resize(SizableWindow& window, double contentWidth, const QRectF& visibleScreenFrame) {
    const QRectF area = PrimaryWorkspaceWindowLayout::marginArea(visibleScreenFrame);
    const QSizeF available = window.contentRectForFrameRect(area).size();
    QSizeF minimum = window.contentMinSize();
    // A minimum larger than the area would keep the window from fitting, so it is lowered first;
    // it is not raised again here.
    if (minimum.width() > available.width() || minimum.height() > available.height()) {
        minimum = QSizeF(std::min(minimum.width(), available.width()), std::min(minimum.height(), available.height()));
        window.setContentMinSize(minimum);
    }
    const QRectF current = window.frame();
    const QSizeF content = window.contentRectForFrameRect(current).size();
    // The available width wins over the target: 1240 wanted with 1100 available gives 1100. The
    // height changes only if it is out of range.
    const double width = std::min(std::max(contentWidth, minimum.width()), available.width());
    const double height = std::min(std::max(minimum.height(), content.height()), available.height());

    QRectF frame = window.frameRectForContentRect(QRectF(QPointF(0, 0), QSizeF(width, height)));
    // The top-left corner stays where it was, unless the area pushes it.
    frame.moveTopLeft(PrimaryWorkspaceWindowLayout::clampedOrigin(current.topLeft(), frame.size(), area));
    if (frame != current) window.setFrame(frame);
}

// Two near edges count as arranged, one does not. On a 1920 by 1080 screen at the origin, an 800
// by 600 frame at (10, 20) is near the left and top edges, so it is snapped.
bool InspectorWindowSizingCoordinator::isSnapped(const QRectF& frame, const QRectF& visibleScreenFrame) {
    const auto near = [](double a, double b) { return std::abs(a - b) <= edgeTolerance; };
    const int edges = (near(frame.left(), visibleScreenFrame.left()) ? 1 : 0) +
                      (near(frame.left() + frame.width(), visibleScreenFrame.left() + visibleScreenFrame.width()) ? 1 : 0) +
                      (near(frame.top(), visibleScreenFrame.top()) ? 1 : 0) +
                      (near(frame.top() + frame.height(), visibleScreenFrame.top() + visibleScreenFrame.height()) ? 1 : 0);
    return edges >= 2;
}

void InspectorWindowSizingCoordinator::beginSystemLayoutTransition(SizableWindow& window) {
    // Creates the entry for a window not seen before, so the transition mark is kept for it too.
    WindowState& state = windowStates_[&window];
    // The last request counts as applied without a resize; a pending show will not widen the
    // window afterwards.
    state.appliedVisibility = state.requestedVisibility;
    state.compactContentWidth.reset();
    state.automaticallyExpandedFrame.reset();
    state.isInSystemLayoutTransition = true;
    state.revision += 1;
    if (state.pendingResize) state.pendingResize->cancel();
    state.pendingResize.reset();
}

void InspectorWindowSizingCoordinator::endSystemLayoutTransition(SizableWindow& window) {
    const auto found = windowStates_.find(&window);
    // Requests made during the transition were recorded but left the size alone; later ones may
    // resize again.
    if (found != windowStates_.end()) found->second.isInSystemLayoutTransition = false;
}

// Must run before the window is destroyed: entries are keyed by address, and a new window at the
// same address would inherit the old state.
void InspectorWindowSizingCoordinator::forgetWindow(const SizableWindow& window) {
    const auto found = windowStates_.find(&window);
    if (found == windowStates_.end()) return;
    if (found->second.pendingResize) found->second.pendingResize->cancel();
    windowStates_.erase(found);
}

// The pointer leads into the map and is valid until forgetWindow erases the entry; null means an
// unknown window.
const InspectorWindowSizingCoordinator::WindowState* InspectorWindowSizingCoordinator::state(const SizableWindow& window) const {
    const auto found = windowStates_.find(&window);
    return found == windowStates_.end() ? nullptr : &found->second;
}

}  // namespace korvel
