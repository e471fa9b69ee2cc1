#pragma once

#include <QRectF>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

class SizableWindow;

// Widens a workspace window by the inspector's 340 points of content when the user shows the
// inspector, and gives the width back when it is hidden again, unless the user has arranged the
// window against two screen edges (within 24 points), it is full screen, maximised, minimised or
// being resized, or a newer request superseded the change. One coordinator serves the primary
// window and every detached Session window.
//
// Each request is settled one turn of the main executor later, so rapid toggles coalesce into
// one resize (or none). A window is known from its first request to show the inspector (or its
// first full-screen transition) until `forgetWindow`; the SizableWindow must live that long.
// Main thread only.
class InspectorWindowSizingCoordinator final {
public:
    static constexpr double inspectorContentWidth = 340;
    static constexpr double edgeTolerance = 24;

    // The visible screen area of a window; none without a screen.
    using VisibleScreenFrame = std::function<std::optional<QRectF>(const SizableWindow&)>;

    // The scheduled adjustment of one request.
    class PendingResize final {
    public:
        void cancel() { cancelled_ = true; }
        bool isCancelled() const { return cancelled_; }
        bool isFinished() const { return finished_; }

    private:
        friend class InspectorWindowSizingCoordinator;
        bool cancelled_ = false;
        bool finished_ = false;
    };

    struct WindowState {
        bool requestedVisibility = false;
        bool appliedVisibility = false;
        // The content width before the widening; present only while it can be undone.
        std::optional<double> compactContentWidth;
        // The frame right after the last automatic widening.
        std::optional<QRectF> automaticallyExpandedFrame;
        bool isInSystemLayoutTransition = false;
        std::uint64_t revision = 0;
        std::shared_ptr<PendingResize> pendingResize;
    };

    // The default screen frame is the window's own `visibleScreenFrame()`.
    explicit InspectorWindowSizingCoordinator(Executor& mainExecutor, VisibleScreenFrame visibleScreenFrame = {});
    ~InspectorWindowSizingCoordinator();
    InspectorWindowSizingCoordinator(const InspectorWindowSizingCoordinator&) = delete;
    InspectorWindowSizingCoordinator& operator=(const InspectorWindowSizingCoordinator&) = delete;

    // Records the requested visibility and schedules its adjustment; returns it, the one still
    // pending when the request repeats the last one, or none when an unknown window hides.
    std::shared_ptr<PendingResize> setInspectorVisible(bool visible, SizableWindow& window);

    // Around a full-screen change: the beginning settles the applied visibility, forgets the
    // widening (it is never undone afterwards) and cancels what is pending; the end only clears
    // the transition mark of a known window.
    void beginSystemLayoutTransition(SizableWindow& window);
    void endSystemLayoutTransition(SizableWindow& window);

    // When the window closes: its state goes and its pending adjustment is cancelled.
    void forgetWindow(const SizableWindow& window);

    const WindowState* state(const SizableWindow& window) const;

private:
    enum class Outcome { widen, narrow, leaveAlone };

    void applyRequestedVisibility(SizableWindow& window, std::uint64_t revision);
    void resize(SizableWindow& window, double contentWidth, const QRectF& visibleScreenFrame);
    static bool isSnapped(const QRectF& frame, const QRectF& visibleScreenFrame);

    Executor& mainExecutor_;
    VisibleScreenFrame visibleScreenFrame_;
    std::map<const SizableWindow*, WindowState> windowStates_;
    // Lets a scheduled adjustment tell that the coordinator is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
