/*
 * Checks how the hot key service is picked from environment variables, the files present and an
 * answer from the bus. The first test runs choose() over a table with a scripted environment and
 * probe, so it needs neither a bus nor a display. The second probes a private dbus-daemon before
 * and after a fake portal joins it. The last hands the registrar made from an empty choice to the
 * shortcut manager and checks what the manager then reports.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/FakePortal.h"
#include "Support/PrivateServers.h"
#include "Views/Companion/HotKeyRegistrarChooser.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

using Kind = HotKeyRegistrarChooser::Kind;

HotKeyRegistrarChooser::Environment environmentOf(std::map<std::string, std::string> variables, std::set<std::string> files = {}) {
    HotKeyRegistrarChooser::Environment environment;
    // Both lambdas capture copies, so the environment stays usable after the arguments are gone.
    // An unset variable gives nullopt, which is not the same as an empty string.
    environment.variable = [variables](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
    environment.exists = [files](const std::filesystem::path& path) { return files.contains(path.string()); };
    return environment;
}

TEST(HotKeyRegistrarChooser, PrefersThePortalThenX11GrabsOnAnX11Session) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::set<std::string> files;
        bool portalAnswers;
        Kind kind;
        std::vector<std::string> probed;  // the bus addresses asked
    };
    const Case cases[] = {
        {"portal and display", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/a"}, {"DISPLAY", ":0"}}, {}, true, Kind::portal, {"unix:path=/run/a"}},
        {"portal under Wayland", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/a"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}, true, Kind::portal, {"unix:path=/run/a"}},
        {"the bus socket of the runtime folder", {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"DISPLAY", ":0"}}, {"/run/user/7/bus"}, true, Kind::portal, {"unix:path=/run/user/7/bus"}},
        {"display alone", {{"DISPLAY", ":0"}}, {}, true, Kind::x11, {}},
        {"no portal on the bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/a"}, {"DISPLAY", ":1"}}, {}, false, Kind::x11, {"unix:path=/run/a"}},
        {"a runtime folder without a bus", {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"DISPLAY", ":0"}}, {}, true, Kind::x11, {}},
        {"XWayland", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}, false, Kind::unavailable, {}},
        {"a Wayland session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, {}, false, Kind::unavailable, {}},
        {"nothing", {}, {}, true, Kind::unavailable, {}},
    };
    // An empty probed list means the probe must not run at all. In "a runtime folder without a
    // bus" the probe would say yes, but /run/user/7/bus is not among the files, so no address is
    // asked and DISPLAY decides. With that file present the address asked is
    // unix:path=/run/user/7/bus.
    for (const Case& c : cases) {
        std::vector<std::string> probed;
        const HotKeyRegistrarChooser chooser(environmentOf(c.variables, c.files), [&](const std::string& address) {
            probed.push_back(address);
            return c.portalAnswers;
        });
        const auto choice = chooser.choose();
        EXPECT_EQ(choice.kind, c.kind) << c.name;
        EXPECT_EQ(probed, c.probed) << c.name;
        // The display is compared for X11 alone, and at() throws if such a case has no DISPLAY.
        // The case with ":1" shows that the variable's own value is passed on.
        if (c.kind == Kind::x11) {
            EXPECT_EQ(choice.display, c.variables.at("DISPLAY")) << c.name;
        }
    }
}

TEST(HotKeyRegistrarChooser, ProbesTheRealBusForThePortal) {
    if (::access(test::PrivateSessionBus::executable, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    test::TemporaryFolder folder;
    test::PrivateSessionBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty());
    // Nothing owns the portal's name yet, so this must stay ahead of the FakePortal below.
    EXPECT_FALSE(HotKeyRegistrarChooser::probePortal(bus.address()));
    test::FakePortal portal(bus.address(), {});
    ASSERT_TRUE(portal.isRunning());
    EXPECT_TRUE(HotKeyRegistrarChooser::probePortal(bus.address()));
    // No probe is passed in here, so choose() asks the real bus and finds the fake portal.
    const HotKeyRegistrarChooser chooser(environmentOf({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
    EXPECT_EQ(chooser.choose().kind, Kind::portal);
}

TEST(HotKeyRegistrarChooser, WithoutAServiceTheShortcutsReportTheMissingHandler) {
    test::TemporaryFolder folder;
    QtMainExecutor main;
    const auto registrar = HotKeyRegistrarChooser::make({});
    auto store = std::make_shared<CompanionShortcutStore>(std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"));
    CompanionShortcutManager manager(main, store, registrar);
    // With no service behind the registrar, start leaves the manager unstarted, and the message
    // carries the handler's code -9880 rather than one for a single shortcut.
    manager.start([] {}, [] {}, [](KORVELCompanionCharacter) {});
    EXPECT_FALSE(manager.isStarted());
    EXPECT_FALSE(manager.isRegistered());
    EXPECT_FALSE(manager.isSessionShortcutRegistered());
    EXPECT_EQ(manager.statusMessage(), "The system could not register the shortcut handler (-9880). Use View → Show Companion.");
}

}  // namespace
}  // namespace korvel
