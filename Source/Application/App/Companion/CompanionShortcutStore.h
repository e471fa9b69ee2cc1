#pragma once

#include <map>
#include <optional>

#include "Companion/CompanionShortcut.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// What a companion shortcut opens: one character directly, or the default companion.
struct CompanionShortcutTarget {
    std::optional<KORVELCompanionCharacter> characterValue;  // none: the general shortcut

    static CompanionShortcutTarget character(KORVELCompanionCharacter character) { return {character}; }
    static CompanionShortcutTarget general() { return {}; }

    friend auto operator<=>(const CompanionShortcutTarget&, const CompanionShortcutTarget&) = default;
};

// The companion shortcuts by target. Until they are stored it holds in memory the defaults:
// Ctrl+Alt+C for the general shortcut, Ctrl+Alt+0, +1 and +2 for `korvel`, `oska` and `tarin`.
// A cleared shortcut is none. Every change is told through `changes()`. Main thread only.
class CompanionShortcutStore {
public:
    // The virtual key codes of C, 0, 1 and 2.
    static constexpr std::uint32_t keyC = 8;
    static constexpr std::uint32_t key0 = 29;
    static constexpr std::uint32_t key1 = 18;
    static constexpr std::uint32_t key2 = 19;

    static CompanionShortcut defaultShortcut(const CompanionShortcutTarget& target);

    std::optional<CompanionShortcut> shortcut(const CompanionShortcutTarget& target) const;
    // None clears the target's shortcut.
    void setShortcut(const CompanionShortcutTarget& target, std::optional<CompanionShortcut> shortcut);
    // Every target back to its default.
    void reset();

    ChangeNotifier& changes() { return changes_; }

private:
    std::map<CompanionShortcutTarget, std::optional<CompanionShortcut>> stored_;
    ChangeNotifier changes_;
};

}  // namespace korvel
