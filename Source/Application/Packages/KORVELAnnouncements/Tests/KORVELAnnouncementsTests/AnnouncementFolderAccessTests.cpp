#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELAnnouncements/AnnouncementFolderAccess.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/ChildTestRun.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Kind = AnnouncementClientError::Kind;

std::optional<Kind> failure(const std::function<void()>& operation) {
    const auto error = test::thrownError<AnnouncementClientError>(operation);
    return error ? std::optional<Kind>(error->kind()) : std::nullopt;
}

mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".news-") && name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
}

class ScopedUmask final {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Root/Announcements/MediaCache with one state file and one media file.
class AnnouncementFolderAccessTests : public ::testing::Test {
protected:
    fs::path root() const { return temporary.path() / "Root"; }
    fs::path storage() const { return root() / "Announcements"; }
    fs::path media() const { return storage() / "MediaCache"; }
    fs::path stateFile() const { return storage() / "NewsState.json"; }
    fs::path mediaFile() const { return media() / "a.png"; }

    void SetUp() override {
        test::writeFile(stateFile(), "state");
        test::writeFile(mediaFile(), "image");
    }
    AnnouncementFolderAccess access(AnnouncementFolderAccess::Hooks hooks = {}) const {
        return AnnouncementFolderAccess(root(), storage(), std::move(hooks));
    }

