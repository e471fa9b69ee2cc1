#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"
#include "Support/MaintenanceRecords.h"

extern char** environ;

namespace korvel {
namespace {

using test::sampleNotebook;
using test::sampleSession;
namespace fs = std::filesystem;

// A maintenance operation run in a child process of this test program, which stops it at a named
// point: the hook there writes the point's name to a pipe and blocks, and the test then kills the
// child with SIGKILL and inspects the store and the files it left.
//
// The child is this program started again with only MaintenanceCrashChild.Run selected and the
// scenario in its environment; without that environment the child test does nothing.
constexpr const char* scenarioVariable = "KORVEL_CRASH_SCENARIO";
constexpr const char* pointVariable = "KORVEL_CRASH_POINT";
constexpr const char* rootVariable = "KORVEL_CRASH_ROOT";
constexpr const char* pipeVariable = "KORVEL_CRASH_FD";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

[[noreturn]] void announceAndBlock(const std::string& point) {
    const int fd = std::atoi(environment(pipeVariable).c_str());
    const std::string line = point + "\n";
    (void)::write(fd, line.data(), line.size());
    for (;;) ::pause();
}

fs::path storeURL(const fs::path& root) { return root / "Database" / "KORVEL.sqlite"; }

class MaintenanceCrashChild : public ::testing::Test, public test::MaintenanceFixture {};

TEST_F(MaintenanceCrashChild, Run) {
    const std::string scenario = environment(scenarioVariable);
    if (scenario.empty()) return;
    const std::string point = environment(pointVariable);
    const fs::path root = environment(rootVariable);

    CoreDataSessionRepository::Options options;
    auto storeCalls = std::make_shared<int>(-1);
    options.storeWorkWillStart = [storeCalls, point] {
        // Counts store calls once the clear has begun (the count starts at 0 there).
        if (*storeCalls < 0) return;
        if ("store call " + std::to_string(++*storeCalls) == point) announceAndBlock(point);
    };
    auto store = std::make_shared<CoreDataSessionRepository>(storeURL(root), false, options);
    engine->temporaryRoot = root / "Temporary";
    fs::create_directories(engine->temporaryRoot);
    const auto blockAt = [point](const std::string& reached) {
        if (reached == point) announceAndBlock(reached);
    };
    engine->hook = blockAt;
    restore->hook = blockAt;
    auto c = maintenanceCollaborators();
    c.repository = store;
    auto& model = make(std::move(c));
    run(model.load());
    if (scenario == "restore") {
        run(model.restoreDataBackup(root / "data.zip", {}));
    } else if (scenario == "clear") {
        *storeCalls = 0;
        run(model.clearLocalData({true, true, true}, root / "before-clear.zip", {}));
    }
    FAIL() << "the child passed " << point << " without stopping";
}

class WorkspaceMaintenanceCrashTests : public ::testing::Test {
protected:
    // Runs `scenario` in a child that stops at `point`, kills it there and reaps it. Fails the
    // test when the child ends or stays silent instead.
    void runAndKill(const std::string& scenario, const std::string& point) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Only the write end crosses into the child.
        ASSERT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);
        std::vector<std::string> variables = {std::string(scenarioVariable) + "=" + scenario, std::string(pointVariable) + "=" + point,
                                              std::string(rootVariable) + "=" + root.path().string(),
                                              std::string(pipeVariable) + "=" + std::to_string(fds[1])};
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        for (char** item = environ; *item != nullptr; ++item) envp.push_back(*item);
        envp.push_back(nullptr);
        std::string program = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=MaintenanceCrashChild.Run";
        char* argv[] = {program.data(), filter.data(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        ::close(fds[1]);

        std::string heard;
        pollfd readable{fds[0], POLLIN, 0};
        while (heard.find('\n') == std::string::npos && ::poll(&readable, 1, 30000) == 1) {
            char buffer[256];
            const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
            if (count <= 0) break;
            heard.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fds[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_EQ(heard, point + "\n") << "the child did not stop at " << point;
    }

    void seedStore(const KORVELDataStoreSnapshot& records) {
        CoreDataSessionRepository store(storeURL(root.path()), false);
        for (const auto& notebook : records.projects) store.save(notebook);
        for (const auto& folder : records.folders) store.save(folder);
        for (const auto& session : records.sessions) store.save(session);
    }
    KORVELDataStoreSnapshot stored() { return CoreDataSessionRepository(storeURL(root.path()), false).dataSnapshot(); }

    test::TemporaryFolder root;
};

TEST_F(WorkspaceMaintenanceCrashTests, AKilledRestoreLeavesTheOriginalOrTheReplacementAndAJournalThatCanUndoIt) {
    const KORVELProject before = sampleNotebook("Before");
    KORVELProject after = before;
    after.name = "After";
    const KORVELSession untouched = sampleSession("Untouched", Date{1});
    const KORVELSession added = sampleSession("Added", Date{2});
    const KORVELDataStoreSnapshot replacement{{added}, {after}, {}};
    for (const std::string point : {"staged", "installing Attachments/a.txt", "committing", "committed"}) {
        fs::remove_all(root.path() / "Database");
        fs::remove_all(root.path() / "Attachments");
        fs::remove_all(root.path() / "RestoreTransactions");
        seedStore({{untouched}, {before}, {}});
        test::writeFile(root.path() / "Attachments" / "a.txt", "original a");
        fs::remove(root.path() / "data.zip");
        test::writeFakeDataBackup(root.path() / "data.zip", replacement, {{"Attachments/a.txt", "new a"}, {"Attachments/b.txt", "new b"}});

        runAndKill("restore", point);

        const KORVELDataStoreSnapshot now = stored();
        const KORVELDataRestoreScope scope(replacement);
        const KORVELDataStoreSnapshot scoped = now.limited(scope);
        const bool original = scoped.hasSameRecords(KORVELDataStoreSnapshot{{}, {before}, {}});
        const bool replaced = scoped.hasSameRecords(replacement);
        EXPECT_TRUE(original || replaced) << point;
        EXPECT_EQ(now.sessions.size() - scoped.sessions.size(), 1u) << point;
        EXPECT_TRUE(std::find(now.sessions.begin(), now.sessions.end(), untouched) != now.sessions.end()) << point;

        std::vector<KORVELRecoverableDataRestore::Prepared> pending = test::FileDataRestore().pending(root.path());
        if (replaced && !pending.empty()) {
            EXPECT_TRUE(pending.front().journal.original.hasSameRecords(KORVELDataStoreSnapshot{{}, {before}, {}})) << point;
        }
        if (point == "staged" || point == "installing Attachments/a.txt") {
            EXPECT_TRUE(original) << point;
            ASSERT_EQ(pending.size(), 1u) << point;
        }
        if (point == "committing") {
            EXPECT_TRUE(replaced) << point;
        }
    }
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledClearLeavesEveryOtherRecordReadable) {
    std::vector<KORVELSession> sessions;
    for (int i = 0; i < 5; ++i) sessions.push_back(sampleSession("S" + std::to_string(i), Date{double(10 - i)}));
    const KORVELProject notebook = sampleNotebook("Work");

    seedStore({sessions, {notebook}, {}});
    runAndKill("clear", "createDataBackup");
    EXPECT_TRUE(stored().hasSameRecords({sessions, {notebook}, {}}));

    fs::remove(root.path() / "before-clear.zip");
    runAndKill("clear", "store call 3");
    const auto report = CoreDataSessionRepository(storeURL(root.path()), false).recoveryReport();
    EXPECT_EQ(report.unreadableRecordCount(), 0);
    EXPECT_EQ(report.healthy().sessions.size(), 3u);
    EXPECT_EQ(report.healthy().projects.size(), 1u);
}

}  // namespace
}  // namespace korvel
