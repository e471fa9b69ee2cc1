#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Companion/CompanionKeyEvent.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// One global key combination of the companion: a key code of the desktop's virtual key table
// (8 is C, 1 is S, 18 is 1), the modifier bits and the text shown for the key. Equality covers
// all three fields, so two shortcuts that differ only in their label differ.
struct CompanionShortcut {
    // Modifier bits; no other bit may be set.
    static constexpr std::uint32_t command = 1;
    static constexpr std::uint32_t option = 2;
    static constexpr std::uint32_t control = 4;
    static constexpr std::uint32_t shift = 8;

    // The key combination without its label: shortcuts are compared as keys by their chord.
    struct Chord {
        std::uint32_t keyCode = 0;
        std::uint32_t modifiers = 0;
        friend auto operator<=>(const Chord&, const Chord&) = default;
    };

    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    std::string keyLabel;

    Chord chord() const { return {keyCode, modifiers}; }
    // A key code up to 127 and not 53…63 (Escape and the modifier keys), only known modifier
    // bits with at least one of command, option and control, and a label of 1 to 20 characters
    // without control or format characters.
    bool isValid() const;
    // The modifiers in the order control, option, shift, command as "Ctrl+", "Alt+", "Shift+",
    // "Meta+" (the Super key), then the key label: "Ctrl+Alt+1".
    std::string displayName() const;
    // The modifier mask of the hot-key services: command 0x0100, shift 0x0200, option 0x0800,
    // control 0x1000 (Ctrl+Alt is 0x1800).
    std::uint32_t carbonModifiers() const;

    // The shortcut a key press records, if it makes a valid one: a key-down that is not a repeat,
    // its command, option, control and shift flags, and the named key's label or else the typed
    // characters upper-cased with the full case mapping ("ß" gives "SS").
    static std::optional<CompanionShortcut> recording(const CompanionKeyEvent& event);

    // The chords with a fixed meaning: the general shortcut, the reserved Session-window chord
    // and the direct shortcuts of `oska`, `korvel` and `tarin` until the user chooses others.
    static const CompanionShortcut controlOptionC;
    static constexpr Chord controlOptionS{1, control | option};
    static const CompanionShortcut controlOption1;
    static const CompanionShortcut controlOption0;
    static const CompanionShortcut controlOption2;

    friend bool operator==(const CompanionShortcut&, const CompanionShortcut&) = default;
};

inline const CompanionShortcut CompanionShortcut::controlOptionC{8, control | option, "C"};
inline const CompanionShortcut CompanionShortcut::controlOption1{18, control | option, "1"};
inline const CompanionShortcut CompanionShortcut::controlOption0{29, control | option, "0"};
inline const CompanionShortcut CompanionShortcut::controlOption2{19, control | option, "2"};

// The stored form: "keyCode" and "modifiers" (numbers) and "keyLabel", all required; other keys
// are passed over.
JSON toJSON(const CompanionShortcut& shortcut);
void fromJSON(const JSON& json, CompanionShortcut& out);

}  // namespace korvel