    test::TemporaryFolder temporary;
};

TEST_F(AnnouncementFolderAccessTests, TheRootIsTheFolderAboveTheStorageFolder) {
    const auto over = AnnouncementFolderAccess::overStorageFolder(KORVELStoragePaths::announcementsRoot(root()));
    EXPECT_EQ(over.storageFolder(), root() / "KORVELTessary" / "Announcements");
    EXPECT_EQ(over.storageRoot(), root() / "KORVELTessary");
}

TEST_F(AnnouncementFolderAccessTests, ExistenceAndFolderChecksNeverFollowALink) {
    fs::create_symlink(storage(), temporary.path() / "folder-link");
    fs::create_symlink(temporary.path() / "nowhere", temporary.path() / "dangling");
    const auto folders = access();
    EXPECT_NO_THROW(folders.requireDirectoryOrMissing(storage()));
    EXPECT_NO_THROW(folders.requireDirectoryOrMissing(storage() / "missing"));
    EXPECT_EQ(failure([&] { folders.requireDirectoryOrMissing(temporary.path() / "folder-link"); }), Kind::invalidCache);
    EXPECT_EQ(failure([&] { folders.requireDirectoryOrMissing(stateFile()); }), Kind::invalidCache);
    // Below a file: ENOTDIR, not ENOENT.
    EXPECT_EQ(failure([&] { folders.requireDirectoryOrMissing(stateFile() / "x"); }), Kind::invalidCache);

    EXPECT_TRUE(folders.exists(temporary.path() / "dangling"));
    EXPECT_TRUE(folders.exists(stateFile()));
    EXPECT_FALSE(folders.exists(storage() / "missing"));
    EXPECT_EQ(failure([&] { (void)folders.exists(stateFile() / "x"); }), Kind::invalidCache);
}

// Each level in turn is moved aside and replaced by a link to it; the files behind the link keep
// their bytes whatever is tried.
TEST_F(AnnouncementFolderAccessTests, ALinkAtAnyLevelIsRefusedAndNothingBehindItChanges) {
    struct Case { const char* name; fs::path level; };
    const Case cases[] = {{"storage root", root()}, {"storage folder", storage()}, {"media folder", media()}};
    for (const auto& [name, level] : cases) {
        SCOPED_TRACE(name);
        const fs::path real = temporary.path() / "Real";
        fs::rename(level, real);
        fs::create_symlink(real, level);
        const auto folders = access();
        EXPECT_EQ(failure([&] { (void)folders.boundedRead(mediaFile(), 1000); }), Kind::invalidCache);
        EXPECT_EQ(failure([&] { folders.atomicWrite("new", mediaFile()); }), Kind::invalidCache);
        EXPECT_EQ(failure([&] { folders.atomicWrite("new", media() / "fresh" / "b.png"); }), Kind::invalidCache);
        if (level != media()) {
            EXPECT_EQ(failure([&] { (void)folders.boundedRead(stateFile(), 1000); }), Kind::invalidCache);
            EXPECT_EQ(failure([&] { folders.atomicWrite("new", stateFile()); }), Kind::invalidCache);
        }
        fs::remove(level);
        fs::rename(real, level);
        EXPECT_EQ(test::readFile(stateFile()), "state");
        EXPECT_EQ(test::readFile(mediaFile()), "image");
        EXPECT_TRUE(temporaries(storage()).empty());
        EXPECT_TRUE(temporaries(media()).empty());
        EXPECT_FALSE(fs::exists(media() / "fresh"));
    }
}

TEST_F(AnnouncementFolderAccessTests, AFileThatIsALinkIsNotReadAndAWriteReplacesTheLinkItself) {
    const fs::path elsewhere = temporary.path() / "elsewhere.json";
    test::writeFile(elsewhere, "valid");
    fs::remove(stateFile());
    fs::create_symlink(elsewhere, stateFile());
    const auto folders = access();
    EXPECT_EQ(failure([&] { (void)folders.boundedRead(stateFile(), 1000); }), Kind::invalidCache);
    folders.atomicWrite("new", stateFile());
    EXPECT_FALSE(fs::is_symlink(stateFile()));
    EXPECT_EQ(test::readFile(stateFile()), "new");
    EXPECT_EQ(test::readFile(elsewhere), "valid");
}

TEST_F(AnnouncementFolderAccessTests, OnlyRegularFilesWithinTheLimitAreRead) {
    const auto folders = access();
    fs::create_directory(storage() / "folder.json");
    ASSERT_EQ(::mkfifo((storage() / "fifo.json").c_str(), 0600), 0);
    // Without a writer an open for reading would wait for ever; this must come back at once.
    EXPECT_EQ(failure([&] { (void)folders.boundedRead(storage() / "fifo.json", 1000); }), Kind::invalidCache);
    EXPECT_EQ(failure([&] { (void)folders.boundedRead(storage() / "folder.json", 1000); }), Kind::invalidCache);
    EXPECT_EQ(failure([&] { (void)folders.boundedRead(storage() / "missing.json", 1000); }), Kind::invalidCache);

    const std::string bytes(3 * AnnouncementFolderAccess::readChunkBytes + 7, 'x');
    test::writeFile(stateFile(), bytes);
    const auto limit = static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(folders.boundedRead(stateFile(), limit), bytes);
    EXPECT_EQ(failure([&] { (void)folders.boundedRead(stateFile(), limit - 1); }), Kind::invalidCache);
    const AnnouncementFolderAccess::Digest digest = folders.boundedDigest(stateFile(), limit);
    EXPECT_EQ(digest.byteCount, limit);
    EXPECT_EQ(digest.sha256, SHA256::hex(bytes));
    EXPECT_EQ(failure([&] { (void)folders.boundedDigest(stateFile(), limit - 1); }), Kind::invalidCache);
    EXPECT_EQ(failure([&] { (void)folders.boundedDigest(storage() / "fifo.json", 1000); }), Kind::invalidCache);
    test::writeFile(storage() / "empty.json", "");
    EXPECT_EQ(folders.boundedRead(storage() / "empty.json", 0), "");

    // Paths outside the storage folder are not its files.
    EXPECT_EQ(failure([&] { (void)folders.boundedRead(root() / "other.json", 1000); }), Kind::invalidCache);
    EXPECT_EQ(failure([&] { (void)folders.boundedRead(storage() / ".." / "other.json", 1000); }), Kind::invalidCache);
    EXPECT_EQ(failure([&] { folders.atomicWrite("x", root() / "other.json"); }), Kind::invalidCache);
    EXPECT_FALSE(fs::exists(root() / "other.json"));
}

// The file changes after the first chunk: grown past the limit, grown within it, shrunk.
TEST_F(AnnouncementFolderAccessTests, AFileThatChangesWhileReadIsRefused) {
    const std::size_t size = AnnouncementFolderAccess::readChunkBytes + 4000;
    const std::int64_t limit = 2 * AnnouncementFolderAccess::readChunkBytes;
    struct Case { const char* name; std::size_t newSize; Kind expected; };
    const Case cases[] = {
        {"grown past the limit", 2 * AnnouncementFolderAccess::readChunkBytes + 1, Kind::oversized},
        {"grown within the limit", size + 1000, Kind::invalidCache},
        {"shrunk", AnnouncementFolderAccess::readChunkBytes + 10, Kind::invalidCache},
    };
    for (const bool digesting : {false, true}) {
        for (const auto& [name, newSize, expected] : cases) {
            SCOPED_TRACE(std::string(name) + (digesting ? ", digest" : ", bytes"));
            test::writeFile(stateFile(), std::string(size, 'x'));
            bool changed = false;
            const auto folders = access({.afterWriteStep = {}, .afterReadChunk = [&, newSize = newSize] {
                                             if (changed) return;
                                             changed = true;
                                             fs::resize_file(stateFile(), newSize);
                                         }});
            EXPECT_EQ(failure([&] {
                          if (digesting) (void)folders.boundedDigest(stateFile(), limit);
                          else (void)folders.boundedRead(stateFile(), limit);
                      }),
                      expected);
        }
    }
}

TEST_F(AnnouncementFolderAccessTests, AWriteCreatesPrivateFoldersAndFilesWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(root());
        const ScopedUmask umask(mask);
        access().atomicWrite("bytes", mediaFile());
        EXPECT_EQ(test::readFile(mediaFile()), "bytes");
        for (const auto& folder : {root(), storage(), media()}) EXPECT_EQ(permissions(folder), 0700u) << folder;
        EXPECT_EQ(permissions(mediaFile()), 0600u);
        EXPECT_TRUE(temporaries(media()).empty());
    }
}

