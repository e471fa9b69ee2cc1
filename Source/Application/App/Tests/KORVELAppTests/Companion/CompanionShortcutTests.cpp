#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionKeyCodes.h"
#include "Companion/CompanionShortcut.h"

namespace korvel {
namespace {

TEST(CompanionShortcutTests, DisplayNameAndCarbonMaskFollowTheModifierBits) {
    struct Case {
        std::uint32_t modifiers;
        const char* label;
        const char* displayName;
        std::uint32_t carbonModifiers;
    };
    const std::vector<Case> cases{
        {6, "C", "Ctrl+Alt+C", 0x1800},
        {15, "K", "Ctrl+Alt+Shift+Meta+K", 0x1B00},
        {10, "Return", "Alt+Shift+Return", 0x0A00},
        {1, "Q", "Meta+Q", 0x0100},
    };
    for (const Case& c : cases) {
        const CompanionShortcut shortcut{8, c.modifiers, c.label};
        EXPECT_EQ(shortcut.displayName(), c.displayName);
        EXPECT_EQ(shortcut.carbonModifiers(), c.carbonModifiers) << c.displayName;
    }
}

TEST(CompanionShortcutTests, EveryModifierKeyCodeAndALineBreakAreRefused) {
    for (std::uint32_t code = 53; code <= 63; ++code) EXPECT_FALSE((CompanionShortcut{code, 6, "X"}.isValid())) << code;
    EXPECT_FALSE((CompanionShortcut{8, 6, "C\n"}.isValid()));
}

TEST(CompanionShortcutTests, TheNamedChordsAreTheFixedAndDefaultShortcuts) {
    EXPECT_EQ(CompanionShortcut::controlOptionC, (CompanionShortcut{8, 6, "C"}));
    EXPECT_EQ(CompanionShortcut::controlOptionS, (CompanionShortcut::Chord{1, 6}));
    EXPECT_EQ(CompanionShortcut::controlOption1, (CompanionShortcut{18, 6, "1"}));
    EXPECT_EQ(CompanionShortcut::controlOption0, (CompanionShortcut{29, 6, "0"}));
    EXPECT_EQ(CompanionShortcut::controlOption2, (CompanionShortcut{19, 6, "2"}));
}

CompanionKeyEvent keyDown(std::uint32_t keyCode, std::optional<std::string> characters) {
    CompanionKeyEvent event;
    event.keyCode = keyCode;
    event.charactersIgnoringModifiers = std::move(characters);
    return event;
}

TEST(CompanionShortcutTests, RecordingTakesTheNamedLabelOrTheUpperCasedCharacters) {
    struct Case {
        const char* name;
        CompanionKeyEvent event;
        std::optional<CompanionShortcut> expected;
    };
    CompanionKeyEvent controlOptionReturn = keyDown(36, "\r");
    controlOptionReturn.control = controlOptionReturn.option = true;
    CompanionKeyEvent controlQ = keyDown(12, "q");
    controlQ.control = true;
    CompanionKeyEvent sharpS = keyDown(27, "\u00DF");
    sharpS.option = true;
    CompanionKeyEvent capsLock = controlQ;
    capsLock.capsLock = capsLock.numericPad = capsLock.function = true;
    CompanionKeyEvent everyModifier = keyDown(123, std::nullopt);
    everyModifier.command = everyModifier.option = everyModifier.control = everyModifier.shift = true;
    CompanionKeyEvent repeat = controlQ;
    repeat.isRepeat = true;
    CompanionKeyEvent keyUp = controlQ;
    keyUp.isKeyDown = false;
    CompanionKeyEvent optionEscape = keyDown(53, "\x1B");
    optionEscape.option = true;
    CompanionKeyEvent noCharacters = keyDown(10, std::nullopt);
    noCharacters.control = true;
    CompanionKeyEvent shiftOnly = keyDown(12, "q");
    shiftOnly.shift = true;

    const std::vector<Case> cases{
        {"Ctrl+Alt+Return", controlOptionReturn, CompanionShortcut{36, 6, "Return"}},
        {"Ctrl+Q", controlQ, CompanionShortcut{12, 4, "Q"}},
        {"full upper-case mapping", sharpS, CompanionShortcut{27, 2, "SS"}},
        {"caps lock, pad and function ignored", capsLock, CompanionShortcut{12, 4, "Q"}},
        {"named key without characters", everyModifier, CompanionShortcut{123, 15, "\u2190"}},
        {"repeat", repeat, std::nullopt},
        {"key up", keyUp, std::nullopt},
        {"Alt+Escape", optionEscape, std::nullopt},
        {"no characters", noCharacters, std::nullopt},
        {"shift alone", shiftOnly, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompanionShortcut::recording(c.event), c.expected) << c.name;
    }
}

TEST(CompanionKeyCodesTests, EveryKeyCodeHasOneKeysymThatLeadsBack) {
    std::set<std::uint32_t> codes;
    std::set<std::uint32_t> keysyms;
    for (const CompanionKeyCodes::Key& key : CompanionKeyCodes::keys()) {
        EXPECT_TRUE(codes.insert(key.keyCode).second) << "key code " << key.keyCode << " twice";
        EXPECT_TRUE(keysyms.insert(key.keysym).second) << key.keysymName << " twice";
        EXPECT_EQ(CompanionKeyCodes::keysym(key.keyCode), key.keysym);
        EXPECT_EQ(CompanionKeyCodes::keysymName(key.keyCode), key.keysymName);
        EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysym(key.keysym), key.keyCode) << key.keysymName;
        EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysymName(key.keysymName), key.keyCode) << key.keysymName;
    }
    // Spot checks against the US keyboard: the letters, digits and keys the defaults use.
    EXPECT_EQ(CompanionKeyCodes::keysymName(8), "c");
    EXPECT_EQ(CompanionKeyCodes::keysymName(1), "s");
    EXPECT_EQ(CompanionKeyCodes::keysymName(29), "0");
    EXPECT_EQ(CompanionKeyCodes::keysymName(18), "1");
    EXPECT_EQ(CompanionKeyCodes::keysym(36), 0xff0du);
    EXPECT_EQ(CompanionKeyCodes::keysymName(53), "Escape");
    EXPECT_EQ(CompanionKeyCodes::keysymName(76), "KP_Enter");
    EXPECT_FALSE(CompanionKeyCodes::keysym(10).has_value());
    EXPECT_FALSE(CompanionKeyCodes::keysym(54).has_value());
}

