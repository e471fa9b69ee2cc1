/*
 * Starts the built program as real processes on a private Xvfb display and judges them from
 * outside: by the owner record in the lock file, the alert transcript, the window titles xwininfo
 * lists and the exit status. The fixture starts the display and makes the folders, and launch()
 * then gives each copy of a test the same storage, so that copies compete for it or find what an
 * earlier one left. Readiness is found by polling against a deadline. Tests skip themselves where
 * a tool they need is missing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Application/KORVELFirstRunConsentCoordinator.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// A virtual X display of our own: Xvfb picks a free display number itself and reports it on a
// pipe; the server ends with the object.
class VirtualDisplay {
public:
    // Each early return leaves display_ empty, which is how SetUp learns that there is no display.
    // A server that was started but never reported its number is still ended by the destructor.
    VirtualDisplay() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        // Close-on-exec keeps both ends out of child processes; the server gets just the write
        // end, through the explicit mapping to descriptor 3 below.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        FileDescriptor readEnd(fds[0]);
        FileDescriptor writeEnd(fds[1]);
        ChildProcessOptions options;
        options.executable = "/usr/bin/Xvfb";
        // The 3 after -displayfd is the descriptor as the server sees it and must agree with
        // inheritedDescriptors.
        options.arguments = {"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
        options.pipeStandardInput = false;
        options.pipeStandardOutput = false;
        options.inheritedDescriptors = {{writeEnd.get(), 3}};
        server_.emplace(ChildProcess::spawn(options));
        // Our copy of the write end has to be closed, or a server that dies early would never show
        // as end of file and the loop would sit out its timeout.
        writeEnd.reset();
        std::string number;
        while (number.find('\n') == std::string::npos) {
            // The number may arrive in pieces, so reading goes on until the newline: "99\n"
            // becomes ":99". The ten seconds apply to each wait, not to the whole loop.
            if (!waitReadable(readEnd.get(), 10000) || readSome(readEnd.get(), number) <= 0) return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() {
        if (server_) {
            server_->sendSignal(SIGTERM);
            if (!server_->waitForExit(5s)) server_->kill();
        }
    }
    const std::string& display() const { return display_; }

private:
    std::optional<ChildProcess> server_;
    std::string display_;
};

// One copy of the program with its own folders and the display; everything else of ours unset.
class ProgramCopies : public ::testing::Test {
protected:
    // The order of these members matters: root is built from folder and lockFile from root.
    // Destruction runs the other way, so the display ends before the folder is removed.
    TemporaryFolder folder;
    std::filesystem::path root = folder / "data" / "KORVELTessary";
    std::filesystem::path lockFile = root / ".application-owner.lock";
    std::unique_ptr<VirtualDisplay> display;

    void SetUp() override {
        display = std::make_unique<VirtualDisplay>();
        // Skipping in SetUp keeps the test body from running without a display.
        if (display->display().empty()) GTEST_SKIP() << "no Xvfb on this machine";
        std::filesystem::create_directories(folder / "config");
        std::filesystem::create_directories(folder / "runtime");
        // A runtime directory is expected to be accessible to its owner alone.
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    }

    // Copies started in one test share all folders. With a transcript path, the copy's alerts can
    // be read from that file.
    ChildProcess launch(const std::optional<std::filesystem::path>& transcript = std::nullopt) {
        std::vector<std::string> environment;
        for (const std::string& entry : ChildProcess::currentEnvironment()) {
            const std::string name = entry.substr(0, entry.find('='));
            // rfind(prefix, 0) == 0 means "starts with". Inherited values are dropped before ours
            // are added, so the copy cannot reach the desktop, session bus or settings of whoever
            // runs the tests.
            if (name.rfind("QT_", 0) == 0 || name.rfind("KORVEL_", 0) == 0 || name.rfind("XDG_", 0) == 0 ||
                name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS") {
                continue;
            }
            environment.push_back(entry);
        }
        environment.push_back("DISPLAY=" + display->display());
        environment.push_back("KORVEL_STORAGE_ROOT=" + root.string());
        environment.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
        environment.push_back("XDG_DATA_HOME=" + (folder / "data").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
        if (transcript) environment.push_back("KORVEL_ALERT_TRANSCRIPT=" + transcript->string());
        ChildProcessOptions options;
        options.executable = KORVEL_PROGRAM_EXECUTABLE;
        options.environment = std::move(environment);
        options.standardError = ChildErrorOutput::inherit;
        return ChildProcess::spawn(options);
    }

    // A file that cannot be read counts as empty, so waitForOwner can poll before the program has
    // created it.
    std::string lockBytes() const {
        try {
            return readWholeFile(lockFile);
        } catch (const std::exception&) {
            return {};
        }
    }

    // Waits until the lock file names `copy` as its owner.
    bool waitForOwner(ChildProcess& copy) {
        // The whole record is compared, so neither a half-written one nor that of an earlier copy,
        // with its different process ID, is taken for this copy's.
        const std::string expected =
            "{\"processID\":" + std::to_string(copy.processID()) + ",\"bundleIdentifier\":\"app.korvel.Tessary\"}";
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            if (lockBytes() == expected) return true;
            // A copy that has exited will not become the owner, so there is no point in waiting
            // out the 30 seconds.
            if (!copy.isRunning()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

}  // namespace

TEST_F(ProgramCopies, SecondCopyIsRefusedAndACrashReleasesTheData) {
    ChildProcess first = launch();
    // The first copy must own the data before the second starts; otherwise either could win.
    ASSERT_TRUE(waitForOwner(first));
    const std::string ownerRecord = lockBytes();

    const auto transcript = folder / "second-alerts.jsonl";
    ChildProcess second = launch(transcript);
    ASSERT_TRUE(second.waitForExit(30s));
    ASSERT_TRUE(second.waitStatus());
    // Being refused is an ordinary exit with status 0, not a crash or an error code.
    EXPECT_TRUE(WIFEXITED(*second.waitStatus()));
    EXPECT_EQ(WEXITSTATUS(*second.waitStatus()), 0);
    const std::string alerts = readWholeFile(transcript);
    EXPECT_NE(alerts.find("\"messageText\":\"KORVEL is already running\""), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("\"title\":\"KORVEL Tessary\""), std::string::npos) << alerts;
    // The transcript holds one alert per line, so one newline means one alert.
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(), '\n'), 1) << alerts;
    // The refused copy must leave the owner's record as it was.
    EXPECT_EQ(lockBytes(), ownerRecord);
    EXPECT_TRUE(first.isRunning());

    // The kernel lets go of a lock whose owner dies, also without a clean exit.
    ASSERT_TRUE(first.kill());
    ASSERT_TRUE(first.waitForExit(10s));
    const auto thirdTranscript = folder / "third-alerts.jsonl";
    ChildProcess third = launch(thirdTranscript);
    // The dead copy's record may still be in the file, so this waits for the third process ID to
    // take its place.
    EXPECT_TRUE(waitForOwner(third));
    // No transcript file means the third copy raised no alert about a running program.
    EXPECT_FALSE(std::filesystem::exists(thirdTranscript));
    third.sendSignal(SIGTERM);
    EXPECT_TRUE(third.waitForExit(10s));
}

namespace {

// The titles of every window on the display, as xwininfo lists them.
std::string windowTitles(const std::string& display) {
    // In a UTF-8 locale, so that a title holding the display name's dash is printed at all.
    const std::string command = "LC_ALL=C.UTF-8 DISPLAY=" + display + " /usr/bin/xwininfo -root -tree 2>/dev/null";
    // If the command cannot run, the result stays empty, which showsTitle reads as no window.
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

// Whether a top-level window (one with a class; Qt's hidden leader window has none) is titled
// `title`. The title bar may carry the application's display name after the window's own title,
// written by xwininfo in whatever encoding its locale gives the dash.
bool showsTitle(const std::string& titles, const std::string& title) {
    std::size_t start = 0;
    while (start < titles.size()) {
        std::size_t end = titles.find('\n', start);
        // The last line may lack a newline; start then moves past the end and the loop stops.
        if (end == std::string::npos) end = titles.size();
        const std::string_view line(titles.data() + start, end - start);
        start = end + 1;
        const std::size_t open = line.find('"');
        // A line has the form "title": ("class" ...); the text between title and class is what
        // marks a window with a class.
        if (open == std::string_view::npos || line.find("\": (\"") == std::string_view::npos) continue;
        const std::string_view named = line.substr(open + 1);
        // The comparison begins at the opening quote, so a window "Welcome to KORVEL — KORVEL
        // Tessary" does not count as one titled "KORVEL Tessary".
        if (named.substr(0, title.size()) != title) continue;
        const std::string_view rest = named.substr(title.size());
        // The title must end at the closing quote or at a space before the display name, so
        // "KORVEL TessaryX" does not match "KORVEL Tessary".
        if (rest.substr(0, 1) == "\"" || rest.substr(0, 1) == " ") return true;
    }
    return false;
}

}  // namespace

TEST_F(ProgramCopies, TheFirstRunAgreementShowsUntilConsentIsRecorded) {
    if (::access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "no xwininfo on this machine";
    const std::filesystem::path record = folder / "data" / "app.korvel.Tessary" / "Consent" / "FirstRunConsent.json";
    // Waits until a window titled `title` shows, then gives the program a moment for the others.
    const auto waitForTitle = [&](ChildProcess& copy, const std::string& title) {
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            if (showsTitle(windowTitles(display->display()), title)) {
                // The titles are read again after the pause, so that the checks for an absent
                // window also cover one that opens a little later.
                std::this_thread::sleep_for(1500ms);
                return windowTitles(display->display());
            }
            if (!copy.isRunning()) break;
            std::this_thread::sleep_for(100ms);
        }
        // Empty on timeout or early exit, which makes the caller's check for the expected title
        // fail.
        return std::string();
    };
    const auto end = [](ChildProcess& copy) {
        copy.sendSignal(SIGTERM);
        EXPECT_TRUE(copy.waitForExit(10s));
    };

    {
        ChildProcess fresh = launch();
        const std::string titles = waitForTitle(fresh, "Welcome to KORVEL");
        EXPECT_TRUE(showsTitle(titles, "Welcome to KORVEL")) << titles;
        EXPECT_FALSE(showsTitle(titles, "KORVEL Tessary")) << titles;
        end(fresh);
    }
    // Ending the program at the agreement must not count as accepting it.
    EXPECT_FALSE(std::filesystem::exists(record));

    // The record acceptance writes, made here the way the agreement makes it.
    {
        TestExecutor executor;
        // The coordinator is made and used inside a task on the executor, and runUntilIdle then
        // works through whatever was queued. The record is checked just after this block.
        executor.post([&] {
            KORVELFirstRunConsentCoordinator consent(executor, record);
            consent.recordAcceptance();
        });
        executor.runUntilIdle();
    }
    ASSERT_TRUE(std::filesystem::exists(record));
    {
        ChildProcess accepted = launch();
        const std::string titles = waitForTitle(accepted, "KORVEL Tessary");
        EXPECT_TRUE(showsTitle(titles, "KORVEL Tessary")) << titles;
        EXPECT_FALSE(showsTitle(titles, "Welcome to KORVEL")) << titles;
        end(accepted);
    }

    // With only the record removed and all other folders kept, the agreement has to return: the
    // record decides, not anything else the accepted run left behind.
    std::filesystem::remove(record);
    {
        ChildProcess again = launch();
        const std::string titles = waitForTitle(again, "Welcome to KORVEL");
        EXPECT_TRUE(showsTitle(titles, "Welcome to KORVEL")) << titles;
        EXPECT_FALSE(showsTitle(titles, "KORVEL Tessary")) << titles;
        end(again);
    }
}

TEST_F(ProgramCopies, TerminationSignalsQuitThroughTheOrderlySequence) {
    if (::access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "no xwininfo on this machine";
    const std::filesystem::path record = folder / "data" / "app.korvel.Tessary" / "Consent" / "FirstRunConsent.json";
    {
        TestExecutor executor;
        // Consent is recorded first, so that the copies open the main window, whose title the loop
        // waits for, and not the agreement.
        executor.post([&] {
            KORVELFirstRunConsentCoordinator consent(executor, record);
            consent.recordAcceptance();
        });
        executor.runUntilIdle();
    }
    // Both rounds use the same folders, so the second copy also depends on the first having let go
    // of the data.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ChildProcess copy = launch();
        bool shown = false;
        for (auto deadline = std::chrono::steady_clock::now() + 30s; !shown && std::chrono::steady_clock::now() < deadline;) {
            shown = showsTitle(windowTitles(display->display()), "KORVEL Tessary");
            if (!copy.isRunning()) break;
            if (!shown) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(shown);
        // The signal is sent once the window shows and the lock is owned, so it meets a program
        // that is fully up and has something to release.
        ASSERT_TRUE(waitForOwner(copy));
        copy.sendSignal(signal);
        ASSERT_TRUE(copy.waitForExit(10s));
        ASSERT_TRUE(copy.waitStatus());
        // The default action of either signal would end the process by that signal; a normal exit
        // shows that the program handled it and quit by itself.
        EXPECT_TRUE(WIFEXITED(*copy.waitStatus()));
        EXPECT_EQ(WEXITSTATUS(*copy.waitStatus()), 0);
        // The data folder is free again.
        const int descriptor = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        // Opened without O_CREAT, so the lock file itself must still be there: quitting releases
        // the lock but leaves the file.
        ASSERT_GE(descriptor, 0);
        // LOCK_NB makes a lock still held elsewhere fail at once instead of blocking the test.
        // Closing the descriptor gives the lock back before the next round's copy needs it.
        EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
        ::close(descriptor);
    }
}