TEST_F(AnnouncementFolderAccessTests, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    fs::remove(stateFile());
    test::writeFile(stateFile() / "inside", "kept");
    EXPECT_EQ(failure([&] { access().atomicWrite("new", stateFile()); }), Kind::persistence);
    EXPECT_EQ(test::readFile(stateFile() / "inside"), "kept");
    EXPECT_TRUE(temporaries(storage()).empty());

    // A file where a folder must be created: the folder creation's own error.
    EXPECT_THROW(access().atomicWrite("new", stateFile() / "inside" / "x" / "y.json"), Error);
}

// A writer killed after each step of its write, in a child process that announces the step on a
// pipe and blocks there until it is killed.
TEST_F(AnnouncementFolderAccessTests, AKilledWriteLeavesTheOldOrTheNewFileAndATemporaryThatDoesNotBlockTheNext) {
    for (const std::string point : {"temporary-created", "written", "synced", "renamed"}) {
        SCOPED_TRACE(point);
        for (const auto& name : temporaries(storage())) fs::remove(storage() / name);
        test::writeFile(stateFile(), "old");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            const auto folders = access({.afterWriteStep = [&](std::string_view step) {
                                             if (step != point) return;
                                             const std::string line = point + "\n";
                                             (void)::write(fds[1], line.data(), line.size());
                                             for (;;) ::pause();
                                         },
                                         .afterReadChunk = {}});
            try {
                folders.atomicWrite("new", stateFile());
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(fds[1]);
        const std::string heard = test::readFirstLine(fds[0]);
        test::killAndReap(child);
        ASSERT_EQ(heard, point + "\n");

        const bool renamed = point == "renamed";
        EXPECT_EQ(test::readFile(stateFile()), renamed ? "new" : "old");
        const auto left = temporaries(storage());
        ASSERT_EQ(left.size(), renamed ? 0u : 1u);
        if (!renamed) {
            // ".news-" + 36 upper-case UUID characters + ".tmp".
            EXPECT_EQ(left[0].size(), 6u + 36u + 4u);
            const std::string text = left[0].substr(6, 36);
            const auto uuid = UUID::parse(text);
            ASSERT_TRUE(uuid) << left[0];
            EXPECT_EQ(uuid->uuidString(), text);
        }
        access().atomicWrite("next", stateFile());
        EXPECT_EQ(test::readFile(stateFile()), "next");
    }
}

}  // namespace
}  // namespace korvel
