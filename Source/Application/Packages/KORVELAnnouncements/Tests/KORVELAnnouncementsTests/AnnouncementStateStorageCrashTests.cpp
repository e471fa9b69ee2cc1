#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AnnouncementStateStorageSupport.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/ChildTestRun.h"
#include "KORVELTestSupport/TemporaryFolder.h"

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A child of this test program saves two states in turn and stops at a named step of one of its
// writes: the write hook there reports the step on a pipe and blocks until the test kills it with
// SIGKILL. Without its environment the child test does nothing.
constexpr const char* rootVariable = "KORVEL_STATE_CRASH_ROOT";
constexpr const char* saveVariable = "KORVEL_STATE_CRASH_SAVE";
constexpr const char* pointVariable = "KORVEL_STATE_CRASH_POINT";
constexpr const char* pipeVariable = "KORVEL_STATE_CRASH_FD";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

fs::path folderBelow(const fs::path& root) { return root / "Root" / "Announcements"; }

TEST(AnnouncementStateCrashChild, Run) {
    const fs::path root = environment(rootVariable);
    if (root.empty()) return;
    const int stopAtSave = std::atoi(environment(saveVariable).c_str());
    const std::string stopAtPoint = environment(pointVariable);
    const int fd = std::atoi(environment(pipeVariable).c_str());
    // Saves alternate B, A, B, …; the states are the parent's, so its keys verify their feeds.
    const AnnouncementPersistentState states[] = {announcementStateFromFileBytes(test::readFile(root / "B.json")),
                                                  announcementStateFromFileBytes(test::readFile(root / "A.json"))};
    int save = 0;
    AnnouncementStateStorage::Options options;
    options.folderHooks.afterWriteStep = [&](std::string_view point) {
        if (save != stopAtSave || point != stopAtPoint) return;
        const std::string line = std::string(point) + "\n";
        (void)::write(fd, line.data(), line.size());
        for (;;) ::pause();
    };
    ThreadPool executor(1);
    AnnouncementStateStorage storage(executor, folderBelow(root), AnnouncementVerifier{}, AnnouncementFeedEndpoint{}, nullptr, std::move(options));
    for (; save <= stopAtSave; ++save) (void)start(executor, storage.save(states[save % 2], save + 1)).wait();
    FAIL() << "the child passed save " << stopAtSave << " at " << stopAtPoint << " without stopping";
}

class AnnouncementStateStorageCrashTests : public ::testing::Test {
protected:
    // Starts the child, waits (at most 30 s) for the step it reports, kills and reaps it.
    std::string runAndKill(int save, const std::string& point) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);  // only the write end crosses into the child
        std::vector<std::string> variables = {std::string(rootVariable) + "=" + temporary.path().string(),
                                              std::string(saveVariable) + "=" + std::to_string(save),
                                              std::string(pointVariable) + "=" + point, std::string(pipeVariable) + "=" + std::to_string(fds[1])};
        // A killed child cannot remove its own test folder: it goes below this test's folder.
        fs::create_directories(temporary.path() / "child");
        variables.push_back("TMPDIR=" + (temporary.path() / "child").string());
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        for (char** item = environ; *item != nullptr; ++item) {
            if (!std::string_view(*item).starts_with("TMPDIR=")) envp.push_back(*item);
        }
        envp.push_back(nullptr);
        std::string program = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=AnnouncementStateCrashChild.Run";
        char* argv[] = {program.data(), filter.data(), nullptr};
        pid_t child = 0;
        EXPECT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        ::close(fds[1]);
        const std::string heard = test::readFirstLine(fds[0]);
        test::killAndReap(child);
        return heard;
    }

    test::TemporaryFolder temporary;
    test::AnnouncementTestSigner signer;
    TestExecutor executor;
};

TEST_F(AnnouncementStateStorageCrashTests, AKilledSaveLeavesTheOldOrTheNewStateAndNeverAnUnreadableOne) {
    AnnouncementPersistentState a = test::stateWithFeed(test::signedFeedOf(signer, 2, {"a"}), Date{100});
    AnnouncementPersistentState b = test::stateWithFeed(test::signedFeedOf(signer, 3, {"a", "b"}), Date{200});
    // Large enough that a write is more than one chunk of the reader.
    for (int index = 0; index < 1500; ++index) {
        const std::string id = "r" + std::to_string(index);
        b.history.records.emplace(id + "#1", test::recordFor(id, 1, Date{static_cast<double>(index)}));
    }
    test::writeFile(temporary.path() / "A.json", announcementStateFileBytes(a));
    test::writeFile(temporary.path() / "B.json", announcementStateFileBytes(b));
    const auto storageOver = [&] {
        return std::make_unique<AnnouncementStateStorage>(executor, folderBelow(temporary.path()), signer.verifier(), AnnouncementFeedEndpoint{},
                                                          nullptr);
    };

    for (int save = 0; save < 5; ++save) {
        for (const std::string point : {"temporary-created", "written", "synced", "renamed"}) {
            test::runToEnd(executor, storageOver()->save(a, 0));
            ASSERT_EQ(runAndKill(save, point), point + "\n") << "the child did not stop at save " << save << ", " << point;
            // Save n writes B for even n and A for odd n; until its rename the one before stands.
            const bool renamed = point == "renamed";
            const int last = renamed ? save : save - 1;
            const AnnouncementPersistentState& expected = last >= 0 && last % 2 == 0 ? b : a;
            AnnouncementLoadedState loaded;
            ASSERT_NO_THROW(loaded = test::runToEnd(executor, storageOver()->load())) << save << " " << point;
            EXPECT_TRUE(loaded.state == expected) << "save " << save << " killed after " << point;
            ASSERT_TRUE(loaded.manifest);
        }
    }
}

}  // namespace
}  // namespace korvel
