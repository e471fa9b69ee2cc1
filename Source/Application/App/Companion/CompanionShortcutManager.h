#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionHotKeyRegistering.h"
#include "Companion/CompanionShortcut.h"
#include "Companion/CompanionShortcutStore.h"
#include "Companion/CompanionShortcutTarget.h"
#include "Companion/KORVELCompanionSettingsSnapshot.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The application's global hot keys while it runs: the general companion key (fixed at
// Ctrl+Alt+C), the Session window's Ctrl+Alt+S and one direct key per character, registered
// through a hot-key registrar and kept consistent with the shortcut store. Each target keeps one
// status sentence for the settings view; no failure is thrown or logged.
//
// Hot-key identifiers: 0 is the Session key; every other registration attempt takes the next
// value of a counter that is never 0 and never reused within a run.
//
// Observable on its own registrar: "statusMessage", "isRegistered", "isSessionShortcutRegistered",
// "isRecording", "recordingTarget", "recordingMessage" and "directStatusMessages", each heard only
// when a write changes it. Runs on the main executor (asserted for the registrar's events).
class CompanionShortcutManager {
public:
    using Action = std::function<void()>;
    using CharacterAction = std::function<void(KORVELCompanionCharacter)>;

    static constexpr std::uint32_t sessionShortcutID = 0;
    static constexpr const char* notRegisteredMessage = "The shortcut is not registered.";

    // Confined to the thread that makes it; without a registrar, one of a desktop without a
    // hot-key service.
    explicit CompanionShortcutManager(std::shared_ptr<CompanionShortcutStore> store, std::shared_ptr<CompanionHotKeyRegistering> registrar = nullptr);
    CompanionShortcutManager(Executor& main, std::shared_ptr<CompanionShortcutStore> store, std::shared_ptr<CompanionHotKeyRegistering> registrar);
    virtual ~CompanionShortcutManager();
    CompanionShortcutManager(const CompanionShortcutManager&) = delete;
    CompanionShortcutManager& operator=(const CompanionShortcutManager&) = delete;

    // The one manager of the application, over the shared store, made on first use (on the main
    // thread) with the registrar of a desktop without a hot-key service until `setRegistrar`.
    static std::shared_ptr<CompanionShortcutManager> shared();
    // Replaces the registrar; only before the first `start`.
    void setRegistrar(std::shared_ptr<CompanionHotKeyRegistering> registrar);

    // The actions replace the stored ones, also when started already; the first is required,
    // the other two may be empty. Installs the registrar's handlers and registers the Session
    // key, the general key and, with a direct action, each character's stored direct key.
    virtual void start(Action companionAction, Action sessionAction, CharacterAction directCompanionAction);
    // Releases every key, forgets the actions and every direct message; `nextID` stays.
    virtual void shutdown();
    // The factory reset: ends a recording, registers the Session and general keys again and
    // gives every character its default direct shortcut, stored and registered. All three are
    // turned off before the first default is stored, so no old choice blocks a default. The
    // general shortcut's keys stay as they are.
    virtual void reset();

    // Recording a character's direct shortcut: every hot key is released first, so the chord the
    // user presses reaches the recorder and not an action. A key the system will not release
    // ends the attempt with that target's sentence and registers again what was released. The
    // general target records nothing; it only says that it is fixed.
    void beginRecording(const CompanionShortcutTarget& target);
    // Ends a recording with the chord pressed, or none to cancel. The reserved Ctrl+Alt+S and a
    // chord of another target keep the recording going with the reason in `recordingMessage`.
    // Otherwise the chord is configured (the previous one again when it is refused) and every
    // other key registered again. An accepted chord counts as held until its release arrives, so
    // the press that recorded it runs no action.
    void finishRecording(const std::optional<CompanionShortcut>& shortcut);
    bool isRecording(const CompanionShortcutTarget& target) const;
    // The sentence shown while recording, as the recorder sets it for a press that makes no
    // shortcut; ignored when nothing is recorded.
    void setRecordingMessage(std::string message);
    // The general key registered again, or a character's default direct shortcut (ending any
    // recording first), stored shortcuts counting as conflicts.
    void restoreDefault(const CompanionShortcutTarget& target);
    // Applies the direct shortcuts of a System Settings backup: releases each character's key
    // unless the chord stays (then only its label changes), stores every entry's choice (an
    // invalid one as off), then registers each. Returns one warning per key that could not be
    // released or registered, "NAME: sentence", in the entries' order. While recording, the
    // choices are only stored; the recording's end registers them.
    std::vector<std::string> restoreDirectShortcuts(const std::vector<KORVELCompanionSettingsSnapshot::CharacterConfiguration>& configurations);

    // One hot-key event of the registrar.
    void receive(std::uint32_t id, bool pressed);
    // A registration the registrar dropped because it stopped holding; ignored while recording,
    // when nothing is registered.
    void registrationLost(std::uint32_t id, std::int32_t status);

