/*
 * Translates a Qt key event into the shortcut model's event by way of X keysyms.
 * `companionKeyEvent` finds the keysym, turns it into a stored key code, then goes back from that
 * code to a keysym to learn what the key types without modifiers. A key that fails either of the
 * first two steps gives no event.
 */
#include "Views/Companion/CompanionShortcutKeyEvent.h"

#include <QChar>
#include <QKeyEvent>
#include <QString>

#include <array>
#include <utility>

#include "Companion/CompanionKeyCodes.h"

namespace korvel {

namespace {

// Keys whose keysym cannot be computed from the Qt value. The array size must match the number of
// entries: too small does not compile, too large adds zero pairs.
constexpr std::array<std::pair<int, std::uint32_t>, 15> namedKeys{{
    {Qt::Key_Return, 0xff0d},
    {Qt::Key_Enter, 0xff8d},
    {Qt::Key_Tab, 0xff09},
    {Qt::Key_Backtab, 0xfe20},
    {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Delete, 0xffff},
    {Qt::Key_Escape, 0xff1b},
    {Qt::Key_Left, 0xff51},
    {Qt::Key_Up, 0xff52},
    {Qt::Key_Right, 0xff53},
    {Qt::Key_Down, 0xff54},
    {Qt::Key_Home, 0xff50},
    {Qt::Key_End, 0xff57},
    {Qt::Key_PageUp, 0xff55},
    {Qt::Key_PageDown, 0xff56},
}};

constexpr std::uint32_t keysymF1 = 0xffbe;
constexpr int functionKeyCount = 20;

// The text a keysym types: Latin-1 keysyms are their characters, the keypad's digits and
// operators sit 0xff80 above theirs; other keysyms type nothing.
std::optional<std::string> charactersOfKeysym(std::uint32_t keysym) {
    std::uint32_t character = 0;
    if (keysym >= 0x20 && keysym <= 0xff && keysym != 0x7f) {
        character = keysym;
    } else if ((keysym >= 0xffaa && keysym <= 0xffb9) || keysym == 0xffbd) {
        // Keypad 5 is 0xffb5, and less 0xff80 that is 0x35, the character "5".
        character = keysym - 0xff80;
    } else {
        return std::nullopt;
    }
    // The result is UTF-8, so a character above 0x7f takes two bytes.
    return QString(QChar(static_cast<char16_t>(character))).toStdString();
}

}  // namespace

bool isLoneModifierKey(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
            return true;
        default:
            return false;
    }
}

std::optional<std::uint32_t> keysymOfQtKey(int qtKey) {
    if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_ydiaeresis) {
        // Qt names letter keys by their capitals: `Key_A` is 0x41 and becomes 0x61.
        return static_cast<std::uint32_t>(QChar(static_cast<char16_t>(qtKey)).toLower().unicode());
    }
    // Function keys are consecutive in both numberings, so F5 is 0xffbe + 4 = 0xffc2. F21 and
    // above fall through to the table and find nothing.
    if (qtKey >= Qt::Key_F1 && qtKey < Qt::Key_F1 + functionKeyCount) return keysymF1 + static_cast<std::uint32_t>(qtKey - Qt::Key_F1);
    for (const auto& [key, keysym] : namedKeys) {
        if (key == qtKey) return keysym;
    }
    return std::nullopt;
}

std::optional<CompanionKeyEvent> companionKeyEvent(const QKeyEvent& event) {
    // A native key of 0 means that the platform gave none.
    const std::optional<std::uint32_t> keysym = event.nativeVirtualKey() != 0 ? std::optional<std::uint32_t>(event.nativeVirtualKey())
                                                                             : keysymOfQtKey(event.key());
    if (!keysym) return std::nullopt;
    const std::optional<std::uint32_t> keyCode = CompanionKeyCodes::keyCodeOfKeysym(*keysym);
    if (!keyCode) return std::nullopt;
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    CompanionKeyEvent converted;
    // Any type other than a key press reads as key up, so callers should pass only key events.
    converted.isKeyDown = event.type() == QEvent::KeyPress;
    converted.isRepeat = event.isAutoRepeat();
    converted.keyCode = *keyCode;
    converted.control = modifiers.testFlag(Qt::ControlModifier);
    converted.option = modifiers.testFlag(Qt::AltModifier);
    converted.shift = modifiers.testFlag(Qt::ShiftModifier);
    converted.command = modifiers.testFlag(Qt::MetaModifier);
    // Looked up from the key code instead of the event's own text, which the held modifiers would
    // alter. If the key types nothing, the result is none.
    if (const std::optional<std::uint32_t> unshifted = CompanionKeyCodes::keysym(*keyCode)) {
        converted.charactersIgnoringModifiers = charactersOfKeysym(*unshifted);
    }
    return converted;
}

}  // namespace korvel
