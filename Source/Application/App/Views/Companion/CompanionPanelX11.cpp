/*
 * Talks to the X server with raw xcb requests for things asked of the window manager directly:
 * stacking, workspaces, the window's name and the presence of a compositor. The public calls first
 * obtain Qt's connection through connection(), which is null off X11, and answer false without
 * one. Names are turned into atoms by a round trip to the server. The calls that change something
 * flush at the end, and their true means that the requests were sent, not that the window manager
 * followed them.
 */
#include "Views/Companion/CompanionPanelX11.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvel {

namespace CompanionPanelX11 {

namespace {

xcb_connection_t* connection() {
    if (!isActive()) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet. Waiting for the reply
    // blocks, and the reply belongs to the caller, hence the free() below.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t found = reply->atom;
    std::free(reply);
    return found;
}

// The default screen's root and number, as Qt's connection was opened on it.
xcb_screen_t* defaultScreen(xcb_connection_t* connection, int& number) {
    number = 0;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr) {
        const char* dot = std::strrchr(display, '.');
        const char* colon = std::strrchr(display, ':');
        // A dot counts only after the last colon, as dots may also occur in a host name: ":0.1"
        // gives screen 1, while "a.b:0" stays at screen 0.
        if (dot != nullptr && colon != nullptr && dot > colon) number = std::atoi(dot + 1);
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // A number beyond the last screen runs the iterator out, and the result is null.
    for (int index = 0; screens.rem > 0 && index < number; ++index) xcb_screen_next(&screens);
    return screens.rem > 0 ? screens.data : nullptr;
}

// A client message to the root window, as window managers take requests from clients.
void sendToRoot(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type, std::uint32_t a, std::uint32_t b,
                std::uint32_t c, std::uint32_t d) {
    xcb_client_message_event_t event;
    // Zeroing covers the fields not set below, including the fifth data word, so no stray stack
    // bytes are sent.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = a;
    event.data.data32[1] = b;
    event.data.data32[2] = c;
    event.data.data32[3] = d;
    // The event goes to clients that selected these masks on the root window, which is how a
    // window manager receives it.
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

}  // namespace

bool isActive() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

bool keepAboveOnEveryWorkspace(const QWidget& window) {
    xcb_connection_t* x = connection();
    if (x == nullptr || window.windowHandle() == nullptr) return false;
    int number = 0;
    xcb_screen_t* screen = defaultScreen(x, number);
    if (screen == nullptr) return false;
    // winId() would create a native window if there were none, so the handle is checked before
    // this point.
    const auto id = static_cast<xcb_window_t>(window.winId());
    constexpr std::uint32_t add = 1, fromApplication = 1;
    const xcb_atom_t state = atom(x, "_NET_WM_STATE");
    // One state message holds at most two properties, followed by the source of the request, so
    // four states take two messages.
    sendToRoot(x, screen->root, id, state, add, atom(x, "_NET_WM_STATE_ABOVE"), atom(x, "_NET_WM_STATE_STICKY"), fromApplication);
    sendToRoot(x, screen->root, id, state, add, atom(x, "_NET_WM_STATE_SKIP_TASKBAR"), atom(x, "_NET_WM_STATE_SKIP_PAGER"), fromApplication);
    // In this message the source comes second, right after the desktop number.
    sendToRoot(x, screen->root, id, atom(x, "_NET_WM_DESKTOP"), 0xFFFFFFFFu, fromApplication, 0, 0);
    // xcb buffers requests; without the flush they could wait until something else is sent.
    xcb_flush(x);
    return true;
}

bool nameWindow(const QWidget& window, const QString& title) {
    xcb_connection_t* x = connection();
    if (x == nullptr || window.windowHandle() == nullptr) return false;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const QByteArray text = title.toUtf8();
    const xcb_atom_t utf8 = atom(x, "UTF8_STRING");
    // Both the newer and the older name property get the same UTF-8 text. The format is 8 bits, so
    // the length is in bytes: "é" counts as 2.
    for (const xcb_atom_t property : {atom(x, "_NET_WM_NAME"), static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, id, property, utf8, 8, static_cast<std::uint32_t>(text.size()), text.constData());
    }
    xcb_flush(x);
    return true;
}

bool compositorRunning() {
    xcb_connection_t* x = connection();
    if (x == nullptr) return false;
    int number = 0;
    if (defaultScreen(x, number) == nullptr) return false;
    // Each screen has its own selection, such as _NET_WM_CM_S0 for screen 0.
    const std::string selection = "_NET_WM_CM_S" + std::to_string(number);
    const xcb_atom_t name = atom(x, selection.c_str());
    if (name == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(x, xcb_get_selection_owner(x, name), nullptr);
    if (reply == nullptr) return false;
    // The atom's existence proves nothing, since atom() creates it when absent; a compositor is
    // taken to run only if a window owns the selection.
    const bool owned = reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

}  // namespace CompanionPanelX11

}  // namespace korvel