    void registerSessionShortcutIfNeeded();
    // The general shortcut: only Ctrl+Alt+C (all three fields) is accepted.
    bool configure(const std::optional<CompanionShortcut>& shortcut);
    bool configureGeneral();
    // A character's direct shortcut, or none to turn it off. True when the target is settled as
    // asked (registered, stored for later or off); its status sentence says which.
    bool configureDirect(const std::optional<CompanionShortcut>& shortcut, KORVELCompanionCharacter character, bool checkStoredConflicts);
    // Whether the chord (key code and modifiers) is another target's, registered or, with
    // `includeStored`, stored. A target is never compared with itself.
    bool conflictsWithOtherCompanionShortcut(const CompanionShortcut& shortcut, const CompanionShortcutTarget& target, bool includeStored) const;
    void restorePersistedShortcuts();

    virtual bool isRegistered() const { return isRegistered_(); }
    virtual bool isSessionShortcutRegistered() const { return isSessionShortcutRegistered_(); }
    bool isRegistered(const CompanionShortcutTarget& target) const;
    const std::string& statusMessage() const { return statusMessage_(); }
    std::string statusMessage(const CompanionShortcutTarget& target) const;
    bool isRecording() const { return isRecording_(); }
    const std::optional<CompanionShortcutTarget>& recordingTarget() const { return recordingTarget_(); }
    const std::string& recordingMessage() const { return recordingMessage_(); }

    // The shortcuts by target.
    CompanionShortcutStore& store() { return *store_; }
    const CompanionShortcutStore& store() const { return *store_; }

    bool isStarted() const { return started_; }
    std::uint32_t nextID() const { return nextID_; }
    const std::optional<std::uint32_t>& activeID() const { return activeID_; }
    const std::optional<CompanionShortcut>& activeShortcut() const { return activeShortcut_; }
    bool isHeld() const { return isHeld_; }
    bool isSessionHeld() const { return isSessionHeld_; }
    const std::map<KORVELCompanionCharacter, std::uint32_t>& directActiveIDs() const { return directActiveIDs_; }
    const std::map<KORVELCompanionCharacter, CompanionShortcut>& directActiveShortcuts() const { return directActiveShortcuts_; }
    const std::set<KORVELCompanionCharacter>& directHeld() const { return directHeld_; }
    // The stored callbacks, as a registered shortcut calls them.
    const Action& companionAction() const { return action_; }
    const Action& sessionAction() const { return sessionAction_; }
    const CharacterAction& directCompanionAction() const { return directCompanionAction_; }

    ObservationRegistrar& registrar() { return observation_; }

    // Only for tests of the counter's wrap.
    void setNextIDForTesting(std::uint32_t value) { nextID_ = value; }

private:
    using Messages = std::map<KORVELCompanionCharacter, std::string>;

    std::uint32_t takeID();
    void setDirectMessage(KORVELCompanionCharacter character, std::string message);
    // `statusMessage` for the general target, the character's sentence otherwise.
    void setMessage(const CompanionShortcutTarget& target, std::string message);
    // `configure` for the general target, `configureDirect` with stored conflicts otherwise.
    bool configureTarget(const CompanionShortcutTarget& target, const std::optional<CompanionShortcut>& shortcut);
    void forgetDirect(KORVELCompanionCharacter character);
    // "The system could not register the shortcut handler (s). Use View → Show Companion." while
    // the last `start` could not install the handler.
    std::optional<std::string> installFailureMessage() const;

    std::unique_ptr<OwningThreadExecutor> ownThread_;  // when made without a main executor
    Executor& main_;
    ObservationRegistrar observation_{main_};
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // the registrar's handlers hold it weakly

    std::shared_ptr<CompanionShortcutStore> store_;
    Observed<std::string> statusMessage_{observation_, "statusMessage", notRegisteredMessage};
    Observed<bool> isRegistered_{observation_, "isRegistered", false};
    Observed<bool> isSessionShortcutRegistered_{observation_, "isSessionShortcutRegistered", false};
    Observed<bool> isRecording_{observation_, "isRecording", false};
    Observed<std::optional<CompanionShortcutTarget>> recordingTarget_{observation_, "recordingTarget"};
    Observed<std::string> recordingMessage_{observation_, "recordingMessage", "Press a shortcut, or Escape to cancel."};
    std::shared_ptr<CompanionHotKeyRegistering> registrar_;
    Action action_;
    CharacterAction directCompanionAction_;
    Action sessionAction_;
    bool started_ = false;
    std::uint32_t nextID_ = 0;
    std::optional<std::uint32_t> activeID_;
    std::optional<CompanionShortcut> activeShortcut_;
    bool isHeld_ = false;
    bool isSessionHeld_ = false;
    std::map<KORVELCompanionCharacter, std::uint32_t> directActiveIDs_;
    std::map<KORVELCompanionCharacter, CompanionShortcut> directActiveShortcuts_;
    std::set<KORVELCompanionCharacter> directHeld_;
    Observed<Messages> directStatusMessages_{observation_, "directStatusMessages"};
    // The status of the last `start`'s failed install, until a start succeeds or `shutdown` runs.
    std::optional<std::int32_t> installFailure_;
};

}  // namespace korvel
