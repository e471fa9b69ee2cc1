/*
 * Tests global shortcuts from the shortcut manager through PortalHotKeyRegistrar to a fake desktop
 * portal on a private session bus. The fixture tests start the portal first, then the manager or a
 * bare registrar, and wait with spinUntil because requests, answers and signals cross the bus
 * asynchronously. They compare what the portal recorded, meaning sessions opened and closed and
 * shortcuts asked for, with what the manager reports and which actions ran. A changed set of keys
 * shows up as a new session with its own binding, so session handles have to be fetched again
 * after a change.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/FakePortal.h"
#include "Support/PrivateServers.h"
#include "Views/Companion/PortalHotKeyRegistrar.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::FakePortal;
using test::spinUntil;
using C = KORVELCompanionCharacter;
using Shortcut = FakePortal::Shortcut;

// Stands for CTRL+ALT, as the trigger table at the end of the file shows: 0x1800 is 0x1000 |
// 0x0800.
constexpr std::uint32_t controlOption = 0x1800;
// Short waits, so that the cases in which the portal stays silent or a release never comes end
// quickly.
constexpr PortalHotKeyRegistrar::Timing quickTiming{300ms, 500ms};

// Listed in the order the manager registers them at start, which the first test compares exactly.
// Later expectations pick entries by index, for example fiveShortcuts[3] for KORVEL, so reordering
// this list changes what they mean. The id and the preferred trigger are the same text.
const std::vector<Shortcut> fiveShortcuts{
    {"CTRL+ALT+s", "Show Session Window", "CTRL+ALT+s"}, {"CTRL+ALT+c", "Show Companion", "CTRL+ALT+c"},
    {"CTRL+ALT+1", "Open NYLA", "CTRL+ALT+1"},           {"CTRL+ALT+0", "Open KORVEL", "CTRL+ALT+0"},
    {"CTRL+ALT+2", "Open TARIN", "CTRL+ALT+2"},
};

// The shortcut manager over the real registrar, on a session bus of the test's own where a fake
// portal answers as scripted.
class PortalHotKeys : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the manager and registrar go before the portal,
    // and the bus and its folder outlast everything connected to them.
    test::TemporaryFolder folder;
    std::unique_ptr<test::PrivateSessionBus> bus;
    std::unique_ptr<FakePortal> portal;
    std::unique_ptr<QtMainExecutor> main;
    std::shared_ptr<PortalHotKeyRegistrar> registrar;
    std::unique_ptr<CompanionShortcutManager> manager;
    int companionRuns = 0;
    int sessionRuns = 0;
    std::vector<C> opened;

    void SetUp() override {
        // Without the daemon there is no bus to test on, so the test is skipped rather than
        // failed.
        if (::access(test::PrivateSessionBus::executable, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        bus = std::make_unique<test::PrivateSessionBus>(folder.path());
        ASSERT_FALSE(bus->address().empty()) << "the session bus did not start";
        main = std::make_unique<QtMainExecutor>();
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no manager yet. Otherwise the
        // shutdown happens while the portal and the bus are still there to take the session's
        // closing.
        if (manager) manager->shutdown();
    }

    void startPortal(FakePortal::Script script = {}) {
        portal = std::make_unique<FakePortal>(bus->address(), std::move(script));
        ASSERT_TRUE(portal->isRunning());
    }
    // Call it after startPortal, as the tests here do. The actions only count their runs or note
    // the character, so a test can tell which shortcut got through.
    void startManager() {
        registrar = std::make_shared<PortalHotKeyRegistrar>(bus->address(), quickTiming);
        auto store = std::make_shared<CompanionShortcutStore>(std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"));
        manager = std::make_unique<CompanionShortcutManager>(*main, store, registrar);
        manager->start([this] { ++companionRuns; }, [this] { ++sessionRuns; }, [this](C character) { opened.push_back(character); });
    }
    QString boundSession() {
        // Both conditions are needed: the portal lists a session as open once it is created, which
        // is before the shortcuts are bound in it. If the wait times out, an empty string is
        // returned instead of reading the back of an empty list.
        EXPECT_TRUE(spinUntil([&] { return portal->bindings().size() == 1 && portal->openSessions().size() == 1; }));
        return portal->openSessions().empty() ? QString() : portal->openSessions().back();
    }
    // A press and release of Ctrl+Alt+S as a marker: signals arrive in order, so once its action
    // has run every earlier signal has been handled.
    void mark(const QString& session) {
        // Pass the live session, since activations of a closed one are ignored and the wait would
        // time out. The release is sent too, so the key is not still held when the next mark
        // presses it.
        const int marks = sessionRuns;
        portal->activate(session, "CTRL+ALT+s");
        portal->deactivate(session, "CTRL+ALT+s");
        ASSERT_TRUE(spinUntil([&] { return sessionRuns == marks + 1; }));
    }
};

TEST_F(PortalHotKeys, StartBindsEveryShortcutInOneSessionAndActivationsRunTheActions) {
    startPortal();
    startManager();
    const QString session = boundSession();
    EXPECT_EQ(portal->registeredApplications(), std::vector<QString>{"app.korvel.Tessary"});
    EXPECT_EQ(portal->createSessionCalls(), 1);
    ASSERT_EQ(portal->bindings().size(), 1U);
    EXPECT_EQ(portal->bindings()[0], fiveShortcuts);
    EXPECT_TRUE(manager->isRegistered());
    EXPECT_EQ(manager->directActiveIDs().size(), 3U);

    portal->activate(session, "CTRL+ALT+c");
    portal->deactivate(session, "CTRL+ALT+c");
    // No release follows this press: the action runs on activation and does not wait for the key
    // to come up.
    portal->activate(session, "CTRL+ALT+0");
    mark(session);
    EXPECT_EQ(companionRuns, 1);
    EXPECT_EQ(opened, std::vector<C>{C::korvel});

    // Relabelling a key binds anew in a new session: the old one is closed and its activations
    // count for nothing.
    ASSERT_TRUE(manager->configureDirect(CompanionShortcut{29, CompanionShortcut::control | CompanionShortcut::option, "Zero"}, C::korvel, true));
    // Two bindings and a single open session mean that the new session is bound and the old one is
    // already closed.
    ASSERT_TRUE(spinUntil([&] { return portal->bindings().size() == 2 && portal->openSessions().size() == 1; }));
    EXPECT_EQ(portal->closedSessions(), std::vector<QString>{session});
    // Bound in the order of registration: KORVEL's new one comes last.
    EXPECT_EQ(portal->bindings()[1], (std::vector<Shortcut>{fiveShortcuts[0], fiveShortcuts[1], fiveShortcuts[2], fiveShortcuts[4], fiveShortcuts[3]}));
    const QString renewed = portal->openSessions().back();
    // The fake sends this although the session is closed. Once the mark on the renewed session has
    // run, the signal is known to have arrived, so a count still at 1 shows it was ignored and not
    // merely late.
    portal->activate(session, "CTRL+ALT+c");
    portal->deactivate(session, "CTRL+ALT+c");
    mark(renewed);
    EXPECT_EQ(companionRuns, 1);
    portal->activate(renewed, "CTRL+ALT+c");
    portal->deactivate(renewed, "CTRL+ALT+c");
    mark(renewed);
    EXPECT_EQ(companionRuns, 2);
}

// Recording a direct shortcut releases every key: the session closes and nothing is bound while
// the chord is pressed; cancelling binds all five again in a new session.
TEST_F(PortalHotKeys, RecordingClosesTheSessionAndCancellingBindsEveryShortcutAgain) {
    startPortal();
    startManager();
    const QString session = boundSession();
    const auto korvel = CompanionShortcutTarget::character(C::korvel);
    manager->beginRecording(korvel);
    ASSERT_TRUE(manager->isRecording(korvel));
    // Closing the session is a call over the bus, so the portal sees it some time after
    // beginRecording has returned.
    ASSERT_TRUE(spinUntil([&] { return portal->openSessions().empty(); }));
    EXPECT_EQ(portal->closedSessions(), std::vector<QString>{session});
    EXPECT_EQ(portal->bindings().size(), 1U);

    // No shortcut is given, which cancels the recording and restores the earlier keys.
    manager->finishRecording(std::nullopt);
    EXPECT_FALSE(manager->isRecording(korvel));
    ASSERT_TRUE(spinUntil([&] { return portal->bindings().size() == 2 && portal->openSessions().size() == 1; }));
    // All five, in the order the keys came back.
    const auto byID = [](const Shortcut& a, const Shortcut& b) { return a.id < b.id; };
    std::vector<Shortcut> bound = portal->bindings()[1];
    std::vector<Shortcut> expected = fiveShortcuts;
    // Both lists are sorted by id, so the comparison covers which shortcuts were bound and with
    // what labels, but not their order.
    std::sort(bound.begin(), bound.end(), byID);
    std::sort(expected.begin(), expected.end(), byID);
    EXPECT_EQ(bound, expected);
    const QString renewed = portal->openSessions().back();
    portal->activate(renewed, "CTRL+ALT+c");
    portal->deactivate(renewed, "CTRL+ALT+c");
    mark(renewed);
    EXPECT_EQ(companionRuns, 1);
}

TEST_F(PortalHotKeys, AnActivationWithoutDeactivationCountsAsReleasedAfterTheInterval) {
    startPortal();
    startManager();
    const QString session = boundSession();
    portal->activate(session, "CTRL+ALT+c");
    ASSERT_TRUE(spinUntil([&] { return companionRuns == 1; }));
    // The condition is never true, so this just keeps events running for one and a half release
    // intervals. By then the first press counts as released, and the second one runs the action
    // again.
    spinUntil([] { return false; }, quickTiming.releaseAfter * 3 / 2);
    portal->activate(session, "CTRL+ALT+c");
    ASSERT_TRUE(spinUntil([&] { return companionRuns == 2; }));
}

// Each case goes wrong at a different step: the answer to CreateSession, its reply type, the
// response to BindShortcuts, or the list inside that response. Whatever the step, the manager must
// report the shortcuts affected and keep the others.
TEST_F(PortalHotKeys, WhatTheDesktopDoesNotBindIsReportedLost) {
    const std::string lostGeneral = "The system could not register that shortcut (-9882). Use View → Show Companion or resolve the key conflict.";
    struct Case {
        const char* name;
        FakePortal::Script script;
        bool generalLost;
        std::vector<C> directsLost;
    };
    FakePortal::Script leavingOutNYLA;
    leavingOutNYLA.leftOut = {"CTRL+ALT+1"};
    FakePortal::Script refusing;
    // The fake still lists every shortcut as bound in this response, so the registrar has to go by
    // the response code and not by the list.
    refusing.bindResponse = 1;
    FakePortal::Script silent;
    silent.answerCreateSession = false;
    FakePortal::Script garbled;
    garbled.wrongReplySignature = true;
    const std::vector<Case> cases{
        {"one shortcut left out", leavingOutNYLA, false, {C::oska}},
        {"the binding refused", refusing, true, {C::oska, C::korvel, C::tarin}},
        {"no session answer", silent, true, {C::oska, C::korvel, C::tarin}},
        {"a reply of the wrong signature", garbled, true, {C::oska, C::korvel, C::tarin}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        companionRuns = 0;
        startPortal(c.script);
        startManager();
        // With one direct shortcut lost, 3 - 1 = 2 stay active and the general one stays
        // registered. With all three lost, 0 are active and the general one is gone too. The long
        // limit leaves room for the case that ends only when the registrar gives up waiting.
        ASSERT_TRUE(spinUntil([&] { return manager->directActiveIDs().size() == 3 - c.directsLost.size() && manager->isRegistered() != c.generalLost; }, 10s));
        if (c.generalLost) {
            EXPECT_EQ(manager->statusMessage(), lostGeneral);
        }
        for (const C character : c.directsLost) {
            EXPECT_EQ(manager->statusMessage(CompanionShortcutTarget::character(character)), "The system could not register that shortcut (-9882). Choose another shortcut.");
        }
        // Everything is taken down before the next case. The old portal must have left the bus by
        // then, because startPortal builds the new one before it replaces the pointer, and a name
        // still owned would keep the new portal from running.
        manager->shutdown();
        manager.reset();
        registrar.reset();
        portal.reset();
    }
}

TEST_F(PortalHotKeys, ThePortalLeavingTheBusLosesEveryShortcut) {
    startPortal();
    startManager();
    boundSession();
    // Only the name is given up and the fake's connection stays open, so the loss has to be
    // noticed from the name's owner going away. It is reported as -9881, unlike the -9882 of a
    // shortcut that was not bound.
    portal->leaveBus();
    ASSERT_TRUE(spinUntil([&] { return !manager->isRegistered(); }));
    EXPECT_EQ(manager->statusMessage(), "The system could not register that shortcut (-9881). Use View → Show Companion or resolve the key conflict.");
    EXPECT_FALSE(manager->isSessionShortcutRegistered());
    EXPECT_TRUE(manager->directActiveIDs().empty());
}

TEST_F(PortalHotKeys, ReleasingEveryKeyClosesTheSessionAndRegisteringAgainBindsOnce) {
    startPortal();
    // Uses the registrar without a manager, to control exactly which keys are registered and
    // released in one turn.
    PortalHotKeyRegistrar direct(bus->address(), quickTiming);
    ASSERT_EQ(direct.install([](std::uint32_t, bool) {}, [](std::uint32_t, std::int32_t) {}), 0);
    // Registrations of one turn are bound together.
    ASSERT_EQ(direct.registerHotKey(1, 8, controlOption, "Show Companion"), 0);
    ASSERT_EQ(direct.registerHotKey(2, 18, controlOption, "Open NYLA"), 0);
    ASSERT_TRUE(spinUntil([&] { return portal->bindings().size() == 1 && portal->openSessions().size() == 1; }));
    const QString first = portal->openSessions().back();

    // Both keys are released before events run again, so the session closes without a binding for
    // the one key left in between.
    direct.unregisterHotKey(1);
    direct.unregisterHotKey(2);
    ASSERT_TRUE(spinUntil([&] { return portal->closedSessions() == std::vector<QString>{first}; }));
    EXPECT_EQ(direct.registerHotKey(3, 8, controlOption, "Show Companion"), 0);
    EXPECT_EQ(direct.registerHotKey(4, 18, controlOption, "Open NYLA"), 0);
    ASSERT_TRUE(spinUntil([&] { return portal->bindings().size() == 2 && portal->openSessions().size() == 1; }));
    // Four registrations and two releases make two sessions, one for each batch of keys.
    EXPECT_EQ(portal->createSessionCalls(), 2);
    EXPECT_EQ(portal->bindings()[1], (std::vector<Shortcut>{{"CTRL+ALT+c", "Show Companion", "CTRL+ALT+c"}, {"CTRL+ALT+1", "Open NYLA", "CTRL+ALT+1"}}));

    // A key without a keysym name has no trigger.
    EXPECT_EQ(direct.registerHotKey(5, 200, controlOption, "none"), CompanionHotKeyRegistering::noRegistration);
    direct.shutdown();
    ASSERT_TRUE(spinUntil([&] { return portal->openSessions().empty(); }));
    EXPECT_EQ(direct.registerHotKey(6, 8, controlOption, "after shutdown"), CompanionHotKeyRegistering::serviceConnectionFailed);
}

TEST(PortalHotKeyRegistrar, TriggersAndAMissingBus) {
    struct Case {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        std::optional<std::string> trigger;
    };
    // Modifiers come out in the fixed order CTRL, ALT, SHIFT, LOGO, followed by the key's keysym
    // name. Thus key 33 with 0x0100 gives "LOGO+bracketleft", with the name and not the character.
    // A key without a name gives no trigger, whatever its modifiers.
    const Case cases[] = {
        {8, 0x1800, "CTRL+ALT+c"},
        {0, 0x1000 | 0x0800 | 0x0200 | 0x0100, "CTRL+ALT+SHIFT+LOGO+a"},
        {33, 0x0100, "LOGO+bracketleft"},
        {200, 0x1800, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(PortalHotKeyRegistrar::trigger(c.keyCode, c.modifiers), c.trigger) << c.keyCode;

    test::TemporaryFolder folder;
    // No socket exists at this path. Constructing the registrar is still fine, and the failure
    // comes back from install and from each later registration.
    PortalHotKeyRegistrar nowhere("unix:path=" + (folder / "no-bus").string());
    EXPECT_EQ(nowhere.install([](std::uint32_t, bool) {}, [](std::uint32_t, std::int32_t) {}), CompanionHotKeyRegistering::serviceConnectionFailed);
    EXPECT_EQ(nowhere.registerHotKey(1, 8, controlOption, "Show Companion"), CompanionHotKeyRegistering::serviceConnectionFailed);
}

}  // namespace
}  // namespace korvel
