#pragma once

#include <functional>
#include <memory>

#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// The global keyboard shortcuts of the companion and the Session window over a shortcut store.
// One shared instance, over the shared store. Until the desktop's shortcut registration exists
// nothing is registered: `start` keeps the callbacks and reports every shortcut as unregistered.
// Main thread only.
class CompanionShortcutManager {
public:
    using Action = std::function<void()>;
    using CharacterAction = std::function<void(KORVELCompanionCharacter)>;

    explicit CompanionShortcutManager(std::shared_ptr<CompanionShortcutStore> store) : store_(std::move(store)) {}
    virtual ~CompanionShortcutManager() = default;

    virtual bool isRegistered() const { return false; }
    virtual bool isSessionShortcutRegistered() const { return false; }
    virtual void start(Action companionAction, Action sessionAction, CharacterAction directCompanionAction) {
        companionAction_ = std::move(companionAction);
        sessionAction_ = std::move(sessionAction);
        directCompanionAction_ = std::move(directCompanionAction);
        started_ = true;
    }
    virtual void shutdown() { started_ = false; }
    // Stores each character's default direct shortcut; the general shortcut stays as it is.
    virtual void reset() {
        for (const KORVELCompanionCharacter character : {KORVELCompanionCharacter::oska, KORVELCompanionCharacter::korvel, KORVELCompanionCharacter::tarin}) {
            const auto target = CompanionShortcutTarget::character(character);
            store_->set(CompanionShortcutStore::defaultShortcut(target), target);
        }
    }

    // The shortcuts by target.
    CompanionShortcutStore& store() { return *store_; }
    const CompanionShortcutStore& store() const { return *store_; }

    bool isStarted() const { return started_; }
    // The stored callbacks, as a registered shortcut would call them.
    const Action& companionAction() const { return companionAction_; }
    const Action& sessionAction() const { return sessionAction_; }
    const CharacterAction& directCompanionAction() const { return directCompanionAction_; }

    static std::shared_ptr<CompanionShortcutManager> shared() {
        static const std::shared_ptr<CompanionShortcutManager> manager = std::make_shared<CompanionShortcutManager>(CompanionShortcutStore::shared());
        return manager;
    }

private:
    std::shared_ptr<CompanionShortcutStore> store_;
    Action companionAction_;
    Action sessionAction_;
    CharacterAction directCompanionAction_;
    bool started_ = false;
};

}  // namespace korvel
