/*
 * Translates between stored key codes and X keysyms by linear search over two constant tables. The
 * first table holds one row per key and serves both directions; the second adds the symbols typed
 * with Shift and is consulted only on the way from a keysym or its name to a key code, after the
 * first has missed. Nothing is built at run time and no state changes, so the functions can be
 * called in any order. The pointers and string views handed out refer to constants that live as
 * long as the program.
 */
#include "Companion/CompanionKeyCodes.h"

#include <array>

namespace korvel {

namespace {

using Key = CompanionKeyCodes::Key;

// The array size has to equal the number of rows. One too small does not compile, but one too
// large compiles and appends zero-filled rows, and key code 0 is the A key: keysym 0 and an empty
// name would then translate to A. Key codes and keysyms must each stay unique, because the
// searches stop at the first match and a second row would never be reached.
constexpr std::array<Key, 98> table{{
    // Letters.
    {0, 0x61, "a", ""},
    {1, 0x73, "s", ""},
    {2, 0x64, "d", ""},
    {3, 0x66, "f", ""},
    {4, 0x68, "h", ""},
    {5, 0x67, "g", ""},
    {6, 0x7a, "z", ""},
    {7, 0x78, "x", ""},
    {8, 0x63, "c", ""},
    {9, 0x76, "v", ""},
    {11, 0x62, "b", ""},
    {12, 0x71, "q", ""},
    {13, 0x77, "w", ""},
    {14, 0x65, "e", ""},
    {15, 0x72, "r", ""},
    {16, 0x79, "y", ""},
    {17, 0x74, "t", ""},
    {31, 0x6f, "o", ""},
    {32, 0x75, "u", ""},
    {34, 0x69, "i", ""},
    {35, 0x70, "p", ""},
    {37, 0x6c, "l", ""},
    {38, 0x6a, "j", ""},
    {40, 0x6b, "k", ""},
    {45, 0x6e, "n", ""},
    {46, 0x6d, "m", ""},
    // The digit row.
    {18, 0x31, "1", ""},
    {19, 0x32, "2", ""},
    {20, 0x33, "3", ""},
    {21, 0x34, "4", ""},
    {22, 0x36, "6", ""},
    {23, 0x35, "5", ""},
    {25, 0x39, "9", ""},
    {26, 0x37, "7", ""},
    {28, 0x38, "8", ""},
    {29, 0x30, "0", ""},
    // Punctuation.
    {24, 0x3d, "equal", ""},
    {27, 0x2d, "minus", ""},
    {30, 0x5d, "bracketright", ""},
    {33, 0x5b, "bracketleft", ""},
    {39, 0x27, "apostrophe", ""},
    {41, 0x3b, "semicolon", ""},
    {42, 0x5c, "backslash", ""},
    {43, 0x2c, "comma", ""},
    {44, 0x2f, "slash", ""},
    {47, 0x2e, "period", ""},
    {50, 0x60, "grave", ""},
    // The numeric pad.
    {65, 0xffae, "KP_Decimal", ""},
    {67, 0xffaa, "KP_Multiply", ""},
    {69, 0xffab, "KP_Add", ""},
    {75, 0xffaf, "KP_Divide", ""},
    {76, 0xff8d, "KP_Enter", "Enter"},
    {78, 0xffad, "KP_Subtract", ""},
    {81, 0xffbd, "KP_Equal", ""},
    {82, 0xffb0, "KP_0", ""},
    {83, 0xffb1, "KP_1", ""},
    {84, 0xffb2, "KP_2", ""},
    {85, 0xffb3, "KP_3", ""},
    {86, 0xffb4, "KP_4", ""},
    {87, 0xffb5, "KP_5", ""},
    {88, 0xffb6, "KP_6", ""},
    {89, 0xffb7, "KP_7", ""},
    {91, 0xffb8, "KP_8", ""},
    {92, 0xffb9, "KP_9", ""},
    // Escape never makes a shortcut, but the recorder must know it to cancel.
    {53, 0xff1b, "Escape", ""},
    // The named keys.
    {36, 0xff0d, "Return", "Return"},
    {48, 0xff09, "Tab", "Tab"},
    {49, 0x20, "space", "Space"},
    {51, 0xff08, "BackSpace", "Delete"},
    {117, 0xffff, "Delete", "Forward Delete"},
    {123, 0xff51, "Left", "\u2190"},
    {124, 0xff53, "Right", "\u2192"},
    {125, 0xff54, "Down", "\u2193"},
    {126, 0xff52, "Up", "\u2191"},
    {115, 0xff50, "Home", "Home"},
    {119, 0xff57, "End", "End"},
    {116, 0xff55, "Prior", "Page Up"},
    {121, 0xff56, "Next", "Page Down"},
    {122, 0xffbe, "F1", "F1"},
    {120, 0xffbf, "F2", "F2"},
    {99, 0xffc0, "F3", "F3"},
    {118, 0xffc1, "F4", "F4"},
    {96, 0xffc2, "F5", "F5"},
    {97, 0xffc3, "F6", "F6"},
    {98, 0xffc4, "F7", "F7"},
    {100, 0xffc5, "F8", "F8"},
    {101, 0xffc6, "F9", "F9"},
    {109, 0xffc7, "F10", "F10"},
    {103, 0xffc8, "F11", "F11"},
    {111, 0xffc9, "F12", "F12"},
    {105, 0xffca, "F13", "F13"},
    {107, 0xffcb, "F14", "F14"},
    {113, 0xffcc, "F15", "F15"},
    {106, 0xffcd, "F16", "F16"},
    {64, 0xffce, "F17", "F17"},
    {79, 0xffcf, "F18", "F18"},
    {80, 0xffd0, "F19", "F19"},
    {90, 0xffd1, "F20", "F20"},
}};

// What Shift types on a key of a US keyboard; read only from keysym to key code.
struct Shifted {
    // No value here also stands in the main table, so searching that table first never hides a row
    // of this one.
    std::uint32_t keysym;
    std::string_view name;
    // The code of a row in the main table, so a match here can always be turned back into an
    // unshifted keysym.
    std::uint32_t keyCode;
};

// The same size rule applies: a spare zero-filled row would make keysym 0 and the empty name mean
// key code 0.
constexpr std::array<Shifted, 22> shifted{{
    {0x21, "exclam", 18},
    {0x40, "at", 19},
    {0x23, "numbersign", 20},
    {0x24, "dollar", 21},
    {0x5e, "asciicircum", 22},
    {0x25, "percent", 23},
    {0x28, "parenleft", 25},
    {0x26, "ampersand", 26},
    {0x2a, "asterisk", 28},
    {0x29, "parenright", 29},
    {0x2b, "plus", 24},
    {0x5f, "underscore", 27},
    {0x7d, "braceright", 30},
    {0x7b, "braceleft", 33},
    {0x22, "quotedbl", 39},
    {0x3a, "colon", 41},
    {0x7c, "bar", 42},
    {0x3c, "less", 43},
    {0x3f, "question", 44},
    {0x3e, "greater", 47},
    {0x7e, "asciitilde", 50},
    // Shift+Tab arrives as its own keysym on X.
    {0xfe20, "ISO_Left_Tab", 48},
}};

// Upper-case letters share the keysym numbering of ASCII; their names are the letters.
constexpr bool isUpperCaseLetterKeysym(std::uint32_t keysym) { return keysym >= 0x41 && keysym <= 0x5a; }

}  // namespace

std::span<const Key> CompanionKeyCodes::keys() { return table; }

// The result points into the constant table, so callers may keep it and must not free it.
const Key* CompanionKeyCodes::key(std::uint32_t keyCode) {
    for (const Key& entry : table) {
        if (entry.keyCode == keyCode) return &entry;
    }
    // A miss needs a value of its own, since 0 is a real key code.
    return nullptr;
}

// The answer drops the Shift state: 0x21 (exclam) gives 18, and `keysym(18)` gives 0x31, the plain
// digit. A caller that needs Shift has to carry it separately.
std::optional<std::uint32_t> CompanionKeyCodes::keyCodeOfKeysym(std::uint32_t keysym) {
    // The table lists letters in lower case only. For example 0x51 (Q) becomes 0x71 (q), which is
    // key code 12.
    if (isUpperCaseLetterKeysym(keysym)) keysym += 0x20;
    for (const Key& entry : table) {
        if (entry.keysym == keysym) return entry.keyCode;
    }
    for (const Shifted& entry : shifted) {
        if (entry.keysym == keysym) return entry.keyCode;
    }
    return std::nullopt;
}

// Names match exactly and by case, apart from single capital letters: "Return" gives 36, "return"
// nothing. They are keysym names, not labels: "Delete" gives 117, while the key labelled "Delete"
// is 51, named "BackSpace".
std::optional<std::uint32_t> CompanionKeyCodes::keyCodeOfKeysymName(std::string_view name) {
    // A capital letter is in neither table by name, so it goes through its character code, which
    // equals its keysym: "Q" is 0x51 and ends at 12.
    if (name.size() == 1 && isUpperCaseLetterKeysym(static_cast<unsigned char>(name[0]))) {
        return keyCodeOfKeysym(static_cast<unsigned char>(name[0]));
    }
    for (const Key& entry : table) {
        if (entry.keysymName == name) return entry.keyCode;
    }
    for (const Shifted& entry : shifted) {
        if (entry.name == name) return entry.keyCode;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> CompanionKeyCodes::keysym(std::uint32_t keyCode) {
    const Key* found = key(keyCode);
    if (found == nullptr) return std::nullopt;
    return found->keysym;
}

std::optional<std::string_view> CompanionKeyCodes::keysymName(std::uint32_t keyCode) {
    const Key* found = key(keyCode);
    if (found == nullptr) return std::nullopt;
    return found->keysymName;
}

// An empty label counts as none, so both a letter key and Escape give no label although they are
// in the table.
std::optional<std::string_view> CompanionKeyCodes::namedKeyLabel(std::uint32_t keyCode) {
    const Key* found = key(keyCode);
    if (found == nullptr || found->label.empty()) return std::nullopt;
    return found->label;
}

}  // namespace korvel
