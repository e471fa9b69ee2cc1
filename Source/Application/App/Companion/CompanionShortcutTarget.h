#pragma once

#include <compare>
#include <optional>

#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// What a companion shortcut opens: one character directly, or the companion (the general
// shortcut). Two targets are equal when both are general or both name the same character.
struct CompanionShortcutTarget {
    std::optional<KORVELCompanionCharacter> characterValue;  // none: the general shortcut

    static CompanionShortcutTarget character(KORVELCompanionCharacter character) { return {character}; }
    static CompanionShortcutTarget general() { return {}; }

    bool isGeneral() const { return !characterValue.has_value(); }

    friend auto operator<=>(const CompanionShortcutTarget&, const CompanionShortcutTarget&) = default;
};

}  // namespace korvel
