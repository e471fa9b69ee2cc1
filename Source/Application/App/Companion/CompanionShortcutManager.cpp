/*
 * Registers the companion's hot keys through the registrar, turns their press and release events
 * into calls of the stored actions, and keeps the key ids, the saved choices and the status
 * sentences in step. Start installs the handlers and registers what the store holds; recording
 * releases those keys for a while and registers them again when it ends. Settling a direct
 * shortcut, whether from a recording, a reset, a default or a backup, comes down to
 * configureDirect. Events find their target by key id, so a key whose id is forgotten here runs no
 * action, even if the system still holds it.
 */
#include "Companion/CompanionShortcutManager.h"

#include <cassert>
#include <utility>

namespace korvel {

namespace {

using Character = KORVELCompanionCharacter;
// The order matters when stored choices collide: at start the earlier character registers its
// chord and the later one is refused.
constexpr Character directOrder[] = {Character::oska, Character::korvel, Character::tarin};

// Key code and modifiers of the Session and general keys: S and C with Ctrl and Alt.
constexpr std::uint32_t sessionKeyCode = 1;
// Has to agree with CompanionShortcut::controlOptionC. configureGeneral registers this key code
// but reports controlOptionC as the active shortcut, so a difference would make conflict checks
// test a chord that is not the registered one.
constexpr std::uint32_t generalKeyCode = 8;
// Control and option in the registrar's bit layout: 0x1000 + 0x0800. The same pair in
// CompanionShortcut's own layout is 4 + 2 = 6, so the two kinds of mask must not be mixed;
// carbonModifiers() converts between them.
constexpr std::uint32_t controlOptionMask = 0x1800;

constexpr const char* sessionPurpose = "Show Session Window";
constexpr const char* generalPurpose = "Show Companion";

// The first sentence of a refused registration.
std::string registrationFailure(std::int32_t status) {
    if (status == CompanionHotKeyRegistering::chordHeldElsewhere) return "That shortcut is already registered by another application.";
    return "The system could not register that shortcut (" + std::to_string(status) + ").";
}

std::string characterName(Character character) { return std::string(displayName(character)); }

}  // namespace

CompanionShortcutManager::CompanionShortcutManager(std::shared_ptr<CompanionShortcutStore> store, std::shared_ptr<CompanionHotKeyRegistering> registrar)
    : ownThread_(std::make_unique<OwningThreadExecutor>()),
      main_(*ownThread_),
      store_(std::move(store)),
      registrar_(registrar ? std::move(registrar) : std::make_shared<UnavailableHotKeyRegistrar>()) {}

// Here ownThread_ stays empty and main_ refers to the caller's executor, which therefore has to
// outlive the manager.
CompanionShortcutManager::CompanionShortcutManager(Executor& main, std::shared_ptr<CompanionShortcutStore> store, std::shared_ptr<CompanionHotKeyRegistering> registrar)
    : main_(main), store_(std::move(store)), registrar_(registrar ? std::move(registrar) : std::make_shared<UnavailableHotKeyRegistrar>()) {}

CompanionShortcutManager::~CompanionShortcutManager() = default;

std::shared_ptr<CompanionShortcutManager> CompanionShortcutManager::shared() {
    static const std::shared_ptr<CompanionShortcutManager> manager = std::make_shared<CompanionShortcutManager>(CompanionShortcutStore::shared());
    return manager;
}

void CompanionShortcutManager::setRegistrar(std::shared_ptr<CompanionHotKeyRegistering> registrar) {
    // Key ids kept here mean something only to the registrar they were registered with, so a swap
    // needs a state without registrations. After shutdown started_ is false again and the
    // assertion holds.
    assert(!started_ && "the hot-key registrar is replaced while the shortcuts are registered");
    registrar_ = registrar ? std::move(registrar) : std::make_shared<UnavailableHotKeyRegistrar>();
}

// ---- Lifecycle ----

void CompanionShortcutManager::start(Action companionAction, Action sessionAction, CharacterAction directCompanionAction) {
    // The actions are stored ahead of the started_ test, so a second start swaps the callbacks and
    // leaves the installed handlers and the registered keys alone.
    action_ = std::move(companionAction);
    sessionAction_ = std::move(sessionAction);
    directCompanionAction_ = std::move(directCompanionAction);
    if (started_) return;
    // The handlers capture a bare this, and the registrar is shared and may outlive the manager.
    // Once lifetime_ is gone the lock fails and a late event is dropped.
    const std::weak_ptr<int> alive = lifetime_;
    const std::int32_t status = registrar_->install(
        [this, alive](std::uint32_t id, bool pressed) {
            if (alive.lock()) receive(id, pressed);
        },
        [this, alive](std::uint32_t id, std::int32_t lost) {
            if (alive.lock()) registrationLost(id, lost);
        });
    if (status != 0) {
        // Recorded before the message is built, because installFailureMessage reads it and would
        // otherwise return nothing to dereference. started_ stays false, so a later start tries
        // the install again.
        installFailure_ = status;
        statusMessage_.set(*installFailureMessage());
        return;
    }
    installFailure_.reset();
    // Set before the registrations below: with started_ false, the Session key would be skipped
    // and configureGeneral would only announce a later registration.
    started_ = true;
    registerSessionShortcutIfNeeded();
    configureGeneral();
    if (!directCompanionAction_) return;
    // Stored conflicts are not counted here. If oska and korvel had both saved the same chord,
    // counting them would refuse both; comparing with active keys only lets oska register and
    // refuses korvel.
    for (const Character character : directOrder) configureDirect(store_->shortcut(CompanionShortcutTarget::character(character)), character, false);
}

// Clears the state without unregistering key by key; the registrar's own shutdown is the one call
// made to it. The store is not touched, so the saved choices are there for the next start. The
// handlers' lifetime token also survives, and receive ignores late events because started_ is
// false.
void CompanionShortcutManager::shutdown() {
    isRecording_.set(false);
    recordingTarget_.set(std::nullopt);
    started_ = false;
    installFailure_.reset();
    activeID_.reset();
    activeShortcut_.reset();
    isHeld_ = false;
    isRegistered_.set(false);
    action_ = nullptr;
    directActiveIDs_.clear();
    directActiveShortcuts_.clear();
    directHeld_.clear();
    directStatusMessages_.set({});
    directCompanionAction_ = nullptr;
    isSessionHeld_ = false;
    isSessionShortcutRegistered_.set(false);
    sessionAction_ = nullptr;
    registrar_->shutdown();
    statusMessage_.set(notRegisteredMessage);
}

void CompanionShortcutManager::reset() {
    // The recording has to end first, since registerSessionShortcutIfNeeded does nothing while one
    // runs.
    isRecording_.set(false);
    recordingTarget_.set(std::nullopt);
    registerSessionShortcutIfNeeded();
    configureGeneral();
    // Every old choice goes before the first default is stored and registered: a default that
    // another character still stored (or held) would otherwise be refused as a conflict and stay
    // unregistered until the next start.
    for (const Character character : directOrder) configureDirect(std::nullopt, character, true);
    // Stored ahead of the registrations, so each default remains the saved choice even when the
    // system refuses its key below: a refused registration leaves the store as it was.
    for (const Character character : directOrder) {
        const auto target = CompanionShortcutTarget::character(character);
        store_->set(CompanionShortcutStore::defaultShortcut(target), target);
    }
    for (const Character character : directOrder) {
        configureDirect(CompanionShortcutStore::defaultShortcut(CompanionShortcutTarget::character(character)), character, true);
    }
}

// ---- Recording ----

void CompanionShortcutManager::beginRecording(const CompanionShortcutTarget& target) {
    if (target.isGeneral()) {
        statusMessage_.set("The default Companion shortcut is fixed at " + CompanionShortcut::controlOptionC.displayName() + ".");
        return;
    }
    if (isRecording_()) return;
    if (isSessionShortcutRegistered_()) {
        if (const std::int32_t status = registrar_->unregisterHotKey(sessionShortcutID); status != 0) {
            statusMessage_.set("The system could not pause the Sessions shortcut (" + std::to_string(status) + "). Restart KORVEL before recording.");
            return;
        }
        isSessionShortcutRegistered_.set(false);
        isSessionHeld_ = false;
    }
    // activeID_ is cleared only after the direct keys have been released too. If this release
    // fails, the general key is still registered and keeps its id, and only the Session key has to
    // be brought back.
    if (activeID_) {
        if (const std::int32_t status = registrar_->unregisterHotKey(*activeID_); status != 0) {
            statusMessage_.set("The system could not pause the existing shortcut (" + std::to_string(status) + "). Restart KORVEL before recording.");
            registerSessionShortcutIfNeeded();
            return;
        }
    }
    // Walks the fixed order instead of the map, because forgetDirect erases map entries during the
    // loop.
    for (const Character character : directOrder) {
        const auto found = directActiveIDs_.find(character);
        if (found == directActiveIDs_.end()) continue;
        if (const std::int32_t status = registrar_->unregisterHotKey(found->second); status != 0) {
            setDirectMessage(character, "The system could not pause this shortcut (" + std::to_string(status) + "). Restart KORVEL before recording.");
            // The general key was already released above, so its id is dropped to make
            // restorePersistedShortcuts register it anew. The character whose release failed keeps
            // its entry and is passed over there, while those released before it are registered
            // again from the store.
            activeID_.reset();
            activeShortcut_.reset();
            isRegistered_.set(false);
            isHeld_ = false;
            restorePersistedShortcuts();
            return;
        }
        forgetDirect(character);
    }
    activeID_.reset();
    activeShortcut_.reset();
    isRegistered_.set(false);
    isHeld_ = false;
    recordingMessage_.set("Press a key with Alt, Ctrl or Meta. Escape cancels.");
    recordingTarget_.set(target);
    isRecording_.set(true);
}

void CompanionShortcutManager::finishRecording(const std::optional<CompanionShortcut>& shortcut) {
    if (!isRecording_()) return;
    const CompanionShortcutTarget target = recordingTarget_().value_or(CompanionShortcutTarget::general());
    // Tested separately because conflictsWithOtherCompanionShortcut knows nothing of the Session
    // chord.
    if (shortcut && shortcut->chord() == CompanionShortcut::controlOptionS) {
        recordingMessage_.set("Ctrl+Alt+S is reserved for Show Session Window. Press another shortcut or Escape.");
        return;
    }
    // beginRecording emptied the active entries, so the stored choices and the fixed general chord
    // are what reveal a conflict at this point.
    if (shortcut && conflictsWithOtherCompanionShortcut(*shortcut, target, true)) {
        recordingMessage_.set("That shortcut is already assigned to another Companion. Press another shortcut or Escape.");
        return;
    }
    isRecording_.set(false);
    recordingTarget_.set(std::nullopt);
    // Read before configuring, which may overwrite the stored choice. On a cancel this value is
    // configured again; for a character without a shortcut that is an empty value, which settles
    // as off.
    const std::optional<CompanionShortcut> previous = store_->shortcut(target);
    const bool ok = configureTarget(target, shortcut ? shortcut : previous);
    if (ok) {
        restorePersistedShortcuts();
        if (shortcut) {
            // The chord that was just recorded is still down: its press must not run the action.
            if (target.isGeneral()) {
                isHeld_ = true;
            } else {
                directHeld_.insert(*target.characterValue);
            }
        }
        return;
    }
    if (shortcut) {
        // Copied now because configuring the previous choice writes a new sentence for the same
        // target.
        const std::string refusal = statusMessage(target);
        // Both tests are needed: configureTarget also returns true when the choice is off or
        // merely stored for later, and then no key has been restored.
        if (configureTarget(target, previous) && isRegistered(target)) {
            setMessage(target, refusal + " The previous shortcut has been restored.");
        } else {
            setMessage(target, refusal);
        }
    }
    restorePersistedShortcuts();
}

void CompanionShortcutManager::setRecordingMessage(std::string message) {
    if (isRecording_()) recordingMessage_.set(std::move(message));
}

bool CompanionShortcutManager::isRecording(const CompanionShortcutTarget& target) const {
    return isRecording_() && recordingTarget_() == target;
}

void CompanionShortcutManager::restoreDefault(const CompanionShortcutTarget& target) {
    if (target.isGeneral()) {
        configureGeneral();
        return;
    }
    // Cancelling brings back the released keys first, so the default is then checked and exchanged
    // against the usual active state.
    if (isRecording_()) finishRecording(std::nullopt);
    configureDirect(CompanionShortcutStore::defaultShortcut(target), *target.characterValue, true);
}

// ---- Backup restore ----

std::vector<std::string> CompanionShortcutManager::restoreDirectShortcuts(
    const std::vector<KORVELCompanionSettingsSnapshot::CharacterConfiguration>& configurations) {
    // Works in three passes: release, store, register. Suppose a backup swaps the chords of oska
    // and korvel. Handled one character at a time, oska's new chord would be refused because
    // korvel still held or stored it; with every old key released and every new choice stored
    // first, both register.
    std::vector<std::string> warnings;
    std::set<Character> failed;
    for (const auto& configuration : configurations) {
        const Character c = configuration.character;
        const auto found = directActiveIDs_.find(c);
        if (found == directActiveIDs_.end()) continue;
        const std::optional<CompanionShortcut>& next = configuration.directShortcut;
        // The same key stays registered under its saved label. An invalid entry is stored as
        // off, so its key is released even when the chord matches.
        if (next && next->isValid() && next->chord() == directActiveShortcuts_.at(c).chord()) {
            // Replacing the label here makes the active shortcut equal to the saved one in all
            // three fields, so configureDirect settles it in the last pass without a second
            // registration of the same chord.
            directActiveShortcuts_.insert_or_assign(c, *next);
            continue;
        }
        const std::int32_t status = registrar_->unregisterHotKey(found->second);
        forgetDirect(c);
        if (status != 0) {
            // A character whose old key could not be released is left out of the last pass, but
            // its choice is still stored below for a later start.
            failed.insert(c);
            const std::string message = "The system could not release the previous shortcut (" + std::to_string(status) + "). Restart KORVEL to activate the saved choice.";
            setDirectMessage(c, message);
            warnings.push_back(characterName(c) + ": " + message);
        }
    }
    for (const auto& configuration : configurations) {
        store_->set(configuration.directShortcut, CompanionShortcutTarget::character(configuration.character));
    }
    for (const auto& configuration : configurations) {
        const Character c = configuration.character;
        if (failed.contains(c)) continue;
        if (!configuration.directShortcut) {
            setDirectMessage(c, "Direct shortcut is off. Use the Companion catalog to open " + characterName(c) + ".");
            continue;
        }
        if (isRecording_()) {
            setDirectMessage(c, "The saved shortcut will register when shortcut recording ends.");
            continue;
        }
        if (!configureDirect(configuration.directShortcut, c, true)) {
            warnings.push_back(characterName(c) + ": " + statusMessage(CompanionShortcutTarget::character(c)) + " The shortcut preference was restored.");
        }
    }
    return warnings;
}

// ---- Events ----

void CompanionShortcutManager::receive(std::uint32_t id, bool pressed) {
    assert(main_.isCurrent() && "a hot-key event arrived off the main executor");
    if (!started_ || isRecording_()) return;
    if (id == sessionShortcutID && isSessionShortcutRegistered_()) {
        if (!pressed) {
            isSessionHeld_ = false;
        } else if (!isSessionHeld_) {
            // Marked before the action runs, so repeated presses of a key kept down are ignored
            // until its release. Press, press, release, press runs the action twice.
            isSessionHeld_ = true;
            if (sessionAction_) sessionAction_();
        }
        return;
    }
    for (const auto& [character, directID] : directActiveIDs_) {
        if (directID != id) continue;
        const Character c = character;  // the action may change the maps
        if (!pressed) {
            directHeld_.erase(c);
        } else if (directHeld_.insert(c).second && directCompanionAction_) {
            directCompanionAction_(c);
        }
        // Leaves the loop at once, since the action may have erased the entry the iterator stands
        // on.
        return;
    }
    // An empty activeID_ equals no id, so without a general registration the event falls through
    // unused.
    if (activeID_ == id) {
        if (!pressed) {
            isHeld_ = false;
        } else if (!isHeld_) {
            isHeld_ = true;
            if (action_) action_();
        }
    }
}

// Drops the live state of the lost key but leaves the store alone, so the saved choice can be
// registered again by a later start or at the end of a recording. A lost Session key shows only in
// its flag and gets no sentence.
void CompanionShortcutManager::registrationLost(std::uint32_t id, std::int32_t status) {
    assert(main_.isCurrent() && "a lost hot key was reported off the main executor");
    if (isRecording_()) return;  // every key is released while recording: the loss is of an old one
    if (id == sessionShortcutID) {
        isSessionShortcutRegistered_.set(false);
        isSessionHeld_ = false;
        return;
    }
    if (activeID_ == id) {
        activeID_.reset();
        activeShortcut_.reset();
        isHeld_ = false;
        isRegistered_.set(false);
        statusMessage_.set(registrationFailure(status) + " Use View → Show Companion or resolve the key conflict.");
        return;
    }
    for (const auto& [character, directID] : directActiveIDs_) {
        if (directID != id) continue;
        // Copied because forgetDirect erases the map entry that the loop's reference points into.
        const Character c = character;
        forgetDirect(c);
        setDirectMessage(c, registrationFailure(status) + " Choose another shortcut.");
        return;
    }
}

// ---- Registration ----

std::uint32_t CompanionShortcutManager::takeID() {
    ++nextID_;
    if (nextID_ == sessionShortcutID) ++nextID_;
    return nextID_;
}

// Can be called at any time: each reason not to register, including a key that is already
// registered, ends it early. A refusal is visible only through the flag, which stays false so that
// a later call tries again.
void CompanionShortcutManager::registerSessionShortcutIfNeeded() {
    if (!started_ || !sessionAction_ || isRecording_() || isSessionShortcutRegistered_()) return;
    const std::int32_t status = registrar_->registerHotKey(sessionShortcutID, sessionKeyCode, controlOptionMask, sessionPurpose);
    isSessionShortcutRegistered_.set(status == 0);
    isSessionHeld_ = false;
}

bool CompanionShortcutManager::configure(const std::optional<CompanionShortcut>& shortcut) {
    // An empty optional is unequal to the fixed shortcut, so a request to turn the general key off
    // is refused just like another chord.
    if (shortcut == CompanionShortcut::controlOptionC) return configureGeneral();
    statusMessage_.set("The default Companion shortcut is fixed at Ctrl+Alt+C. Configure each companion’s direct shortcut separately.");
    return false;
}

bool CompanionShortcutManager::configureGeneral() {
    const CompanionShortcut& general = CompanionShortcut::controlOptionC;
    if (!started_) {
        statusMessage_.set(installFailureMessage().value_or(general.displayName() + " will register when KORVEL starts."));
        return true;
    }
    // An active key keeps its id, so calling this again does not register the same chord twice.
    if (activeShortcut_ == general && activeID_) {
        statusMessage_.set(general.displayName() + " is active while KORVEL is running.");
        return true;
    }
    const std::uint32_t id = takeID();
    const std::int32_t status = registrar_->registerHotKey(id, generalKeyCode, controlOptionMask, generalPurpose);
    if (status != 0) {
        const char* second = isRegistered_() ? " The previous shortcut remains active." : " Use View → Show Companion or resolve the key conflict.";
        statusMessage_.set(registrationFailure(status) + second);
        return false;
    }
    if (activeID_) {
        if (const std::int32_t released = registrar_->unregisterHotKey(*activeID_); released != 0) {
            registrar_->unregisterHotKey(id);
            activeID_.reset();
            activeShortcut_.reset();
            isHeld_ = false;
            isRegistered_.set(false);
            statusMessage_.set("Shortcut actions are disabled because the system could not replace the previous key (" + std::to_string(released) + "). Restart KORVEL.");
            return false;
        }
    }
    activeID_ = id;
    activeShortcut_ = general;
    isHeld_ = false;
    isRegistered_.set(true);
    statusMessage_.set(general.displayName() + " is active while KORVEL is running.");
    return true;
}

// Checks run from the cheapest refusal to the registration itself, and the store is written only
// once the outcome is known. A refused choice leaves the saved one unchanged; the exception is a
// failed exchange of keys, which stores the shortcut as off.
bool CompanionShortcutManager::configureDirect(const std::optional<CompanionShortcut>& shortcut, Character c, bool checkStoredConflicts) {
    const auto target = CompanionShortcutTarget::character(c);
    // Without a direct action there is nothing for a key to call, so even a started manager then
    // only stores the choice.
    const bool registers = started_ && directCompanionAction_;
    const std::string laterMessage = installFailureMessage().value_or("The shortcut will register when KORVEL starts.");
    if (!shortcut) {
        if (!registers) {
            store_->set(std::nullopt, target);
            setDirectMessage(c, laterMessage);
            return true;
        }
        std::int32_t status = 0;
        if (const auto found = directActiveIDs_.find(c); found != directActiveIDs_.end()) status = registrar_->unregisterHotKey(found->second);
        // Forgotten and stored as off even when the release failed: the system may still report
        // the key, but its id matches no character any more.
        forgetDirect(c);
        store_->set(std::nullopt, target);
        if (status == 0) {
            setDirectMessage(c, "Direct shortcut is off. Use the Companion catalog to open " + characterName(c) + ".");
            return true;
        }
        setDirectMessage(c, "Shortcut actions are disabled, but the system could not release the key (" + std::to_string(status) + "). Restart KORVEL.");
        return false;
    }
    if (!shortcut->isValid()) {
        setDirectMessage(c, "Choose a key with Alt, Ctrl or Meta. Shift may also be included.");
        return false;
    }
    if (shortcut->chord() == CompanionShortcut::controlOptionS) {
        setDirectMessage(c, "Ctrl+Alt+S is reserved for Show Session Window. The saved choice is unchanged.");
        return false;
    }
    if (started_) {
        const auto active = directActiveShortcuts_.find(c);
        // Equality includes the label, unlike the conflict check, which compares chords. An
        // identical shortcut is stored again and keeps its id and its held mark.
        if (active != directActiveShortcuts_.end() && active->second == *shortcut && directActiveIDs_.contains(c)) {
            store_->set(*shortcut, target);
            setDirectMessage(c, shortcut->displayName() + " is active while KORVEL is running.");
            return true;
        }
    }
    // Comes before the branch that only stores, so a duplicate is refused before start as well and
    // not first when the keys are registered.
    if (conflictsWithOtherCompanionShortcut(*shortcut, target, checkStoredConflicts)) {
        setDirectMessage(c, "That shortcut is already assigned to another Companion. The saved choice is unchanged.");
        return false;
    }
    if (!registers) {
        store_->set(*shortcut, target);
        setDirectMessage(c, laterMessage);
        return true;
    }
    // The new key is registered while the old one is still active. If the system refuses it, the
    // old key goes on working and nothing has to be undone.
    const std::uint32_t id = takeID();
    const std::int32_t status = registrar_->registerHotKey(id, shortcut->keyCode, shortcut->carbonModifiers(), "Open " + characterName(c));
    if (status != 0) {
        const char* second = directActiveIDs_.contains(c) ? " The previous shortcut remains active." : " Choose another shortcut.";
        setDirectMessage(c, registrationFailure(status) + second);
        return false;
    }
    if (const auto earlier = directActiveIDs_.find(c); earlier != directActiveIDs_.end()) {
        if (const std::int32_t released = registrar_->unregisterHotKey(earlier->second); released != 0) {
            // The old key cannot be released, so the new one is given up too; keeping it would
            // leave two chords registered for one character.
            registrar_->unregisterHotKey(id);
            forgetDirect(c);
            store_->set(std::nullopt, target);
            setDirectMessage(c, "Shortcut actions are disabled because the system could not replace the previous key (" + std::to_string(released) + "). Restart KORVEL.");
            return false;
        }
    }
    directActiveIDs_[c] = id;
    directActiveShortcuts_.insert_or_assign(c, *shortcut);
    // A newly registered key counts as released. finishRecording therefore sets its held mark
    // after configuring, as an earlier mark would be wiped here.
    directHeld_.erase(c);
    store_->set(*shortcut, target);
    setDirectMessage(c, shortcut->displayName() + " opens " + characterName(c) + " while KORVEL is running.");
    return true;
}

// Active chords are compared in either mode, stored ones only on request. The Session chord is not
// covered, so callers test for it themselves.
bool CompanionShortcutManager::conflictsWithOtherCompanionShortcut(const CompanionShortcut& shortcut, const CompanionShortcutTarget& target, bool includeStored) const {
    const CompanionShortcut::Chord chord = shortcut.chord();
    for (const Character character : directOrder) {
        const auto other = CompanionShortcutTarget::character(character);
        if (other == target) continue;
        if (includeStored) {
            if (const auto stored = store_->shortcut(other); stored && stored->chord() == chord) return true;
        }
        if (const auto active = directActiveShortcuts_.find(character); active != directActiveShortcuts_.end() && active->second.chord() == chord) return true;
    }
    if (target.isGeneral()) return false;
    // With stored choices included, the general chord is taken even while its key is not
    // registered, for example during a recording. Without them it blocks a character only while it
    // is active.
    if (includeStored && CompanionShortcut::controlOptionC.chord() == chord) return true;
    return activeShortcut_ && activeShortcut_->chord() == chord;
}

// Fills in only what is missing: a key that still has an id is left alone, together with its held
// mark. This makes it usable after a recording and after a failed attempt to begin one, when just
// some of the keys were released.
void CompanionShortcutManager::restorePersistedShortcuts() {
    registerSessionShortcutIfNeeded();
    if (!activeID_) configureGeneral();
    if (!directCompanionAction_) return;
    for (const Character character : directOrder) {
        if (!directActiveIDs_.contains(character)) configureDirect(store_->shortcut(CompanionShortcutTarget::character(character)), character, false);
    }
}

// ---- Status ----

bool CompanionShortcutManager::isRegistered(const CompanionShortcutTarget& target) const {
    if (target.isGeneral()) return isRegistered_();
    return directActiveIDs_.contains(*target.characterValue);
}

std::string CompanionShortcutManager::statusMessage(const CompanionShortcutTarget& target) const {
    if (target.isGeneral()) return statusMessage_();
    const Messages& messages = directStatusMessages_();
    const auto found = messages.find(*target.characterValue);
    return found != messages.end() ? found->second : std::string(notRegisteredMessage);
}

void CompanionShortcutManager::setDirectMessage(Character character, std::string message) {
    const Messages& messages = directStatusMessages_();
    // An unchanged sentence returns early, so the observed map is not modified and its observers
    // are not told.
    if (const auto found = messages.find(character); found != messages.end() && found->second == message) return;
    directStatusMessages_.modify([&](Messages& all) { all[character] = std::move(message); });
}

void CompanionShortcutManager::setMessage(const CompanionShortcutTarget& target, std::string message) {
    if (target.isGeneral()) {
        statusMessage_.set(std::move(message));
    } else {
        setDirectMessage(*target.characterValue, std::move(message));
    }
}

bool CompanionShortcutManager::configureTarget(const CompanionShortcutTarget& target, const std::optional<CompanionShortcut>& shortcut) {
    return target.isGeneral() ? configure(shortcut) : configureDirect(shortcut, *target.characterValue, true);
}

// The id, the shortcut and the held mark of a character go together. restoreDirectShortcuts relies
// on this when it finds an id and then reads the shortcut with at(), which would throw if the
// entry were absent.
void CompanionShortcutManager::forgetDirect(Character character) {
    directActiveIDs_.erase(character);
    directActiveShortcuts_.erase(character);
    directHeld_.erase(character);
}

// An empty result means that no install failure is on record, which lets callers put their own
// sentence in its place with value_or.
std::optional<std::string> CompanionShortcutManager::installFailureMessage() const {
    if (!installFailure_) return std::nullopt;
    return "The system could not register the shortcut handler (" + std::to_string(*installFailure_) + "). Use View → Show Companion.";
}

}  // namespace korvel
