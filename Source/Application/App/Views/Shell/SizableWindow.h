#pragma once

#include <QRectF>
#include <QSizeF>

#include <optional>

class QWidget;

namespace korvel {

// The geometry of one top-level window as the window layout and the inspector sizing read and
// change it, in screen coordinates with the origin at the top left (y grows downwards). The
// frame includes the window manager's decoration; the content is the client area inside it.
// Tests implement it without a window manager. Main thread only.
class SizableWindow {
public:
    virtual ~SizableWindow() = default;

    virtual QRectF frame() const = 0;
    virtual QRectF contentRectForFrameRect(const QRectF& frame) const = 0;
    virtual QRectF frameRectForContentRect(const QRectF& content) const = 0;
    virtual QSizeF contentMinSize() const = 0;
    virtual void setContentMinSize(const QSizeF& size) = 0;
    virtual bool isFullScreen() const = 0;
    // Maximised.
    virtual bool isZoomed() const = 0;
    virtual bool isMiniaturized() const = 0;
    // Whether the user is dragging an edge right now; the desktop never tells, so Qt windows read false.
    virtual bool inLiveResize() const = 0;
    // The available area of the window's screen (or the primary screen); none without a screen.
    virtual std::optional<QRectF> visibleScreenFrame() const = 0;
    virtual void setFrame(const QRectF& frame) = 0;

    QSizeF contentSize() const { return contentRectForFrameRect(frame()).size(); }
};

// A QWidget top-level window as a SizableWindow. The decoration is the difference between the
// frame geometry and the geometry Qt reports (none before the window manager placed it).
class QtSizableWindow final : public SizableWindow {
public:
    explicit QtSizableWindow(QWidget& window) : window_(window) {}

    QRectF frame() const override;
    QRectF contentRectForFrameRect(const QRectF& frame) const override;
    QRectF frameRectForContentRect(const QRectF& content) const override;
    QSizeF contentMinSize() const override;
    void setContentMinSize(const QSizeF& size) override;
    bool isFullScreen() const override;
    bool isZoomed() const override;
    bool isMiniaturized() const override;
    bool inLiveResize() const override { return false; }
    std::optional<QRectF> visibleScreenFrame() const override;
    void setFrame(const QRectF& frame) override;

    QWidget& widget() const { return window_; }

private:
    QWidget& window_;
};

}  // namespace korvel
