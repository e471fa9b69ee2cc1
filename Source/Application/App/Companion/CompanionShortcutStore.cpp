#include "Companion/CompanionShortcutStore.h"

namespace korvel {

CompanionShortcut CompanionShortcutStore::defaultShortcut(const CompanionShortcutTarget& target) {
    constexpr std::uint32_t modifiers = CompanionShortcut::control | CompanionShortcut::option;
    if (!target.characterValue) return {keyC, modifiers, "C"};
    switch (*target.characterValue) {
        case KORVELCompanionCharacter::korvel: return {key0, modifiers, "0"};
        case KORVELCompanionCharacter::oska: return {key1, modifiers, "1"};
        case KORVELCompanionCharacter::tarin: return {key2, modifiers, "2"};
    }
    return {keyC, modifiers, "C"};
}

std::optional<CompanionShortcut> CompanionShortcutStore::shortcut(const CompanionShortcutTarget& target) const {
    const auto found = stored_.find(target);
    if (found == stored_.end()) return defaultShortcut(target);
    return found->second;
}

void CompanionShortcutStore::setShortcut(const CompanionShortcutTarget& target, std::optional<CompanionShortcut> shortcut) {
    if (this->shortcut(target) == shortcut) return;
    stored_[target] = std::move(shortcut);
    changes_.notifyChanged();
}

void CompanionShortcutStore::reset() {
    if (stored_.empty()) return;
    stored_.clear();
    changes_.notifyChanged();
}

}  // namespace korvel
