#pragma once

#include <cstdint>
#include <string>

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
    // "Meta+", then the key label: "Ctrl+Alt+1".
    std::string displayName() const;

    friend bool operator==(const CompanionShortcut&, const CompanionShortcut&) = default;
};

// The stored form: "keyCode" and "modifiers" (numbers) and "keyLabel", all required; other keys
// are passed over.
JSON toJSON(const CompanionShortcut& shortcut);
void fromJSON(const JSON& json, CompanionShortcut& out);

}  // namespace korvel
