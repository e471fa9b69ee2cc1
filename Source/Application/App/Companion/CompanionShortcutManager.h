#pragma once

#include <functional>
#include <memory>

#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// The global keyboard shortcuts of the companion and the Session window. One shared instance.
// Until the desktop's shortcut registration exists nothing is registered: `start` keeps the
// callbacks and reports every shortcut as unregistered. Main thread only.
class CompanionShortcutManager {
public:
    using Action = std::function<void()>;
    using CharacterAction = std::function<void(KORVELCompanionCharacter)>;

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
    // Puts back the default shortcuts and forgets the stored ones.
    virtual void reset() { store_.reset(); }

    // The shortcuts by target.
    CompanionShortcutStore& store() { return store_; }
    const CompanionShortcutStore& store() const { return store_; }

    bool isStarted() const { return started_; }
    // The stored callbacks, as a registered shortcut would call them.
    const Action& companionAction() const { return companionAction_; }
    const Action& sessionAction() const { return sessionAction_; }
    const CharacterAction& directCompanionAction() const { return directCompanionAction_; }

    static std::shared_ptr<CompanionShortcutManager> shared() {
        static const std::shared_ptr<CompanionShortcutManager> manager = std::make_shared<CompanionShortcutManager>();
        return manager;
    }

private:
    CompanionShortcutStore store_;
    Action companionAction_;
    Action sessionAction_;
    CharacterAction directCompanionAction_;
    bool started_ = false;
};

}  // namespace korvel
