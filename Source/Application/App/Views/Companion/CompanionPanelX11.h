#pragma once

class QString;
class QWidget;

namespace korvel {

// What the companion's floating panel asks of an X11 window manager, over Qt's own connection to
// the display. Off X11 (Wayland, offscreen) the platform places and stacks windows itself and
// every call answers false. Main thread only.
namespace CompanionPanelX11 {

// Qt draws on X11 here (the "xcb" platform).
bool isActive();

// For a shown (mapped) top-level: asks the window manager to keep it above other windows, on
// every workspace (_NET_WM_DESKTOP 0xFFFFFFFF) and out of the task bar and the pager. False off
// X11 or for a window without a native one.
bool keepAboveOnEveryWorkspace(const QWidget& window);

// Names the native window `title` exactly. Qt's own title on X11 appends the application's
// display name, which the companion's window does not carry. False off X11 or without a native
// window.
bool nameWindow(const QWidget& window, const QString& title);

// Whether a compositing manager owns the selection _NET_WM_CM_S<n> of the default screen, so that
// a translucent window shows what lies beneath it instead of black.
bool compositorRunning();

}  // namespace CompanionPanelX11

}  // namespace korvel
