#include "Companion/CompanionShortcut.h"

#include <limits>

#include "Foundation/ControlCharacters.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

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
    if (modifiers >= 16 || (modifiers & (command | option | control)) == 0) return false;
    if (keyLabel.empty() || unicode::graphemeCount(keyLabel) > 20) return false;
    return !containsControlCharacter(keyLabel);
}

std::string CompanionShortcut::displayName() const {
    std::string name;
    if (modifiers & control) name += "Ctrl+";
    if (modifiers & option) name += "Alt+";
    if (modifiers & shift) name += "Shift+";
    if (modifiers & command) name += "Meta+";
    return name + keyLabel;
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
    CompanionShortcut shortcut;
    shortcut.keyCode = unsigned32(reader, "keyCode");
    shortcut.modifiers = unsigned32(reader, "modifiers");
    reader.required("keyLabel", shortcut.keyLabel);
    out = std::move(shortcut);
}

}  // namespace korvel
