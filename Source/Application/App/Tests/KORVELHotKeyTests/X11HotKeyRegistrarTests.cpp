#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/PrivateServers.h"
#include "Views/Companion/X11HotKeyRegistrar.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

using test::spinUntil;
using C = KORVELCompanionCharacter;

constexpr const char* xdotool = "/usr/bin/xdotool";
constexpr std::uint32_t controlOption = 0x1800;
constexpr std::uint16_t xControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

// A second X client of the display, holding grabs of its own as another program would.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    ~OtherClient() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    // True when the grab was granted.
    bool grab(std::uint32_t keysym, std::uint16_t modifiers) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const xcb_keycode_t code = codes[0];
        std::free(codes);
        xcb_generic_error_t* error = xcb_request_check(connection_, xcb_grab_key_checked(connection_, 0, root_, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }
    void ungrab(std::uint32_t keysym, std::uint16_t modifiers) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        xcb_ungrab_key(connection_, codes[0], root_, modifiers);
        std::free(codes);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // a round trip
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_key_symbols_t* symbols_ = nullptr;
};

// The shortcut manager over the real registrar on a display of the test's own; xdotool types.
class X11HotKeys : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    std::unique_ptr<test::VirtualDisplay> display;
    std::unique_ptr<QtMainExecutor> main;
    std::shared_ptr<X11HotKeyRegistrar> registrar;
    std::unique_ptr<CompanionShortcutManager> manager;
    int companionRuns = 0;
    int sessionRuns = 0;
    std::vector<C> opened;

    void SetUp() override {
        if (::access(test::VirtualDisplay::executable, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        if (::access(xdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
        display = std::make_unique<test::VirtualDisplay>();
        ASSERT_FALSE(display->address().empty()) << "Xvfb did not start";
        main = std::make_unique<QtMainExecutor>();
        registrar = std::make_shared<X11HotKeyRegistrar>(display->address());
        auto store = std::make_shared<CompanionShortcutStore>(std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"));
        manager = std::make_unique<CompanionShortcutManager>(*main, store, registrar);
    }
    void TearDown() override {
        if (manager) manager->shutdown();
    }

    void start() {
        manager->start([this] { ++companionRuns; }, [this] { ++sessionRuns; }, [this](C character) { opened.push_back(character); });
    }
    // Types the keys, then Ctrl+Alt+S as a marker: X delivers in order, so once the Session
    // action has run for it, every earlier key has been handled.
    void typeThenMark(const std::vector<std::string>& keys) {
        const int marks = sessionRuns;
        std::vector<std::string> arguments = keys;
        arguments.insert(arguments.end(), {"key", "ctrl+alt+s"});
        ASSERT_TRUE(test::runWithDisplay(xdotool, arguments, display->address()));
        ASSERT_TRUE(spinUntil([&] { return sessionRuns == marks + 1; }));
    }
};

TEST_F(X11HotKeys, EachChordRunsItsActionOnceAlsoWithNumLockOn) {
    start();
    ASSERT_TRUE(manager->isRegistered());
    ASSERT_TRUE(manager->isSessionShortcutRegistered());
    ASSERT_EQ(manager->directActiveIDs().size(), 3U);

    typeThenMark({"key", "ctrl+alt+c", "key", "ctrl+alt+1"});
    EXPECT_EQ(companionRuns, 1);
    EXPECT_EQ(sessionRuns, 1);
    EXPECT_EQ(opened, std::vector<C>{C::oska});

    // Num Lock on: the locked modifier is part of the event's state, and the key still counts.
    typeThenMark({"key", "Num_Lock", "key", "ctrl+alt+c", "key", "ctrl+alt+1", "key", "ctrl+alt+2"});
    EXPECT_EQ(companionRuns, 2);
    EXPECT_EQ(sessionRuns, 2);
    EXPECT_EQ(opened, (std::vector<C>{C::oska, C::oska, C::tarin}));

    // A key without a grab reaches no action.
    typeThenMark({"key", "Num_Lock", "key", "ctrl+alt+x", "key", "ctrl+c"});
    EXPECT_EQ(companionRuns, 2);
}

TEST_F(X11HotKeys, AHeldKeyRunsTheActionOnce) {
    start();
    typeThenMark({"keydown", "ctrl+alt+c", "sleep", "1", "keyup", "ctrl+alt+c"});
    EXPECT_EQ(companionRuns, 1);
    typeThenMark({"key", "ctrl+alt+c"});
    EXPECT_EQ(companionRuns, 2);
}

TEST_F(X11HotKeys, AChordAnotherClientHoldsIsRefusedAndPartialGrabsAreRolledBack) {
    OtherClient other(display->address());
    // The other client holds only the Caps Lock variant: our plain grab succeeds before the
    // refusal, and must be undone.
    ASSERT_TRUE(other.grab('c', xControlAlt | XCB_MOD_MASK_LOCK));
    start();
    EXPECT_FALSE(manager->isRegistered());
    EXPECT_EQ(manager->statusMessage(), "That shortcut is already registered by another application. Use View → Show Companion or resolve the key conflict.");
    other.ungrab('c', xControlAlt | XCB_MOD_MASK_LOCK);
    EXPECT_TRUE(other.grab('c', xControlAlt));
    other.ungrab('c', xControlAlt);

    // Registered now, the chord is ours; shut down, it is free again.
    EXPECT_TRUE(manager->configureGeneral());
    EXPECT_FALSE(other.grab('c', xControlAlt));
    typeThenMark({"key", "ctrl+alt+c"});
    EXPECT_EQ(companionRuns, 1);
    manager->shutdown();
    EXPECT_TRUE(other.grab('c', xControlAlt));
    EXPECT_TRUE(other.grab('s', xControlAlt | XCB_MOD_MASK_LOCK));
}

// Recording a direct shortcut releases every grab, so the chord pressed reaches the recorder;
// cancelling takes them back and the actions run again.
TEST_F(X11HotKeys, RecordingReleasesEveryGrabAndCancellingTakesThemBack) {
    start();
    OtherClient other(display->address());
    const auto korvel = CompanionShortcutTarget::character(C::korvel);
    manager->beginRecording(korvel);
    ASSERT_TRUE(manager->isRecording(korvel));
    EXPECT_TRUE(other.grab('c', xControlAlt));
    other.ungrab('c', xControlAlt);

    manager->finishRecording(std::nullopt);
    EXPECT_FALSE(manager->isRecording(korvel));
    EXPECT_FALSE(other.grab('c', xControlAlt));
    typeThenMark({"key", "ctrl+alt+c", "key", "ctrl+alt+0"});
    EXPECT_EQ(companionRuns, 1);
    EXPECT_EQ(opened, std::vector<C>{C::korvel});
}

TEST_F(X11HotKeys, ARelabelledChordKeepsItsSharedGrab) {
    start();
    const std::uint32_t before = manager->directActiveIDs().at(C::korvel);
    ASSERT_TRUE(manager->configureDirect(CompanionShortcut{29, CompanionShortcut::control | CompanionShortcut::option, "Zero"}, C::korvel, true));
    EXPECT_NE(manager->directActiveIDs().at(C::korvel), before);
    typeThenMark({"key", "ctrl+alt+0"});
    EXPECT_EQ(opened, std::vector<C>{C::korvel});
    // Turned off, the last registration of the chord releases its grab.
    ASSERT_TRUE(manager->configureDirect(std::nullopt, C::korvel, true));
    OtherClient other(display->address());
    EXPECT_TRUE(other.grab('0', xControlAlt));
}

TEST_F(X11HotKeys, KeysTheDisplayCannotGrabAndALostDisplay) {
    X11HotKeyRegistrar direct(display->address());
    ASSERT_EQ(direct.install([](std::uint32_t, bool) {}, [](std::uint32_t, std::int32_t) {}), 0);
    EXPECT_EQ(direct.registerHotKey(7, 105, controlOption, "F13"), CompanionHotKeyRegistering::noRegistration);  // F13: no key in the keymap
    EXPECT_EQ(direct.registerHotKey(8, 200, controlOption, "none"), CompanionHotKeyRegistering::noRegistration);  // no keysym
    direct.shutdown();
    EXPECT_EQ(direct.registerHotKey(9, 8, controlOption, "after shutdown"), CompanionHotKeyRegistering::serviceConnectionFailed);

    X11HotKeyRegistrar nowhere("");
    EXPECT_EQ(nowhere.install([](std::uint32_t, bool) {}, [](std::uint32_t, std::int32_t) {}), CompanionHotKeyRegistering::serviceConnectionFailed);

    start();
    ASSERT_TRUE(manager->isRegistered());
    display->kill();
    ASSERT_TRUE(spinUntil([&] { return !manager->isRegistered(); }));
    EXPECT_EQ(manager->statusMessage(), "The system could not register that shortcut (-9881). Use View → Show Companion or resolve the key conflict.");
    EXPECT_FALSE(manager->isSessionShortcutRegistered());
    EXPECT_TRUE(manager->directActiveIDs().empty());
    EXPECT_EQ(manager->statusMessage(CompanionShortcutTarget::character(C::oska)), "The system could not register that shortcut (-9881). Choose another shortcut.");
}

}  // namespace
}  // namespace korvel
