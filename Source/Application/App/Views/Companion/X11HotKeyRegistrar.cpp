/*
 * Turns key combinations into passive grabs on one X display's root window and hands the resulting
 * key events back as presses and releases by registration id. install has to open the connection
 * before registerHotKey can succeed. Two maps, id to chord and chord to grab, are changed together
 * so that several ids can share one set of grabs. Events come in through drain, run by the socket
 * notifier, or queued where waiting for a reply may have moved events into xcb's own queue, which
 * the socket no longer signals. drain also notices a broken connection, which empties the maps and
 * reports each id lost.
 */
#include "Views/Companion/X11HotKeyRegistrar.h"

#include <QObject>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names struct fields `explicit`, a C++ keyword; Qt's own xcb platform includes it the same way.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "Companion/CompanionKeyCodes.h"

namespace korvel {

namespace {

constexpr std::uint32_t numLockKeysym = 0xff7f;
// The modifiers a chord is made of; every other bit of an event's state (locks, buttons) is
// not part of it.
constexpr std::uint16_t chordModifierMask = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// Bits outside the four tested are dropped. 0x1800 gives Control (4) and Mod1 (8), so 12.
std::uint16_t xModifiers(std::uint32_t carbonModifiers) {
    std::uint16_t modifiers = 0;
    if ((carbonModifiers & 0x1000) != 0) modifiers |= XCB_MOD_MASK_CONTROL;
    if ((carbonModifiers & 0x0800) != 0) modifiers |= XCB_MOD_MASK_1;
    if ((carbonModifiers & 0x0200) != 0) modifiers |= XCB_MOD_MASK_SHIFT;
    if ((carbonModifiers & 0x0100) != 0) modifiers |= XCB_MOD_MASK_4;
    return modifiers;
}

struct Chord {
    xcb_keycode_t keycode = 0;
    std::uint16_t modifiers = 0;
    bool operator<(const Chord& other) const { return std::tie(keycode, modifiers) < std::tie(other.keycode, other.modifiers); }
};

// The grabs of one chord and the registrations that share them, oldest first.
struct Grab {
    // The lock masks the server granted, kept because numLockMask can change with the keymap
    // before the ungrab, which has to name the same masks.
    std::vector<std::uint16_t> lockVariants;
    std::vector<std::uint32_t> ids;
};

}  // namespace

struct X11HotKeyRegistrar::State {
    std::string display;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_key_symbols_t* symbols = nullptr;
    std::uint16_t numLockMask = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();  // queued drains die with it
    EventHandler onEvent;
    LostHandler onLost;
    // Each id here is also listed in the ids of its chord's entry in grabs.
    std::map<std::uint32_t, Chord> registrations;
    std::map<Chord, Grab> grabs;
    std::map<xcb_keycode_t, Chord> pressedChords;  // keys down, by the chord of their press

    bool connect();
    void disconnect();
    void readNumLockMask();
    std::vector<std::uint16_t> lockVariants() const;
    void ungrab(const Chord& chord, const Grab& grab);
    void drain();
    void scheduleDrain();
    void connectionBroken();
};

// Members are set only once a screen is found, so a failed attempt leaves connection null and
// install can try again.
bool X11HotKeyRegistrar::State::connect() {
    int screenNumber = 0;
    xcb_connection_t* opened = xcb_connect(display.c_str(), &screenNumber);
    // xcb_connect returns an object even on failure, and that object still has to be passed to
    // xcb_disconnect.
    if (xcb_connection_has_error(opened) != 0) {
        xcb_disconnect(opened);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(opened));
    // The display name may select a screen other than the first. If the server has fewer screens
    // than that, rem reaches 0 and connecting fails.
    for (int index = 0; screens.rem > 0 && index < screenNumber; ++index) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(opened);
        return false;
    }
    connection = opened;
    root = screens.data->root;

