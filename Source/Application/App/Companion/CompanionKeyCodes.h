#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvel {

// The one table between the key codes a companion shortcut stores and the keys of the Linux
// desktop, shared by the shortcut recorder and the hot-key services. A stored key code names a
// key by its place on a US keyboard (0 is A, 1 is S, 8 is C, 18 is 1, 36 is Return, 53 is
// Escape), whatever the layout; the desktop names keys by X keysym, a number with a name that
// xkbcommon and the desktop portal read. Each key code has exactly one keysym, the unshifted
// one; a keysym outside the table has no key code.
class CompanionKeyCodes final {
public:
    struct Key {
        std::uint32_t keyCode;
        std::uint32_t keysym;
        std::string_view keysymName;  // as xkbcommon writes it: "a", "1", "bracketleft", "KP_Add"
        // The label a shortcut shows for this key instead of its characters ("Return", "F5", "←");
        // empty for a key that shows what it types.
        std::string_view label;
    };

    // Every key, one entry per key code.
    static std::span<const Key> keys();
    static const Key* key(std::uint32_t keyCode);

    // The key code of a keysym: the unshifted keysyms of the table, upper-case letters and the
    // symbols a US keyboard types with Shift on the same key ("exclam" on 1, "asciitilde" on the
    // grave key). None for any other keysym.
    static std::optional<std::uint32_t> keyCodeOfKeysym(std::uint32_t keysym);
    static std::optional<std::uint32_t> keyCodeOfKeysymName(std::string_view name);

    // The key's unshifted keysym and its name; none for a key code outside the table.
    static std::optional<std::uint32_t> keysym(std::uint32_t keyCode);
    static std::optional<std::string_view> keysymName(std::uint32_t keyCode);

    // The label of a named key (Return, Tab, the arrows, F1 to F20, …); none for other key codes.
    static std::optional<std::string_view> namedKeyLabel(std::uint32_t keyCode);
};

}  // namespace korvel
