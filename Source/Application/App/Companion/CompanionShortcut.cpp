/*
 * Turns a key press into a shortcut, checks it, and renders it as text, as a Carbon modifier mask
 * or as JSON. Recording returns only shortcuts that pass `isValid`, whereas decoding JSON checks
 * just the types and the 32-bit range, so decoded shortcuts still need that check.
 */
#include "Companion/CompanionShortcut.h"

#include <limits>

#include "Companion/CompanionKeyCodes.h"
#include "Foundation/ControlCharacters.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

// Reads 64 bits first so that 4294967296 is refused instead of being cut down to 0. The key is
// added to the error's path to show which field failed.
std::uint32_t unsigned32(const JSONObjectReader& reader, std::string_view key) {
    const auto value = reader.required<std::uint64_t>(key);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        DecodingError error(DecodingError::Kind::dataCorrupted, "number does not fit 32 bits");
        error.prependPath(std::string(key));
        throw error;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

bool CompanionShortcut::isValid() const {
    if (keyCode > 127 || (keyCode >= 53 && keyCode <= 63)) return false;
    // Shift alone is not enough: at least one of command, option or control must be held.
    if (modifiers >= 16 || (modifiers & (command | option | control)) == 0) return false;
    // The limit counts graphemes, not bytes, so an accented letter counts as one.
    if (keyLabel.empty() || unicode::graphemeCount(keyLabel) > 20) return false;
    return !containsControlCharacter(keyLabel);
}

// The order is fixed, whatever order the keys were pressed in: control, shift and K give
// "Ctrl+Shift+K".
std::string CompanionShortcut::displayName() const {
    std::string name;
    if (modifiers & control) name += "Ctrl+";
    if (modifiers & option) name += "Alt+";
    if (modifiers & shift) name += "Shift+";
    if (modifiers & command) name += "Meta+";
    return name + keyLabel;
}

// Maps each flag to its Carbon bit; command with shift gives 0x0300.
std::uint32_t CompanionShortcut::carbonModifiers() const {
    std::uint32_t mask = 0;
    if (modifiers & command) mask |= 0x0100;
    if (modifiers & shift) mask |= 0x0200;
    if (modifiers & option) mask |= 0x0800;
    if (modifiers & control) mask |= 0x1000;
    return mask;
}

std::optional<CompanionShortcut> CompanionShortcut::recording(const CompanionKeyEvent& event) {
    if (!event.isKeyDown || event.isRepeat) return std::nullopt;
    CompanionShortcut shortcut;
    shortcut.keyCode = event.keyCode;
    if (event.command) shortcut.modifiers |= command;
    if (event.option) shortcut.modifiers |= option;
    if (event.control) shortcut.modifiers |= control;
    if (event.shift) shortcut.modifiers |= shift;
    // A named key's label wins over the typed characters, which are uppercased, so "k" is shown as
    // "K".
    if (const auto label = CompanionKeyCodes::namedKeyLabel(event.keyCode)) {
        shortcut.keyLabel = std::string(*label);
    } else if (event.charactersIgnoringModifiers) {
        shortcut.keyLabel = unicode::uppercased(*event.charactersIgnoringModifiers);
    }
    if (!shortcut.isValid()) return std::nullopt;
    return shortcut;
}

JSON toJSON(const CompanionShortcut& shortcut) {
    return JSONObjectWriter()
        .field("keyCode", static_cast<std::uint64_t>(shortcut.keyCode))
        .field("modifiers", static_cast<std::uint64_t>(shortcut.modifiers))
        .field("keyLabel", shortcut.keyLabel)
        .take();
}

void fromJSON(const JSON& json, CompanionShortcut& out) {
    const JSONObjectReader reader(json);
    // Filled locally first, so `out` stays unchanged when a field is missing or malformed.
    CompanionShortcut shortcut;
    shortcut.keyCode = unsigned32(reader, "keyCode");
    shortcut.modifiers = unsigned32(reader, "modifiers");
    reader.required("keyLabel", shortcut.keyLabel);
    out = std::move(shortcut);
}

}  // namespace korvel
