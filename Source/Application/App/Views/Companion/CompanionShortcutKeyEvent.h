#pragma once

#include <cstdint>
#include <optional>

#include "Companion/CompanionKeyEvent.h"

class QKeyEvent;

namespace korvel {

// The shortcut recorder's reading of a Qt key event.

// Whether `qtKey` is a modifier or lock key pressed on its own (Shift, Control, Alt, Meta, Super,
// AltGr, Caps Lock, Num Lock), which never makes a shortcut and never ends a recording.
bool isLoneModifierKey(int qtKey);

// The X keysym of a Qt key: a Latin-1 key as its lower-case character, the named keys (Return,
// Tab, the arrows, F1 to F20, …) from a small table; none for any other key.
std::optional<std::uint32_t> keysymOfQtKey(int qtKey);

// The event as the shortcut model reads it: the key by its keysym (the native one when the
// platform gives it, else from `key()`) turned into the stored key code, Control as control, Alt
// as option, Shift as shift and Meta as command, and the characters the key types without
// modifiers. None when the key has no stored key code.
std::optional<CompanionKeyEvent> companionKeyEvent(const QKeyEvent& event);

}  // namespace korvel
