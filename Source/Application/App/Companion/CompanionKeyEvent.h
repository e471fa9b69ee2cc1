#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// One key event as the shortcut recorder hands it to the model: the desktop's key event turned
// into the stored key code (CompanionKeyCodes) and modifier flags. Caps lock, the numeric pad and
// the function flag are carried but play no part in a shortcut.
struct CompanionKeyEvent {
    bool isKeyDown = true;  // false: a release, or a modifier-only change
    bool isRepeat = false;  // an automatic repeat of a held key
    std::uint32_t keyCode = 0;
    bool command = false;
    bool option = false;
    bool control = false;
    bool shift = false;
    bool capsLock = false;
    bool numericPad = false;
    bool function = false;
    // The text the key gives without modifiers ("q" for Ctrl+Q); none for a key without text.
    std::optional<std::string> charactersIgnoringModifiers;
};

}  // namespace korvel