TEST(CompanionKeyCodesTests, ShiftedAndUpperCaseKeysymsFindTheirKeyAndOthersNone) {
    EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysymName("exclam"), 18u);
    EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysymName("A"), 0u);
    EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysym('Z'), 6u);
    EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysymName("asciitilde"), 50u);
    EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysymName("parenright"), 29u);
    EXPECT_EQ(CompanionKeyCodes::keyCodeOfKeysymName("ISO_Left_Tab"), 48u);
    EXPECT_FALSE(CompanionKeyCodes::keyCodeOfKeysymName("Cyrillic_a").has_value());
    EXPECT_FALSE(CompanionKeyCodes::keyCodeOfKeysym(0x6c1).has_value());  // Cyrillic_a
    EXPECT_FALSE(CompanionKeyCodes::keyCodeOfKeysymName("Shift_L").has_value());
    EXPECT_FALSE(CompanionKeyCodes::keyCodeOfKeysymName("").has_value());
    // The shifted keysyms are read one way only: a key code gives back the unshifted keysym.
    EXPECT_EQ(CompanionKeyCodes::keysymName(18), "1");
    EXPECT_EQ(CompanionKeyCodes::keysymName(0), "a");
}

TEST(CompanionKeyCodesTests, TheNamedKeysCarryTheirShortcutLabels) {
    const std::vector<std::pair<std::uint32_t, std::string>> expected{
        {36, "Return"}, {76, "Enter"}, {48, "Tab"}, {49, "Space"}, {51, "Delete"}, {117, "Forward Delete"},
        {123, "\u2190"}, {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"}, {115, "Home"}, {119, "End"},
        {116, "Page Up"}, {121, "Page Down"}, {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"},
        {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"}, {101, "F9"}, {109, "F10"},
        {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"}, {106, "F16"},
        {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"},
    };
    std::vector<std::pair<std::uint32_t, std::string>> labelled;
    for (const CompanionKeyCodes::Key& key : CompanionKeyCodes::keys()) {
        if (const auto label = CompanionKeyCodes::namedKeyLabel(key.keyCode)) labelled.emplace_back(key.keyCode, std::string(*label));
    }
    EXPECT_EQ(std::set(labelled.begin(), labelled.end()), std::set(expected.begin(), expected.end()));
    EXPECT_EQ(labelled.size(), expected.size());
    EXPECT_FALSE(CompanionKeyCodes::namedKeyLabel(8).has_value());
    EXPECT_FALSE(CompanionKeyCodes::namedKeyLabel(53).has_value());
}

}  // namespace
}  // namespace korvel