    // Without detectable auto-repeat a held key reads as release–press pairs, each one a new press.
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (xkb != nullptr && xkb->present != 0) {
        xcb_xkb_use_extension_reply_t* used =
            xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
        // The per-client flag may be requested only after the server has accepted the XKB version.
        // Without XKB the connection still works, with the plain auto-repeat.
        if (used != nullptr && used->supported != 0) {
            constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
            std::free(xcb_xkb_per_client_flags_reply(connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
        }
        std::free(used);
    }
    symbols = xcb_key_symbols_alloc(connection);
    readNumLockMask();

    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, context.get(), [this] { drain(); });
    // Replies read while connecting may have queued events already.
    scheduleDrain();
    return true;
}

// Safe to call when already disconnected. The notifier goes first because xcb_disconnect closes
// the descriptor it watches. context stays, so a drain still queued runs, finds connection null
// and does nothing.
void X11HotKeyRegistrar::State::disconnect() {
    if (notifier) {
        // The notifier may be the one whose signal is running.
        notifier->setEnabled(false);
        notifier.release()->deleteLater();
    }
    if (symbols != nullptr) xcb_key_symbols_free(symbols);
    symbols = nullptr;
    if (connection != nullptr) xcb_disconnect(connection);
    connection = nullptr;
    root = XCB_NONE;
    numLockMask = 0;
}

// Num Lock has no fixed modifier bit, so it is looked up: the first of the eight modifiers with a
// key that carries the Num Lock keysym wins. Found at index 4, the mask is 1 << 4 = 16. Without
// such a key, or without a reply, it stays 0.
void X11HotKeyRegistrar::State::readNumLockMask() {
    numLockMask = 0;
    xcb_keycode_t* numLockKeys = xcb_key_symbols_get_keycode(symbols, numLockKeysym);
    xcb_get_modifier_mapping_reply_t* mapping = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (numLockKeys != nullptr && mapping != nullptr) {
        const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping);
        const int perModifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8 && numLockMask == 0; ++modifier) {
            for (int slot = 0; slot < perModifier; ++slot) {
                const xcb_keycode_t key = keys[modifier * perModifier + slot];
                if (key == XCB_NO_SYMBOL) continue;
                for (const xcb_keycode_t* numLock = numLockKeys; *numLock != XCB_NO_SYMBOL; ++numLock) {
                    if (*numLock == key) numLockMask = static_cast<std::uint16_t>(1U << modifier);
                }
            }
        }
    }
    std::free(numLockKeys);
    std::free(mapping);
}

// A passive grab matches the exact modifier state, so every lock combination needs a grab of its
// own. With Num Lock at 16 these are 0, 2, 16 and 18; without a Num Lock modifier only 0 and 2.
std::vector<std::uint16_t> X11HotKeyRegistrar::State::lockVariants() const {
    std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
    if (numLockMask != 0 && numLockMask != XCB_MOD_MASK_LOCK) {
        variants.push_back(numLockMask);
        variants.push_back(static_cast<std::uint16_t>(numLockMask | XCB_MOD_MASK_LOCK));
    }
    return variants;
}

void X11HotKeyRegistrar::State::ungrab(const Chord& chord, const Grab& grab) {
    if (connection == nullptr) return;
    for (const std::uint16_t variant : grab.lockVariants) xcb_ungrab_key(connection, chord.keycode, root, static_cast<std::uint16_t>(chord.modifiers | variant));
    // A round trip, not only a flush: once this returns the server has let the keys go, so the
    // next press of the chord reaches whoever asks for it (the shortcut recorder, another program).
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void X11HotKeyRegistrar::State::drain() {
    while (connection != nullptr) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        if (event == nullptr) break;
        // The top bit marks events sent by another client; it is masked off so that the type
        // compares equal either way.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
            const bool pressed = type == XCB_KEY_PRESS;
            // Reduces the state to the form used as key in grabs. Control with Num Lock at 16
            // arrives as 20 and becomes 4.
            Chord chord{key->detail, static_cast<std::uint16_t>(key->state & chordModifierMask & ~numLockMask)};
            // The modifiers are often let go before the key: a repeat and the release belong to
            // the chord the key was first pressed in, whatever is still held.
            if (pressed) {
                if (const auto [down, first] = pressedChords.try_emplace(key->detail, chord); !first) chord = down->second;
            } else if (const auto down = pressedChords.find(key->detail); down != pressedChords.end()) {
                chord = down->second;
                pressedChords.erase(down);
            }
            // A copy, since a handler that unregisters changes or erases the list in grabs.
            std::vector<std::uint32_t> ids;
            if (const auto found = grabs.find(chord); found != grabs.end()) ids = found->second.ids;
            std::free(event);
            // The handler may register, unregister or shut down; each id is checked again.
            for (const std::uint32_t id : ids) {
                if (!onEvent || !registrations.contains(id)) continue;
                // Called through a copy because shutdown or install, called from inside the
                // handler, replaces onEvent while it is still running.
                const EventHandler handler = onEvent;
                handler(id, pressed);
            }
            continue;
        }
        if (type == XCB_MAPPING_NOTIFY && symbols != nullptr) {
            xcb_refresh_keyboard_mapping(symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
            // The modifier lookup reads symbols, so it has to follow the refresh.
            if (reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_MODIFIER) readNumLockMask();
        }
        std::free(event);
    }
    // xcb_poll_for_event returns null both for an empty queue and for a dead connection; only the
    // error state tells them apart.
    if (connection != nullptr && xcb_connection_has_error(connection) != 0) connectionBroken();
}

void X11HotKeyRegistrar::State::scheduleDrain() {
    QMetaObject::invokeMethod(context.get(), [this] { drain(); }, Qt::QueuedConnection);
}

// The ids are copied and everything is cleared before the first handler runs, so a handler that
// calls install or registerHotKey starts from an empty, disconnected state. onLost is tested each
// time round because a handler may shut down.
void X11HotKeyRegistrar::State::connectionBroken() {
    std::vector<std::uint32_t> lost;
    for (const auto& [id, chord] : registrations) lost.push_back(id);
    registrations.clear();
    grabs.clear();
    pressedChords.clear();
    disconnect();
    for (const std::uint32_t id : lost) {
        if (!onLost) break;
        const LostHandler handler = onLost;
        handler(id, serviceConnectionFailed);
    }
}

