/*
 * Drives a CompanionShortcutManager through its whole life against a scripted hot-key registrar
 * and a store over a logged defaults file, so registrations, status sentences and saved choices
 * can be checked without real hot keys. A test builds a ManagerFixture, scripts failures by key
 * code or identifier, posts its manager calls to the test executor, and then reads the registrar's
 * logs, the store and the sentences. Many expectations rest on how identifiers are given out: the
 * Session key is 0, and the general, oska, korvel and tarin keys count up from 1. A plain start
 * therefore holds 0 to 4, and the next key registered gets 5.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionHotKeyRegistering.h"
#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ScriptedHotKeyRegistrar.h"

namespace korvel {
namespace {

using test::RecordingUserDefaults;
using test::ScriptedHotKeyRegistrar;
using test::TemporaryFolder;
using C = KORVELCompanionCharacter;
using Target = CompanionShortcutTarget;

// A chord that none of the default shortcuts uses, so configuring it clashes with nothing unless a
// test arranges it. Tests that need the system to refuse it script a status for key code 40.
const CompanionShortcut ctrlAltK{40, CompanionShortcut::control | CompanionShortcut::option, "K"};

// A manager on a test main executor over a store in a fresh defaults file that logs its writes.
struct ManagerFixture {
    // Members are built in this order and destroyed in reverse. The manager is made from the
    // executor, the store and the registrar, so they must be declared before it, and they outlive
    // it.
    TestExecutor main;
    TemporaryFolder folder;
    std::shared_ptr<RecordingUserDefaults> defaults = std::make_shared<RecordingUserDefaults>(folder / "defaults.json");
    std::shared_ptr<CompanionShortcutStore> store = std::make_shared<CompanionShortcutStore>(defaults);
    // Shared so that a test can script and inspect the registrar while the manager uses it. Its
    // records differ: `registered` is a growing log, `unregistered` logs release calls including
    // refused ones, and `held` is the set of identifiers the service still has. After a refused
    // release the identifier stands in both `unregistered` and `held`.
    std::shared_ptr<ScriptedHotKeyRegistrar> registrar = std::make_shared<ScriptedHotKeyRegistrar>();
    std::unique_ptr<CompanionShortcutManager> manager = std::make_unique<CompanionShortcutManager>(main, store, registrar);
    std::vector<std::string> actions;

    // Runs `job` as a job of the main executor.
    void onMain(const std::function<void()>& job) {
        // The job has run by the time this returns, which is what lets jobs capture locals by
        // reference and lets `message` and `registered` hand back a value filled in by their job.
        main.post(job);
        main.runUntilIdle();
    }
    // Passing false hands the manager an empty CharacterAction, which makes it register no direct
    // key at all, rather than keys whose presses do nothing.
    void start(bool withDirectAction = true) {
        onMain([&] {
            // Each action appends one word to `actions`, so a test can check both which action ran
            // and how often. Characters are logged by display name, so a press of oska's key reads
            // "open NYLA".
            manager->start([this] { actions.push_back("companion"); }, [this] { actions.push_back("session"); },
                           withDirectAction ? CompanionShortcutManager::CharacterAction([this](C c) { actions.push_back("open " + std::string(displayName(c))); })
                                            : CompanionShortcutManager::CharacterAction());
        });
    }
    // Plays the system's part by calling the registrar's event callback; `pressed` is true for key
    // down and false for key up. Repeating true without a false between stands for a key that is
    // kept down.
    void event(std::uint32_t id, bool pressed) {
        onMain([&] { registrar->onEvent(id, pressed); });
    }
    // Posts its own job, so it is meant for the test body. Code already running inside a job asks
    // `manager->statusMessage` directly instead.
    std::string message(const Target& target) {
        std::string text;
        onMain([&] { text = manager->statusMessage(target); });
        return text;
    }
    bool registered(const Target& target) {
        bool result = false;
        onMain([&] { result = manager->isRegistered(target); });
        return result;
    }
};

using Registration = ScriptedHotKeyRegistrar::Registration;

TEST(CompanionShortcutManagerTests, StartRegistersTheSessionGeneralAndDirectKeysWithTheirPurposes) {
    ManagerFixture f;
    f.start();
    // Each entry is identifier, key code, modifier mask and purpose. 0x1800 is the mask for
    // control plus option. The order matters, because it fixes which identifier a character gets:
    // oska 2, korvel 3, tarin 4.
    const std::vector<Registration> expected{{0, 1, 0x1800, "Show Session Window"}, {1, 8, 0x1800, "Show Companion"}, {2, 18, 0x1800, "Open NYLA"},
                                             {3, 29, 0x1800, "Open KORVEL"}, {4, 19, 0x1800, "Open TARIN"}};
    EXPECT_EQ(f.registrar->registered, expected);
    // The general key "is active" while a direct key "opens" its character. Re-saving a direct
    // chord that is already registered switches it to the "is active" wording.
    EXPECT_EQ(f.message(Target::general()), "Ctrl+Alt+C is active while KORVEL is running.");
    EXPECT_EQ(f.message(Target::character(C::oska)), "Ctrl+Alt+1 opens NYLA while KORVEL is running.");
    EXPECT_EQ(f.message(Target::character(C::korvel)), "Ctrl+Alt+0 opens KORVEL while KORVEL is running.");
    f.onMain([&] {
        EXPECT_TRUE(f.manager->isStarted());
        EXPECT_TRUE(f.manager->isRegistered());
        EXPECT_TRUE(f.manager->isSessionShortcutRegistered());
        EXPECT_EQ(f.manager->directActiveIDs(), (std::map<C, std::uint32_t>{{C::oska, 2}, {C::korvel, 3}, {C::tarin, 4}}));
    });

    // A second start only replaces the actions.
    std::vector<std::string> second;
    f.onMain([&] { f.manager->start([&] { second.push_back("companion"); }, nullptr, nullptr); });
    EXPECT_EQ(f.registrar->installs, 1);
    EXPECT_EQ(f.registrar->registered.size(), expected.size());
    // Identifier 1 reaches the replacement companion action. Identifier 2 is still registered, but
    // the second start replaced the direct action with null, so its press does nothing. The empty
    // `actions` shows that the first start's callbacks are gone.
    f.event(1, true);
    f.event(2, true);
    EXPECT_EQ(second, std::vector<std::string>{"companion"});
    EXPECT_TRUE(f.actions.empty());
}

TEST(CompanionShortcutManagerTests, StartWithoutADirectActionRegistersNoDirectKey) {
    ManagerFixture f;
    f.start(false);
    const std::vector<Registration> expected{{0, 1, 0x1800, "Show Session Window"}, {1, 8, 0x1800, "Show Companion"}};
    EXPECT_EQ(f.registrar->registered, expected);
    // Without a direct action the characters get the plain unregistered sentence, not a failure,
    // since no registration was attempted for them.
    for (const C c : {C::oska, C::korvel, C::tarin}) {
        EXPECT_FALSE(f.registered(Target::character(c)));
        EXPECT_EQ(f.message(Target::character(c)), "The shortcut is not registered.");
    }
}

TEST(CompanionShortcutManagerTests, AFailedInstallLeavesTheManagerUnstartedAndEveryStepSaysWhy) {
    // The number in the sentence is the status the registrar returned from its install, here
    // `noHotKeyService`.
    const std::string handlerFailure = "The system could not register the shortcut handler (-9880). Use View → Show Companion.";
    ManagerFixture f;
    f.registrar->installStatus = CompanionHotKeyRegistering::noHotKeyService;
    f.start();
    EXPECT_EQ(f.message(Target::general()), handlerFailure);
    EXPECT_TRUE(f.registrar->registered.empty());
    f.onMain([&] { EXPECT_FALSE(f.manager->isStarted()); });

    // A direct shortcut is still stored, but no start of this run will register it.
    f.onMain([&] { EXPECT_TRUE(f.manager->configureDirect(ctrlAltK, C::korvel, true)); });
    EXPECT_EQ(f.store->korvelDirectShortcut(), ctrlAltK);
    EXPECT_EQ(f.message(Target::character(C::korvel)), handlerFailure);
    // Turning a shortcut off also reports the handler failure instead of the usual "off" sentence,
    // because the failed install outranks the state of a single shortcut.
    f.onMain([&] { EXPECT_TRUE(f.manager->configureDirect(std::nullopt, C::tarin, true)); });
    EXPECT_EQ(f.message(Target::character(C::tarin)), handlerFailure);
    f.onMain([&] { EXPECT_TRUE(f.manager->configureGeneral()); });
    EXPECT_EQ(f.message(Target::general()), handlerFailure);
    EXPECT_TRUE(f.registrar->registered.empty());

    // A later start that installs registers the stored choice.
    f.registrar->installStatus = 0;
    // Start may be called again after a failed install, and it then installs and registers from
    // the store. Korvel comes up with the stored K chord, while tarin stays unregistered because
    // it was stored as off above.
    f.start();
    EXPECT_EQ(f.message(Target::character(C::korvel)), "Ctrl+Alt+K opens KORVEL while KORVEL is running.");
    EXPECT_TRUE(f.registered(Target::character(C::korvel)));
    EXPECT_FALSE(f.registered(Target::character(C::tarin)));

    // Production's registrar of a desktop without a hot-key service fails the same way.
    ManagerFixture unavailable;
    // A second manager beside the fixture's own one, sharing its executor and store. It is
    // declared after the fixture, so it is destroyed while both still exist.
    CompanionShortcutManager production(unavailable.main, unavailable.store, std::make_shared<UnavailableHotKeyRegistrar>());
    unavailable.onMain([&] {
        production.start([] {}, [] {}, [](C) {});
        EXPECT_EQ(production.statusMessage(), handlerFailure);
        EXPECT_FALSE(production.isStarted());
    });
}

TEST(CompanionShortcutManagerTests, EachPressRunsItsActionOnceHoweverLongTheKeyIsHeld) {
    ManagerFixture f;
    f.start();
    // Down, down, up, down gives two actions. The second down arrives while the key counts as held
    // and is ignored; the release ends the hold, so the last down counts again.
    for (const auto& [id, pressed] : std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {1, true}, {1, false}, {1, true}}) f.event(id, pressed);
    EXPECT_EQ(f.actions, (std::vector<std::string>{"companion", "companion"}));

    f.actions.clear();
    // The Session key and korvel's key keep separate holds, so each runs once for its two downs.
    // Identifier 99 belongs to no registration and is dropped without an action.
    for (const auto& [id, pressed] : std::vector<std::pair<std::uint32_t, bool>>{{0, true}, {0, true}, {0, false}, {3, true}, {3, true}, {99, true}}) f.event(id, pressed);
    EXPECT_EQ(f.actions, (std::vector<std::string>{"session", "open KORVEL"}));

    f.actions.clear();
    // The callback can still be called after shutdown, so late events must be harmless. None of
    // the three identifiers may reach an action any more.
    f.onMain([&] { f.manager->shutdown(); });
    f.event(0, true);
    f.event(1, true);
    f.event(2, true);
    EXPECT_TRUE(f.actions.empty());
}

// One refused request: what is scripted and stored before `start`, the request after it, and the
// target's sentence. None of them changes the stored choice of the target.
struct Refusal {
    const char* name;
    // Both functions may be null. Without `before` the start runs over untouched defaults; without
    // `request` the start itself has to produce the refusal sentence.
    std::function<void(ManagerFixture&)> before;
    std::function<bool(CompanionShortcutManager&)> request;
    Target target;
    std::string message;
};

TEST(CompanionShortcutManagerTests, RefusedRequestsSayWhyAndKeepTheSavedChoice) {
    // The general shortcut is fixed down to its label: "c" with the default's key and modifiers is
    // refused, though `controlOptionC` itself is accepted in a later test. In "stored twice at
    // start" korvel is given oska's default chord; oska registers first, so korvel is the one
    // turned away. The two requests that pass false skip the check against stored choices, yet are
    // still refused once the manager has started and the other keys are registered.
    const std::vector<Refusal> cases{
        {"general labelled c", nullptr,
         [](CompanionShortcutManager& m) { return m.configure(CompanionShortcut{8, CompanionShortcut::control | CompanionShortcut::option, "c"}); },
         Target::general(), "The default Companion shortcut is fixed at Ctrl+Alt+C. Configure each companion’s direct shortcut separately."},
        {"general none", nullptr, [](CompanionShortcutManager& m) { return m.configure(std::nullopt); }, Target::general(),
         "The default Companion shortcut is fixed at Ctrl+Alt+C. Configure each companion’s direct shortcut separately."},
        {"shift alone", nullptr, [](CompanionShortcutManager& m) { return m.configureDirect(CompanionShortcut{40, CompanionShortcut::shift, "K"}, C::oska, true); },
         Target::character(C::oska), "Choose a key with Alt, Ctrl or Meta. Shift may also be included."},
        {"ctrl alt s", nullptr,
         [](CompanionShortcutManager& m) { return m.configureDirect(CompanionShortcut{1, CompanionShortcut::control | CompanionShortcut::option, "S"}, C::oska, true); },
         Target::character(C::oska), "Ctrl+Alt+S is reserved for Show Session Window. The saved choice is unchanged."},
        {"stored twice at start", [](ManagerFixture& f) { f.store->set(CompanionShortcut::controlOption1, Target::character(C::korvel)); }, nullptr,
         Target::character(C::korvel), "That shortcut is already assigned to another Companion. The saved choice is unchanged."},
        {"another direct key", nullptr, [](CompanionShortcutManager& m) { return m.configureDirect(CompanionShortcut::controlOption2, C::oska, false); },
         Target::character(C::oska), "That shortcut is already assigned to another Companion. The saved choice is unchanged."},
        {"the general key", nullptr, [](CompanionShortcutManager& m) { return m.configureDirect(CompanionShortcut::controlOptionC, C::tarin, false); },
         Target::character(C::tarin), "That shortcut is already assigned to another Companion. The saved choice is unchanged."},
        {"held elsewhere without a key",
         [](ManagerFixture& f) {
             // Oska is turned off first, so there is no earlier key to fall back on and the
             // sentence ends with "Choose another shortcut." The next case leaves oska's key
             // registered, and its sentence ends by saying that the previous shortcut remains
             // active.
             f.store->set(std::nullopt, Target::character(C::oska));
             f.registrar->registerStatusByKeyCode[40] = CompanionHotKeyRegistering::chordHeldElsewhere;
         },
         [](CompanionShortcutManager& m) { return m.configureDirect(ctrlAltK, C::oska, true); }, Target::character(C::oska),
         "That shortcut is already registered by another application. Choose another shortcut."},
        {"no registration with a key", [](ManagerFixture& f) { f.registrar->registerStatusByKeyCode[40] = CompanionHotKeyRegistering::noRegistration; },
         [](CompanionShortcutManager& m) { return m.configureDirect(ctrlAltK, C::oska, true); }, Target::character(C::oska),
         "The system could not register that shortcut (-50). The previous shortcut remains active."},
        {"general held elsewhere", [](ManagerFixture& f) { f.registrar->registerStatusByKeyCode[8] = CompanionHotKeyRegistering::chordHeldElsewhere; }, nullptr,
         Target::general(), "That shortcut is already registered by another application. Use View → Show Companion or resolve the key conflict."},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        ManagerFixture f;
        if (refusal.before) refusal.before(f);
        f.start();
        // The state is sampled after the start and before the request, so the comparisons below
        // show that the refused request itself changed nothing. For the cases with no request they
        // hold trivially, and the sentence is the real check.
        const std::optional<CompanionShortcut> saved = f.store->shortcut(refusal.target);
        const bool wasRegistered = f.registered(refusal.target);
        if (refusal.request) f.onMain([&] { EXPECT_FALSE(refusal.request(*f.manager)); });
        EXPECT_EQ(f.message(refusal.target), refusal.message);
        EXPECT_EQ(f.store->shortcut(refusal.target), saved);
        EXPECT_EQ(f.registered(refusal.target), wasRegistered);
    }
}

TEST(CompanionShortcutManagerTests, CtrlAltShiftSAndACharactersOwnChordAreAccepted) {
    ManagerFixture f;
    f.start();
    // Only the exact Ctrl+Alt+S is reserved for the Session window. Adding Shift makes it a
    // different chord, which a character may take.
    const CompanionShortcut ctrlAltShiftS{1, CompanionShortcut::control | CompanionShortcut::option | CompanionShortcut::shift, "S"};
    f.onMain([&] { EXPECT_TRUE(f.manager->configureDirect(ctrlAltShiftS, C::oska, true)); });
    // The start used 0 to 4, so the new key is 5. Shift adds 0x200 to the mask: 0x1800 + 0x200 =
    // 0x1A00. The new key is registered before the old key 2 is released, so a refused
    // registration can leave the old one working.
    EXPECT_EQ(f.registrar->registered.back(), (Registration{5, 1, 0x1A00, "Open NYLA"}));
    EXPECT_EQ(f.registrar->unregistered, std::vector<std::uint32_t>{2});
    EXPECT_EQ(f.message(Target::character(C::oska)), "Ctrl+Alt+Shift+S opens NYLA while KORVEL is running.");
    // `mireoDirectShortcut` is the store's accessor for the choice that the rest of the code
    // addresses as `C::oska`.
    EXPECT_EQ(f.store->mireoDirectShortcut(), ctrlAltShiftS);

    // Re-saving korvel's own registered chord registers nothing again.
    const std::size_t attempts = f.registrar->registered.size();
    // The store check is on, yet korvel's own chord does not count as a conflict with itself.
    f.onMain([&] { EXPECT_TRUE(f.manager->configureDirect(CompanionShortcut::controlOption0, C::korvel, true)); });
    EXPECT_EQ(f.registrar->registered.size(), attempts);
    EXPECT_EQ(f.message(Target::character(C::korvel)), "Ctrl+Alt+0 is active while KORVEL is running.");
    // Ctrl+Alt+C again keeps the general key as it is.
    f.onMain([&] { EXPECT_TRUE(f.manager->configure(CompanionShortcut::controlOptionC)); });
    EXPECT_EQ(f.registrar->registered.size(), attempts);
    EXPECT_EQ(f.message(Target::general()), "Ctrl+Alt+C is active while KORVEL is running.");
}

TEST(CompanionShortcutManagerTests, AKeyThatCannotBeReleasedDisablesTheShortcut) {
    ManagerFixture f;
    // A non-zero status makes the release of that identifier fail. Keys 2 and 3 are oska's and
    // korvel's after a plain start, and neither will ever leave `held`.
    f.registrar->unregisterStatusByID = {{2, -7}, {3, -7}};
    f.start();

    // Replacing oska's key: the new one is given back and the direct shortcut turned off.
    f.onMain([&] { EXPECT_FALSE(f.manager->configureDirect(ctrlAltK, C::oska, true)); });
    // The K key is first registered as 5, then the release of 2 fails, and 5 is given back.
    // Keeping both would leave two live keys for one character.
    EXPECT_EQ(f.registrar->unregistered, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(f.message(Target::character(C::oska)), "Shortcut actions are disabled because the system could not replace the previous key (-7). Restart KORVEL.");
    EXPECT_EQ(f.store->mireoDirectShortcut(), std::nullopt);
    EXPECT_FALSE(f.registered(Target::character(C::oska)));
    // The service still holds key 2 and may go on reporting presses, but the manager no longer
    // connects that identifier with oska, so the action must not run.
    f.event(2, true);
    EXPECT_TRUE(f.actions.empty());

    // Turning korvel off: the key stays with the service, the manager lets it go anyway.
    f.onMain([&] { EXPECT_FALSE(f.manager->configureDirect(std::nullopt, C::korvel, true)); });
    EXPECT_EQ(f.message(Target::character(C::korvel)), "Shortcut actions are disabled, but the system could not release the key (-7). Restart KORVEL.");
    EXPECT_EQ(f.store->korvelDirectShortcut(), std::nullopt);
    EXPECT_FALSE(f.registered(Target::character(C::korvel)));

    // Turning tarin off succeeds.
    f.onMain([&] { EXPECT_TRUE(f.manager->configureDirect(std::nullopt, C::tarin, true)); });
    EXPECT_EQ(f.message(Target::character(C::tarin)), "Direct shortcut is off. Use the Companion catalog to open TARIN.");
    EXPECT_EQ(f.store->tarinDirectShortcut(), std::nullopt);
    // Key 4 was released normally and key 5 was handed back. Keys 2 and 3 remain because their
    // release was refused, even though the manager reports both characters as unregistered.
    EXPECT_EQ(f.registrar->held, (std::set<std::uint32_t>{0, 1, 2, 3}));
}

TEST(CompanionShortcutManagerTests, BeforeStartChoicesAreStoredForLater) {
    ManagerFixture f;
    f.onMain([&] {
        // Before start a valid choice is only written to the store. It succeeds without touching
        // the registrar, as the zero installs and the empty log below confirm.
        EXPECT_TRUE(f.manager->configureDirect(ctrlAltK, C::oska, true));
        EXPECT_EQ(f.manager->statusMessage(Target::character(C::oska)), "The shortcut will register when KORVEL starts.");
        EXPECT_TRUE(f.manager->configureGeneral());
        EXPECT_EQ(f.manager->statusMessage(), "Ctrl+Alt+C will register when KORVEL starts.");
        // Stored conflicts count only when asked: korvel may not take oska's new chord.
        EXPECT_FALSE(f.manager->configureDirect(ctrlAltK, C::korvel, true));
        // With the last argument false, choices that are merely stored do not count as conflicts.
        // Nothing is registered yet, so the same chord is accepted for a second character.
        EXPECT_TRUE(f.manager->configureDirect(ctrlAltK, C::korvel, false));
    });
    EXPECT_EQ(f.store->mireoDirectShortcut(), ctrlAltK);
    EXPECT_EQ(f.registrar->installs, 0);
    EXPECT_TRUE(f.registrar->registered.empty());
}

// One registration that stopped holding, and what the manager holds afterwards.
struct Loss {
    const char* name;
    std::uint32_t id;
    // Also decides whether `activeID` and `activeShortcut` have a value: the three must change
    // together, or a lost key would still look usable.
    bool generalRegistered;
    bool sessionRegistered;
    // The direct keys left after the loss. Losing one character's key must leave the identifiers
    // of the others as they were.
    std::map<C, std::uint32_t> directIDs;
    std::string generalMessage;
    std::string oskaMessage;
};

TEST(CompanionShortcutManagerTests, ARegistrationThatStopsHoldingIsDroppedWithItsSentence) {
    const std::string generalActive = "Ctrl+Alt+C is active while KORVEL is running.";
    const std::string oskaActive = "Ctrl+Alt+1 opens NYLA while KORVEL is running.";
    const std::map<C, std::uint32_t> allDirect{{C::oska, 2}, {C::korvel, 3}, {C::tarin, 4}};
    // The lost identifiers follow the start order: 0 is the Session key, 1 the general key and 2
    // oska's. 77 was never given out, so reporting it must change nothing. Losing the Session key
    // changes neither of the two sentences checked here.
    const std::vector<Loss> cases{
        {"session", 0, true, false, allDirect, generalActive, oskaActive},
        {"general", 1, false, true, allDirect, "The system could not register that shortcut (-9882). Use View → Show Companion or resolve the key conflict.", oskaActive},
        {"direct", 2, true, true, {{C::korvel, 3}, {C::tarin, 4}}, generalActive, "The system could not register that shortcut (-9882). Choose another shortcut."},
        {"stale", 77, true, true, allDirect, generalActive, oskaActive},
    };
    for (const Loss& loss : cases) {
        SCOPED_TRACE(loss.name);
        ManagerFixture f;
        f.start();
        f.event(loss.id, true);  // held when lost: the hold must not outlive the key
        f.actions.clear();
        // Copied after the start and the press, so the comparison below covers the loss alone.
        // Losing a key is a runtime event and must not alter the saved preferences.
        const std::vector<std::string> writes = f.defaults->writes;
        // The system has already dropped the key when it reports a loss, so the scripted set is
        // brought into line before the callback runs.
        f.registrar->held.erase(loss.id);
        f.onMain([&] { f.registrar->onLost(loss.id, CompanionHotKeyRegistering::desktopDidNotBind); });
        f.onMain([&] {
            EXPECT_EQ(f.manager->isRegistered(), loss.generalRegistered);
            EXPECT_EQ(f.manager->activeID().has_value(), loss.generalRegistered);
            EXPECT_EQ(f.manager->activeShortcut().has_value(), loss.generalRegistered);
            EXPECT_EQ(f.manager->isSessionShortcutRegistered(), loss.sessionRegistered);
            EXPECT_EQ(f.manager->directActiveIDs(), loss.directIDs);
            EXPECT_EQ(f.manager->directActiveShortcuts().size(), loss.directIDs.size());
            EXPECT_EQ(f.manager->statusMessage(), loss.generalMessage);
            EXPECT_EQ(f.manager->statusMessage(Target::character(C::oska)), loss.oskaMessage);
            // Each check forbids one pairing, a hold on a key that is no longer registered. A hold
            // left behind would make the first press after re-registration look like a repeat and
            // be ignored. In the other cases the key may well still be held, so the hold alone is
            // not tested.
            EXPECT_FALSE(f.manager->isSessionHeld() && !loss.sessionRegistered);
            EXPECT_FALSE(f.manager->isHeld() && !loss.generalRegistered);
            EXPECT_FALSE(f.manager->directHeld().contains(C::oska) && !loss.directIDs.contains(C::oska));
        });
        EXPECT_EQ(f.defaults->writes, writes);
        EXPECT_EQ(f.store->mireoDirectShortcut(), CompanionShortcut::controlOption1);
        // The restore registers the dropped key again under a new identifier (the Session key as 0).
        f.onMain([&] { f.manager->restorePersistedShortcuts(); });
        EXPECT_EQ(f.registered(Target::general()), true);
        EXPECT_EQ(f.registered(Target::character(C::oska)), true);
        f.onMain([&] { EXPECT_TRUE(f.manager->isSessionShortcutRegistered()); });
    }
}

TEST(CompanionShortcutManagerTests, ShutdownReleasesEverythingAndIsHeardOncePerChange) {
    ManagerFixture f;
    std::map<std::string, int> heard;
    // Lives in the test body, not in the job that fills it, so that the observation covers the
    // start, the changes and the shutdown. It is declared after `heard`, which its callback writes
    // to, and so goes away first.
    ObservationRegistrar::Subscription subscription;
    f.onMain([&] {
        subscription = f.manager->registrar().observe("", [&](std::string_view property, ObservationPhase phase) {
            // Counting only the phase after a change makes one change add exactly one.
            if (phase == ObservationPhase::didChange) ++heard[std::string(property)];
        });
    });
    f.start();
    // The three direct sentences are set one character at a time, hence 3. The other properties
    // change once each during the start.
    EXPECT_EQ(heard, (std::map<std::string, int>{{"directStatusMessages", 3}, {"isRegistered", 1}, {"isSessionShortcutRegistered", 1}, {"statusMessage", 1}}));
    heard.clear();
    f.onMain([&] {
        // Both calls find their key already registered and leave the values as they are, so
        // observers hear nothing.
        f.manager->configureGeneral();
        f.manager->registerSessionShortcutIfNeeded();
    });
    EXPECT_TRUE(heard.empty());
    // Re-saving oska's chord changes its sentence once; the second time nothing changes.
    f.onMain([&] {
        // The first call changes the sentence from "opens NYLA" to "is active". The second would
        // write the same text again and is therefore silent.
        f.manager->configureDirect(CompanionShortcut::controlOption1, C::oska, true);
        f.manager->configureDirect(CompanionShortcut::controlOption1, C::oska, true);
    });
    EXPECT_EQ(heard, (std::map<std::string, int>{{"directStatusMessages", 1}}));
    heard.clear();

    // Three keys are left down on purpose, so that the shutdown has holds to clear.
    f.event(1, true);
    f.event(2, true);
    f.event(0, true);
    f.onMain([&] { f.manager->shutdown(); });
    // Shutdown clears the direct sentences in one step, so it is heard once here, against three
    // times at the start.
    EXPECT_EQ(heard, (std::map<std::string, int>{{"directStatusMessages", 1}, {"isRegistered", 1}, {"isSessionShortcutRegistered", 1}, {"statusMessage", 1}}));
    EXPECT_EQ(f.registrar->shutdowns, 1);
    f.onMain([&] {
        const CompanionShortcutManager& m = *f.manager;
        EXPECT_FALSE(m.isStarted());
        EXPECT_FALSE(m.isRecording());
        EXPECT_EQ(m.recordingTarget(), std::nullopt);
        EXPECT_EQ(m.activeID(), std::nullopt);
        EXPECT_EQ(m.activeShortcut(), std::nullopt);
        EXPECT_FALSE(m.isHeld());
        EXPECT_FALSE(m.isSessionHeld());
        EXPECT_FALSE(m.isRegistered());
        EXPECT_FALSE(m.isSessionShortcutRegistered());
        EXPECT_TRUE(m.directActiveIDs().empty());
        EXPECT_TRUE(m.directActiveShortcuts().empty());
        EXPECT_TRUE(m.directHeld().empty());
        EXPECT_FALSE(m.companionAction());
        EXPECT_FALSE(m.sessionAction());
        EXPECT_FALSE(m.directCompanionAction());
        EXPECT_EQ(m.statusMessage(), "The shortcut is not registered.");
        EXPECT_EQ(m.statusMessage(Target::character(C::oska)), "The shortcut is not registered.");
        // The counter holds the last identifier given out, not the next free one: after 1 to 4 it
        // reads 4, and the next key becomes 5. Shutdown does not reset it, so a late event for an
        // old key cannot be taken for one of the new counted keys.
        EXPECT_EQ(m.nextID(), 4u);
    });

    // The next start goes on counting; a press held at shutdown does not block the new keys.
    f.registrar->registered.clear();
    f.start();
    ASSERT_EQ(f.registrar->registered.size(), 5u);
    EXPECT_EQ(f.registrar->registered[0].id, 0u);
    EXPECT_EQ(f.registrar->registered[1], (Registration{5, 8, 0x1800, "Show Companion"}));
    f.actions.clear();
    // The Session key returns under the same identifier 0 and was down at shutdown. Had its hold
    // survived, this press would be ignored as a repeat.
    f.event(5, true);
    f.event(0, true);
    EXPECT_EQ(f.actions, (std::vector<std::string>{"companion", "session"}));
}

TEST(CompanionShortcutManagerTests, TheIdentifierCounterSkipsTheSessionKeysZeroWhenItWraps) {
    ManagerFixture f;
    // The counter is raised before use, so the general key gets the maximum value. The next step
    // wraps to 0, which belongs to the Session key, so oska gets 1, korvel 2 and tarin 3.
    f.onMain([&] { f.manager->setNextIDForTesting(std::numeric_limits<std::uint32_t>::max() - 1); });
    f.start();
    ASSERT_EQ(f.registrar->registered.size(), 5u);
    EXPECT_EQ(f.registrar->registered[1].id, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(f.registrar->registered[2].id, 1u);
    EXPECT_EQ(f.registrar->registered[3].id, 2u);
    // Shows why the skip matters: had oska been given 0, this press could not be told apart from
    // one of the Session key.
    f.event(0, true);
    f.event(1, true);
    EXPECT_EQ(f.actions, (std::vector<std::string>{"session", "open NYLA"}));
}

TEST(CompanionShortcutManagerTests, BeginRecordingPausesEveryKeyAndIgnoresEventsUntilItEnds) {
    ManagerFixture f;
    f.start();
    // The general shortcut is fixed, so asking to record it only sets a sentence. No recording
    // begins and no key is released.
    f.onMain([&] { f.manager->beginRecording(Target::general()); });
    EXPECT_EQ(f.message(Target::general()), "The default Companion shortcut is fixed at Ctrl+Alt+C.");
    f.onMain([&] { EXPECT_FALSE(f.manager->isRecording()); });
    EXPECT_TRUE(f.registrar->unregistered.empty());

    f.onMain([&] { f.manager->beginRecording(Target::character(C::korvel)); });
    // Release order is Session, general, then the characters. The tests of a failing pause rely on
    // it to know which keys are already gone when one refuses.
    EXPECT_EQ(f.registrar->unregistered, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(f.registrar->held.empty());
    f.onMain([&] {
        const CompanionShortcutManager& m = *f.manager;
        EXPECT_FALSE(m.isRegistered());
        EXPECT_FALSE(m.isSessionShortcutRegistered());
        EXPECT_TRUE(m.directActiveIDs().empty());
        EXPECT_EQ(m.recordingMessage(), "Press a key with Alt, Ctrl or Meta. Escape cancels.");
        EXPECT_TRUE(m.isRecording(Target::character(C::korvel)));
        EXPECT_FALSE(m.isRecording(Target::character(C::oska)));
        EXPECT_FALSE(m.isRecording(Target::general()));
    });

    // A second begin, a Session key asked for again and a late loss of an old key change nothing.
    const std::string korvelMessage = f.message(Target::character(C::korvel));
    const std::size_t attempts = f.registrar->registered.size();
    f.onMain([&] {
        f.manager->beginRecording(Target::character(C::tarin));
        f.manager->registerSessionShortcutIfNeeded();
        f.registrar->onLost(3, CompanionHotKeyRegistering::desktopDidNotBind);
    });
    EXPECT_EQ(f.registrar->unregistered.size(), 5u);
    EXPECT_EQ(f.registrar->registered.size(), attempts);
    EXPECT_EQ(f.message(Target::character(C::korvel)), korvelMessage);
    f.onMain([&] { EXPECT_TRUE(f.manager->isRecording(Target::character(C::korvel))); });
    // All five identifiers given out by the start are stale now. Their presses must not open
    // anything while the user is typing a chord.
    for (std::uint32_t id = 0; id < 5; ++id) f.event(id, true);
    EXPECT_TRUE(f.actions.empty());
}

// A key the system will not release while a recording begins: which one, and the sentence of
// the target it concerns. No recording starts, and every key is registered again afterwards.
struct PauseFailure {
    const char* name;
    std::uint32_t id;
    Target target;
    std::string message;
    // The identifiers the service has once the keys are back. Keys that were never released keep
    // theirs, and re-registered ones get new ones, except the Session key, which stays 0.
    std::set<std::uint32_t> held;
};

TEST(CompanionShortcutManagerTests, AKeyThatWillNotPauseEndsTheRecordingAttemptWithEveryKeyRegistered) {
    // Keys are released in order until one refuses. If 0 refuses, nothing has been released yet.
    // If 1 refuses, only the Session key was gone, and it returns as 0, so the set looks the same
    // in both cases. The Session key has no target of its own here, so its failure is reported in
    // the general sentence.
    const std::vector<PauseFailure> cases{
        {"session", 0, Target::general(), "The system could not pause the Sessions shortcut (-3). Restart KORVEL before recording.", {0, 1, 2, 3, 4}},
        {"general", 1, Target::general(), "The system could not pause the existing shortcut (-3). Restart KORVEL before recording.", {0, 1, 2, 3, 4}},
        // oska's key (2) was released and comes back as 6 after the general key's 5; tarin's was
        // never released.
        {"korvel", 3, Target::character(C::korvel), "The system could not pause this shortcut (-3). Restart KORVEL before recording.", {0, 3, 4, 5, 6}},
    };
    for (const PauseFailure& failure : cases) {
        SCOPED_TRACE(failure.name);
        ManagerFixture f;
        f.registrar->unregisterStatusByID[failure.id] = -3;
        f.start();
        f.onMain([&] { f.manager->beginRecording(Target::character(C::korvel)); });
        EXPECT_EQ(f.message(failure.target), failure.message);
        EXPECT_EQ(f.registrar->held, failure.held);
        f.onMain([&] {
            // A failed pause must leave the manager as usable as before: no recording in progress
            // and no shortcut missing.
            EXPECT_FALSE(f.manager->isRecording());
            EXPECT_TRUE(f.manager->isSessionShortcutRegistered());
            EXPECT_TRUE(f.manager->isRegistered());
        });
        for (const C c : {C::oska, C::korvel, C::tarin}) EXPECT_TRUE(f.registered(Target::character(c)));
    }
}

TEST(CompanionShortcutManagerTests, FinishRecordingKeepsRecordingAfterTheReservedChordOrAnotherCompanionsChord) {
    ManagerFixture f;
    f.start();
    f.onMain([&] { f.manager->beginRecording(Target::character(C::korvel)); });
    const std::size_t attempts = f.registrar->registered.size();
    // A clash is judged by key and modifiers, not by label: the lower-case "c" still collides with
    // the general key. These sentences offer another press or Escape because the recording goes
    // on.
    const std::vector<std::pair<CompanionShortcut, std::string>> refused{
        {CompanionShortcut::controlOption1, "That shortcut is already assigned to another Companion. Press another shortcut or Escape."},
        {CompanionShortcut{8, CompanionShortcut::control | CompanionShortcut::option, "c"}, "That shortcut is already assigned to another Companion. Press another shortcut or Escape."},
        {CompanionShortcut{1, CompanionShortcut::control | CompanionShortcut::option, "S"}, "Ctrl+Alt+S is reserved for Show Session Window. Press another shortcut or Escape."},
    };
    for (const auto& attempt : refused) {
        SCOPED_TRACE(attempt.first.displayName());
        f.onMain([&] {
            f.manager->finishRecording(attempt.first);
            EXPECT_EQ(f.manager->recordingMessage(), attempt.second);
            EXPECT_TRUE(f.manager->isRecording(Target::character(C::korvel)));
        });
    }
    // The refused chords are turned away before the registrar is asked, and korvel's stored
    // default stays untouched throughout.
    EXPECT_EQ(f.registrar->registered.size(), attempts);
    EXPECT_EQ(f.store->korvelDirectShortcut(), CompanionShortcut::controlOption0);
}

TEST(CompanionShortcutManagerTests, ARecordedChordIsRegisteredWithEveryOtherKeyAndItsOwnPressIsIgnored) {
    ManagerFixture f;
    f.start();
    f.onMain([&] { f.manager->beginRecording(Target::character(C::korvel)); });
    f.registrar->registered.clear();
    f.onMain([&] { f.manager->finishRecording(ctrlAltK); });
    // The recorded chord is registered first, so it gets 5 and its outcome is known before the
    // other keys return. The Session key comes back as 0, and the general, oska and tarin keys
    // take 6, 7 and 8.
    const std::vector<Registration> expected{{5, 40, 0x1800, "Open KORVEL"}, {0, 1, 0x1800, "Show Session Window"}, {6, 8, 0x1800, "Show Companion"},
                                             {7, 18, 0x1800, "Open NYLA"}, {8, 19, 0x1800, "Open TARIN"}};
    EXPECT_EQ(f.registrar->registered, expected);
    EXPECT_EQ(f.registrar->held, (std::set<std::uint32_t>{0, 5, 6, 7, 8}));
    EXPECT_EQ(f.store->korvelDirectShortcut(), ctrlAltK);
    EXPECT_EQ(f.message(Target::character(C::korvel)), "Ctrl+Alt+K opens KORVEL while KORVEL is running.");
    f.onMain([&] { EXPECT_FALSE(f.manager->isRecording()); });

    // The press that recorded the chord is still down: only a press after its release counts.
    f.event(5, true);
    EXPECT_TRUE(f.actions.empty());
    f.event(5, false);
    f.event(5, true);
    // The general key was not part of the recording and starts without a hold, so its first press
    // counts.
    f.event(6, true);
    EXPECT_EQ(f.actions, (std::vector<std::string>{"open KORVEL", "companion"}));
}

TEST(CompanionShortcutManagerTests, CancellingARecordingRegistersThePreviousChordAndEveryOtherKey) {
    ManagerFixture f;
    f.start();
    f.onMain([&] { f.manager->beginRecording(Target::character(C::korvel)); });
    f.registrar->registered.clear();
    // An empty value means cancel. The previous chord takes the place a recorded one would have
    // had: first in line, with the new identifier 5.
    f.onMain([&] { f.manager->finishRecording(std::nullopt); });
    EXPECT_EQ(f.registrar->registered.front(), (Registration{5, 29, 0x1800, "Open KORVEL"}));
    EXPECT_EQ(f.registrar->held, (std::set<std::uint32_t>{0, 5, 6, 7, 8}));
    EXPECT_EQ(f.store->korvelDirectShortcut(), CompanionShortcut::controlOption0);
    EXPECT_EQ(f.message(Target::character(C::korvel)), "Ctrl+Alt+0 opens KORVEL while KORVEL is running.");
    // Nothing was pressed to cancel, so the key is not held.
    f.event(5, true);
    f.event(0, true);
    EXPECT_EQ(f.actions, (std::vector<std::string>{"open KORVEL", "session"}));
}

TEST(CompanionShortcutManagerTests, ARecordedChordTheSystemRefusesFallsBackToThePreviousOne) {
    const std::string refusal = "That shortcut is already registered by another application. Choose another shortcut.";
    for (const bool previousRefusedToo : {false, true}) {
        SCOPED_TRACE(previousRefusedToo ? "previous refused too" : "previous restored");
        ManagerFixture f;
        f.registrar->registerStatusByKeyCode[40] = CompanionHotKeyRegistering::chordHeldElsewhere;
        f.start();
        f.onMain([&] { f.manager->beginRecording(Target::character(C::korvel)); });
        // Scripted only after the recording has begun. Set earlier, it would have stopped the
        // start from registering korvel's default, and there would be no previous chord to fall
        // back to.
        if (previousRefusedToo) f.registrar->registerStatusByKeyCode[29] = CompanionHotKeyRegistering::chordHeldElsewhere;
        f.onMain([&] { f.manager->finishRecording(ctrlAltK); });
        // The extra sentence is added only when the old chord really came back. When it is refused
        // as well, the message still speaks of the chord the user pressed.
        EXPECT_EQ(f.message(Target::character(C::korvel)), previousRefusedToo ? refusal : refusal + " The previous shortcut has been restored.");
        EXPECT_EQ(f.registered(Target::character(C::korvel)), !previousRefusedToo);
        // A chord the system refuses is not saved, even when the fallback fails too, so the stored
        // choice stays at the default.
        EXPECT_EQ(f.store->korvelDirectShortcut(), CompanionShortcut::controlOption0);
        f.onMain([&] {
            EXPECT_FALSE(f.manager->isRecording());
            EXPECT_TRUE(f.manager->isRegistered());
            EXPECT_TRUE(f.manager->isSessionShortcutRegistered());
        });
        EXPECT_TRUE(f.registered(Target::character(C::oska)));
        EXPECT_TRUE(f.registered(Target::character(C::tarin)));
    }
}

TEST(CompanionShortcutManagerTests, RestoringADefaultDuringARecordingEndsItAndRegistersTheDefault) {
    ManagerFixture f;
    // Stored before the start so that the current chord differs from the default; otherwise
    // restoring the default would have nothing to change.
    f.store->set(ctrlAltK, Target::character(C::korvel));
    f.start();
    f.onMain([&] {
        // Both calls run in one job, so the restore meets a recording that is still open, with
        // every key released.
        f.manager->beginRecording(Target::character(C::korvel));
        f.manager->restoreDefault(Target::character(C::korvel));
        EXPECT_FALSE(f.manager->isRecording());
        EXPECT_EQ(f.manager->directActiveShortcuts().at(C::korvel), CompanionShortcut::controlOption0);
    });
    EXPECT_EQ(f.store->korvelDirectShortcut(), CompanionShortcut::controlOption0);
    EXPECT_EQ(f.message(Target::character(C::korvel)), "Ctrl+Alt+0 opens KORVEL while KORVEL is running.");
    // The K key that the cancelled recording put back is given up again.
    EXPECT_EQ(f.registrar->registered.back().keyCode, 29u);
    // One Session key, one general key and three direct keys. A K key left behind by the cancelled
    // recording would make it six.
    EXPECT_EQ(f.registrar->held.size(), 5u);
}

TEST(CompanionShortcutManagerTests, ResetRegistersEveryDefaultEvenWhenAnotherCharacterStoredIt) {
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "while recording" : "not recording");
        ManagerFixture f;
        const CompanionShortcut ctrlAlt5{23, CompanionShortcut::control | CompanionShortcut::option, "5"};
        // Korvel holds oska's default, oska holds another chord and tarin is off. Restoring the
        // defaults one at a time with the usual conflict check would refuse oska's chord because
        // korvel still has it, so the reset has to get past that clash.
        f.store->set(CompanionShortcut::controlOption1, Target::character(C::korvel));
        f.store->set(ctrlAlt5, Target::character(C::oska));
        f.store->set(std::nullopt, Target::character(C::tarin));
        f.start();
        if (recording) f.onMain([&] { f.manager->beginRecording(Target::character(C::tarin)); });
        // Remembered because the reset must leave the general shortcut's stored value alone.
        // Clearing the write log next limits the later checks to what the reset itself writes.
        const std::optional<std::string> generalValue = f.defaults->dataText(CompanionShortcutStore::valueKey);
        f.defaults->writes.clear();

        f.onMain([&] { f.manager->reset(); });
        EXPECT_EQ(f.message(Target::character(C::oska)), "Ctrl+Alt+1 opens NYLA while KORVEL is running.");
        EXPECT_EQ(f.message(Target::character(C::korvel)), "Ctrl+Alt+0 opens KORVEL while KORVEL is running.");
        EXPECT_EQ(f.message(Target::character(C::tarin)), "Ctrl+Alt+2 opens TARIN while KORVEL is running.");
        EXPECT_EQ(f.message(Target::general()), "Ctrl+Alt+C is active while KORVEL is running.");
        f.onMain([&] {
            EXPECT_FALSE(f.manager->isRecording());
            EXPECT_EQ(f.manager->recordingTarget(), std::nullopt);
            EXPECT_TRUE(f.manager->isSessionShortcutRegistered());
            EXPECT_EQ(f.manager->directActiveShortcuts(),
                      (std::map<C, CompanionShortcut>{{C::oska, CompanionShortcut::controlOption1}, {C::korvel, CompanionShortcut::controlOption0},
                                                      {C::tarin, CompanionShortcut::controlOption2}}));
        });
        // Tarin had no key before the reset, so a full count of five also proves that an off
        // shortcut is switched on again, and that no old key was left registered.
        EXPECT_EQ(f.registrar->held.size(), 5u);
        EXPECT_EQ(f.store->mireoDirectShortcut(), CompanionShortcut::controlOption1);
        EXPECT_EQ(f.store->korvelDirectShortcut(), CompanionShortcut::controlOption0);
        EXPECT_EQ(f.store->tarinDirectShortcut(), CompanionShortcut::controlOption2);
        EXPECT_EQ(f.defaults->dataText(CompanionShortcutStore::valueKey), generalValue);
        // Comparing the value alone would miss a rewrite with identical content. Searching the log
        // shows that neither of the general shortcut's entries was written at all.
        for (const std::string& write : f.defaults->writes) EXPECT_EQ(write.find("companion.shortcut.value"), std::string::npos) << write;
        for (const std::string& write : f.defaults->writes) EXPECT_EQ(write.find("companion.shortcut.configured"), std::string::npos) << write;
    }
}

// Builds one saved entry for the restore tests. An empty `directShortcut` stands for a shortcut
// that was saved as off.
KORVELCompanionSettingsSnapshot::CharacterConfiguration saved(C character, std::optional<CompanionShortcut> directShortcut) {
    KORVELCompanionSettingsSnapshot::CharacterConfiguration configuration;
    configuration.character = character;
    configuration.directShortcut = std::move(directShortcut);
    return configuration;
}

// One restore of saved direct shortcuts over a manager started with the defaults (oska 2,
// korvel 3, tarin 4): what is scripted first, the saved entries, the warnings and what holds.
struct SavedRestore {
    const char* name;
    // Runs after the start, unlike the function of the same name in Refusal. The five default keys
    // are therefore in place, and the scripted failures affect only the restore.
    std::function<void(ManagerFixture&)> before;
    std::vector<KORVELCompanionSettingsSnapshot::CharacterConfiguration> configurations;
    std::vector<std::string> warnings;
    // Runs in the same job as the restore, so it has to ask the manager directly and not go
    // through the fixture's posting helpers.
    std::function<void(ManagerFixture&)> check;
};

TEST(CompanionShortcutManagerTests, RestoringSavedDirectShortcutsReleasesStoresAndRegistersInTurn) {
    // The key and modifiers of korvel's default with a different label, so the registered key can
    // stay as it is.
    const CompanionShortcut relabelled{29, CompanionShortcut::control | CompanionShortcut::option, "Zero"};
    const std::vector<SavedRestore> cases{
        {"same chord, new label", nullptr, {saved(C::korvel, relabelled)}, {},
         [&](ManagerFixture& f) {
             // No key is registered or released and the identifier stays 3, but both the store and
             // the active shortcut must take over the new label.
             EXPECT_EQ(f.registrar->registered.size(), 5u);
             EXPECT_TRUE(f.registrar->unregistered.empty());
             EXPECT_EQ(f.store->korvelDirectShortcut(), relabelled);
             EXPECT_EQ(f.manager->directActiveIDs().at(C::korvel), 3u);
             EXPECT_EQ(f.manager->directActiveShortcuts().at(C::korvel), relabelled);
         }},
        {"release fails", [](ManagerFixture& f) { f.registrar->unregisterStatusByID[3] = -5; }, {saved(C::korvel, ctrlAltK)},
         {"KORVEL: The system could not release the previous shortcut (-5). Restart KORVEL to activate the saved choice."},
         [](ManagerFixture& f) {
             // The old key could not be released, so the new chord is not even tried: the log
             // stays at the five keys of the start. The choice is saved all the same, and the
             // warning says that a restart will activate it.
             EXPECT_FALSE(f.manager->isRegistered(Target::character(C::korvel)));
             EXPECT_EQ(f.registrar->registered.size(), 5u);
             EXPECT_EQ(f.store->korvelDirectShortcut(), ctrlAltK);
         }},
        {"while recording", [](ManagerFixture& f) { f.manager->beginRecording(Target::character(C::oska)); }, {saved(C::tarin, ctrlAltK)}, {},
         [](ManagerFixture& f) {
             // Registering now would bring back a key in the middle of a recording. The choice is
             // stored at once and the registration waits for the recording to end.
             EXPECT_EQ(f.manager->statusMessage(Target::character(C::tarin)), "The saved shortcut will register when shortcut recording ends.");
             EXPECT_EQ(f.registrar->registered.size(), 5u);
             EXPECT_EQ(f.store->tarinDirectShortcut(), ctrlAltK);
             // The recording's end registers the saved choice.
             f.manager->finishRecording(std::nullopt);
             EXPECT_EQ(f.manager->directActiveShortcuts().at(C::tarin), ctrlAltK);
         }},
        {"held elsewhere", [](ManagerFixture& f) { f.registrar->registerStatusByKeyCode[40] = CompanionHotKeyRegistering::chordHeldElsewhere; },
         {saved(C::tarin, ctrlAltK)},
         {"TARIN: That shortcut is already registered by another application. Choose another shortcut. The shortcut preference was restored."},
         [](ManagerFixture& f) {
             // Unlike `configureDirect`, which leaves the stored choice alone when the system
             // refuses a chord, the restore keeps the saved chord in the store and reports the
             // failure as a warning.
             EXPECT_FALSE(f.manager->isRegistered(Target::character(C::tarin)));
             EXPECT_EQ(f.store->tarinDirectShortcut(), ctrlAltK);
         }},
        {"off", nullptr, {saved(C::tarin, std::nullopt)}, {},
         [](ManagerFixture& f) {
             EXPECT_EQ(f.manager->statusMessage(Target::character(C::tarin)), "Direct shortcut is off. Use the Companion catalog to open TARIN.");
             EXPECT_EQ(f.registrar->unregistered, std::vector<std::uint32_t>{4});
             EXPECT_EQ(f.store->tarinDirectShortcut(), std::nullopt);
             // The configured entry is present although the shortcut reads as empty, so being off
             // is recorded as a choice and not left unset.
             EXPECT_TRUE(f.defaults->boolean(CompanionShortcutStore::keys(Target::character(C::tarin)).configured).has_value());
         }},
        {"swapped", nullptr, {saved(C::oska, CompanionShortcut::controlOption0), saved(C::korvel, CompanionShortcut::controlOption1)}, {},
         [](ManagerFixture& f) {
             // Each character asks for the chord the other one has at that moment. Handled one
             // after the other with a conflict check against live keys, oska would be refused
             // because of korvel's old key, so the old keys must not count by the time the new
             // ones are registered.
             EXPECT_EQ(f.manager->directActiveShortcuts().at(C::oska), CompanionShortcut::controlOption0);
             EXPECT_EQ(f.manager->directActiveShortcuts().at(C::korvel), CompanionShortcut::controlOption1);
             EXPECT_EQ(f.store->mireoDirectShortcut(), CompanionShortcut::controlOption0);
             EXPECT_EQ(f.store->korvelDirectShortcut(), CompanionShortcut::controlOption1);
             EXPECT_EQ(f.registrar->held.size(), 5u);
         }},
        // Same chord as tarin's key but a label no shortcut may carry: stored as off and released.
        {"invalid", nullptr, {saved(C::tarin, CompanionShortcut{19, CompanionShortcut::control | CompanionShortcut::option, ""})},
         {"TARIN: Choose a key with Alt, Ctrl or Meta. Shift may also be included. The shortcut preference was restored."},
         [](ManagerFixture& f) {
             EXPECT_EQ(f.store->tarinDirectShortcut(), std::nullopt);
             EXPECT_FALSE(f.manager->isRegistered(Target::character(C::tarin)));
             EXPECT_EQ(f.registrar->unregistered, std::vector<std::uint32_t>{4});
         }},
    };
    for (const SavedRestore& restore : cases) {
        SCOPED_TRACE(restore.name);
        ManagerFixture f;
        f.start();
        f.onMain([&] {
            if (restore.before) restore.before(f);
            // Starting a recording in `before` releases keys as well. Clearing the log here means
            // that `check` sees only the releases made by the restore.
            f.registrar->unregistered.clear();
            // Warnings are compared as a whole list, so a case that expects none also fails on an
            // unexpected one. Each warning starts with the character's display name.
            EXPECT_EQ(f.manager->restoreDirectShortcuts(restore.configurations), restore.warnings);
            restore.check(f);
        });
    }
}

}  // namespace
}  // namespace korvel
