/*
 * Shows the companion's panel on a private X display and checks, from outside the process, what
 * the window manager made of it. Each test gets its own Xvfb and openbox; showPanel() then starts
 * the probe program and reads the window ids from the one line it prints, and xprop and xwininfo
 * are asked about those ids. The order matters: openbox must manage the display before the probe
 * maps a window, and the probe is held in Shown while its windows are examined.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELTestSupport/Command.h"
#include "Support/PrivateServers.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A virtual display with a real window manager (openbox), on which the probe shows an ordinary
// window that takes the focus and then a panel as the companion makes it.
class PanelOnX11 : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the window manager and the compositor are dropped
    // while the display object still exists.
    std::unique_ptr<test::VirtualDisplay> display;
    std::optional<ChildProcess> windowManager;
    std::optional<ChildProcess> compositor;

    void SetUp() override {
        // Skipping in SetUp also skips the test body, so a machine without these programs reports
        // a skip and not a failure.
        for (const char* program : {test::VirtualDisplay::executable, "/usr/bin/openbox", "/usr/bin/xprop", "/usr/bin/xwininfo"}) {
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        }
        display = std::make_unique<test::VirtualDisplay>("1920x1080x24");
        ASSERT_FALSE(display->address().empty()) << "Xvfb did not start";
        windowManager.emplace(onDisplay("/usr/bin/openbox", {"--sm-disable"}, false));
        // A window manager announces itself through this property on the root window. Without the
        // wait, the probe's windows could appear before anything managed them.
        ASSERT_TRUE(waitFor([&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }))
            << "openbox did not take the display";
    }

    ChildProcess onDisplay(const std::string& executable, std::vector<std::string> arguments, bool pipeOutput) {
        ChildProcessOptions options;
        options.executable = executable;
        options.arguments = std::move(arguments);
        options.environment = ChildProcess::currentEnvironment();
        options.environment->push_back("DISPLAY=" + display->address());
        // xcb is Qt's X11 platform plugin, the one that can draw on an Xvfb display.
        options.environment->push_back("QT_QPA_PLATFORM=xcb");
        options.pipeStandardInput = false;
        // Piped only when the caller reads it; a pipe nobody drains can fill up and stall the
        // program writing to it.
        options.pipeStandardOutput = pipeOutput;
        return ChildProcess::spawn(options);
    }
    // What an X client program prints on the test's display; empty when it failed.
    std::string x(const std::string& commandLine) {
        try {
            // In the C locale xprop writes text outside ASCII as octal escapes, the same everywhere.
            return test::runCommand("LC_ALL=C DISPLAY=" + display->address() + " " + commandLine + " 2>/dev/null", "");
        } catch (const std::runtime_error&) {
            // Empty text makes a condition under waitFor() simply false, so a property or window
            // that is not there yet leads to another try.
            return {};
        }
    }
    // The condition is tried before the clock is looked at, so one that already holds costs no
    // sleep. The deadline is checked only between tries, and a slow condition can run past the 15
    // seconds.
    static bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    struct Shown {
        ChildProcess probe;
        unsigned long long focus = 0;
        unsigned long long panel = 0;
        bool compositor = false;
        std::string centre{};  // the screen's colour at the panel's centre, rrggbb
    };
    std::optional<Shown> showPanel(int x, int y, const std::string& grabPath = {}) {
        std::vector<std::string> arguments{"--panel", std::to_string(x), std::to_string(y)};
        if (!grabPath.empty()) arguments.push_back(grabPath);
        ChildProcess probe = onDisplay(KORVEL_SCREEN_PROBE_EXECUTABLE, std::move(arguments), true);
        std::string line;
        while (line.find('\n') == std::string::npos) {
            // The line may arrive in pieces, so they are gathered until the newline. Silence or
            // the end of the output means the probe showed nothing.
            if (!waitReadable(probe.standardOutput(), 20000) || readSome(probe.standardOutput(), line) <= 0) return std::nullopt;
        }
        std::istringstream words(line);
        std::string focusWord, panelWord, compositorWord, centreWord;
        int compositing = 0;
        // The process moves into the result here, once its output has been read; probe is not
        // usable after this line.
        Shown shown{std::move(probe)};
        // Labels and values alternate, with the ids in decimal. Only the first label is checked,
        // but a missing or malformed value leaves the stream failed and gives nullopt.
        words >> focusWord >> shown.focus >> panelWord >> shown.panel >> compositorWord >> compositing >> centreWord >> shown.centre;
        if (!words || focusWord != "focus") return std::nullopt;
        shown.compositor = compositing == 1;
        return shown;
    }
};

TEST_F(PanelOnX11, StaysAboveOnEveryWorkspaceOutOfTheTaskBarWhereItWasPlacedWithoutTakingTheFocus) {
    const std::filesystem::path artifacts = KORVEL_TEST_ARTIFACTS_DIR;
    std::filesystem::create_directories(artifacts);
    // With the width of 560 checked below, the panel ends at x 1908 and fits the 1920 pixel
    // screen, so there is no need to push it back into view.
    std::optional<Shown> shown = showPanel(1348, 668, (artifacts / "companion-panel-xvfb.png").string());
    ASSERT_TRUE(shown) << "the probe did not show its panel";
    // No compositor: the panel paints the theme's backdrop, not a see-through black.
    EXPECT_FALSE(shown->compositor);
    EXPECT_EQ(shown->centre, "201818");
    const std::string id = std::to_string(shown->panel);
    std::string state;
    // The window manager sets these properties some time after the window appears, so they are
    // polled. The last text read stays in state for the checks that follow.
    ASSERT_TRUE(waitFor([&] {
        state = x("xprop -id " + id + " _NET_WM_STATE _NET_WM_DESKTOP _NET_WM_NAME");
        return state.find("_NET_WM_STATE_ABOVE") != std::string::npos && state.find("4294967295") != std::string::npos;
    })) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
    // openbox keeps no sticky state of its own: all workspaces is _NET_WM_DESKTOP's 0xFFFFFFFF.
    EXPECT_NE(state.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << state;
    // The raw string keeps the backslashes as xprop prints them for the three bytes outside ASCII.
    EXPECT_NE(state.find(R"("NYLA \342\200\224 KORVEL")"), std::string::npos) << state;

    // The absolute position is measured from the root window, so it holds even if the window
    // manager put the panel inside a frame.
    const std::string placement = x("xwininfo -id " + id);
    EXPECT_NE(placement.find("Absolute upper-left X:  1348"), std::string::npos) << placement;
    EXPECT_NE(placement.find("Absolute upper-left Y:  668"), std::string::npos) << placement;
    EXPECT_NE(placement.find("Width: 560"), std::string::npos) << placement;

    std::ostringstream focus;
    // The probe prints ids in decimal and xprop in hexadecimal: 4194311 has to be looked for as
    // 0x400007.
    focus << "0x" << std::hex << shown->focus;
    EXPECT_NE(x("xprop -root _NET_ACTIVE_WINDOW").find(focus.str()), std::string::npos) << "the panel took the focus";
}

TEST_F(PanelOnX11, SeesACompositorOnlyWhileOneRuns) {
    std::optional<Shown> shown = showPanel(100, 100);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->compositor);
    shown.reset();
    // Comes after the first half on purpose of order: without xcompmgr, the check that no
    // compositor is seen has still run, though the test is reported as skipped.
    if (::access("/usr/bin/xcompmgr", X_OK) != 0) GTEST_SKIP() << "xcompmgr is not installed";
    compositor.emplace(onDisplay("/usr/bin/xcompmgr", {}, false));
    // The compositor takes its selection a moment after it starts.
    ASSERT_TRUE(waitFor([&] {
        // Every try starts a new probe, because a probe reports the compositor once, in its single
        // line.
        std::optional<Shown> again = showPanel(100, 100);
        return again && again->compositor;
    })) << "the compositor's selection was never seen";
}

}  // namespace
}  // namespace korvel