X11HotKeyRegistrar::X11HotKeyRegistrar(std::string display) : state_(std::make_unique<State>()) { state_->display = std::move(display); }

X11HotKeyRegistrar::~X11HotKeyRegistrar() {
    state_->onEvent = nullptr;
    state_->onLost = nullptr;
    for (const auto& [chord, grab] : state_->grabs) state_->ungrab(chord, grab);
    state_->disconnect();
}

// With a connection already open this only swaps the handlers and keeps the registrations.
std::int32_t X11HotKeyRegistrar::install(EventHandler onEvent, LostHandler onLost) {
    state_->onEvent = std::move(onEvent);
    state_->onLost = std::move(onLost);
    if (state_->connection != nullptr) return 0;
    if (state_->display.empty() || !state_->connect()) return serviceConnectionFailed;
    return 0;
}

std::int32_t X11HotKeyRegistrar::registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t carbonModifiers, const std::string&) {
    State& s = *state_;
    if (s.connection == nullptr) return serviceConnectionFailed;
    const auto keysym = CompanionKeyCodes::keysym(keyCode);
    if (!keysym) return noRegistration;
    xcb_keycode_t* keycodes = xcb_key_symbols_get_keycode(s.symbols, *keysym);
    // Of several keys that carry the keysym, only the first is grabbed.
    const xcb_keycode_t keycode = keycodes != nullptr ? keycodes[0] : XCB_NO_SYMBOL;
    std::free(keycodes);
    if (keycode == XCB_NO_SYMBOL) return noRegistration;
    // An id holds one chord, so its old one goes first. The returns above leave an existing
    // registration as it was.
    if (s.registrations.contains(id)) unregisterHotKey(id);

    const Chord chord{keycode, xModifiers(carbonModifiers)};
    // The server already delivers this chord to us, so no request is needed; its events then reach
    // the ids in the order they were added.
    if (const auto shared = s.grabs.find(chord); shared != s.grabs.end()) {
        shared->second.ids.push_back(id);
        s.registrations[id] = chord;
        return 0;
    }
    const std::vector<std::uint16_t> variants = s.lockVariants();
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint16_t variant : variants) {
        // All requests are sent before the first is checked, so the replies are not waited for one
        // by one. The asynchronous modes keep keyboard and pointer events flowing during a grab.
        cookies.push_back(xcb_grab_key_checked(s.connection, 0, s.root, static_cast<std::uint16_t>(chord.modifiers | variant), keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::int32_t status = 0;
    Grab grab;
    for (std::size_t index = 0; index < cookies.size(); ++index) {
        xcb_generic_error_t* error = xcb_request_check(s.connection, cookies[index]);
        if (error == nullptr) {
            grab.lockVariants.push_back(variants[index]);
            continue;
        }
        // The first refusal decides the status, while the loop goes on to collect every variant
        // that was granted.
        if (status == 0) status = error->error_code == XCB_ACCESS ? chordHeldElsewhere : noRegistration;
        std::free(error);
    }
    // Checking the grabs may have read events into the queue, or found the connection gone.
    s.scheduleDrain();
    // xcb_request_check also returns null on a dead connection, so the variants counted as granted
    // prove nothing until this test. Nothing is recorded for id; the drain just queued reports the
    // earlier registrations lost.
    if (xcb_connection_has_error(s.connection) != 0) return serviceConnectionFailed;
    if (status != 0) {
        // All variants or none: if 0 is granted and 2 refused, 0 is released again, so the chord
        // doesn't depend on the state of a lock.
        s.ungrab(chord, grab);
        return status;
    }
    grab.ids.push_back(id);
    s.grabs.emplace(chord, std::move(grab));
    s.registrations[id] = chord;
    return 0;
}

// An unknown id is not an error and returns 0.
std::int32_t X11HotKeyRegistrar::unregisterHotKey(std::uint32_t id) {
    State& s = *state_;
    const auto found = s.registrations.find(id);
    if (found == s.registrations.end()) return 0;
    const Chord chord = found->second;
    s.registrations.erase(found);
    const auto grab = s.grabs.find(chord);
    if (grab == s.grabs.end()) return 0;
    std::erase(grab->second.ids, id);
    if (grab->second.ids.empty()) {
        // Must precede the erase, which destroys the list of variants being ungrabbed.
        s.ungrab(chord, grab->second);
        s.grabs.erase(grab);
    }
    return 0;
}

// Clearing the handlers first means no id is reported lost. The display name is kept, so a later
// install can connect again.
void X11HotKeyRegistrar::shutdown() {
    State& s = *state_;
    s.onEvent = nullptr;
    s.onLost = nullptr;
    for (const auto& [chord, grab] : s.grabs) s.ungrab(chord, grab);
    s.grabs.clear();
    s.registrations.clear();
    s.pressedChords.clear();
    s.disconnect();
}

}  // namespace korvel
