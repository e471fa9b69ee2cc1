/*
 * Checks that making a JSONFileUserDefaults clears away the temporary files that interrupted
 * rewrites of its file left behind, and touches nothing else. One test surrounds a single true
 * leftover with names and file kinds that come close. The other kills a writing child process
 * fifty times, then opens the store once more and compares its values with the last ones the child
 * reported through a pipe.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no specified order, so the names are sorted to make lists comparable.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Matches by prefix alone, which is wider than what the store removes, so a leftover with an odd
// ending would still show up here.
std::vector<std::string> temporaryFilesIn(const fs::path& folder) {
    std::vector<std::string> names = namesIn(folder);
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(".defaults.json.tmp-"); });
    return names;
}

TEST(JSONFileUserDefaultsSweep, MakingTheStoreRemovesOnlyTheTemporaryFilesOfItsOwnFile) {
    test::TemporaryFolder folder;
    const fs::path settings = folder / "KORVELTessary";
    fs::create_directories(settings);
    const fs::path file = settings / "defaults.json";
    test::writeFile(file, "{\"kept\": true}");
    const fs::path outside = folder / "outside.json";
    test::writeFile(outside, "not the store's");
    // A name qualifies with a leading dot, the store's file name, ".tmp-" and exactly twelve
    // lowercase hexadecimal digits. Each entry here breaks one or more of these.
    const std::vector<std::string> others{
        "defaults.json.unreadable",           // a damaged file moved aside
        "notes.tmp-0123456789ab",             // another file's
        ".other.json.tmp-0123456789ab",       // another file's
        ".defaults.json.tmp-0123456789AB",    // not a name this process makes
        ".defaults.json.tmp-0123456789a",     // one digit short
        ".defaults.json.tmp-0123456789abc",   // one digit over
        ".defaults.json.tmp-0123456789ag",    // not hexadecimal
        "defaults.json.tmp-0123456789ab",     // no leading dot
    };
    for (const std::string& name : others) test::writeFile(settings / name, "kept");
    // The one entry that should disappear: a fitting name on a regular file.
    test::writeFile(settings / ".defaults.json.tmp-0123456789ab", std::string(4096, 'x'));
    // This link and the folder below have fully fitting names, so only their kind keeps them from
    // being removed.
    fs::create_symlink(outside, settings / ".defaults.json.tmp-fedcba987654");
    fs::create_directory(settings / ".defaults.json.tmp-00000000aaaa");

    // Construction alone does the clearing; nothing is written through this store.
    const JSONFileUserDefaults defaults(file);
    EXPECT_EQ(defaults.boolean("kept"), true);
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"defaults.json", ".defaults.json.tmp-fedcba987654", ".defaults.json.tmp-00000000aaaa"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(settings), expected);
    // The link is left, and what it names untouched.
    EXPECT_TRUE(fs::is_symlink(settings / ".defaults.json.tmp-fedcba987654"));
    EXPECT_EQ(test::readFile(outside), "not the store's");

    // A missing folder is no error: nothing was written there yet.
    EXPECT_NO_THROW(JSONFileUserDefaults(folder / "missing" / "defaults.json"));
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST(JSONFileUserDefaultsSweep, AStartAfterCrashedRewritesLeavesNoTemporaryFileAndTheLastValues) {
    test::TemporaryFolder folder;
    const fs::path file = folder / "defaults.json";
    // Over 200 KiB per rewrite makes each one take longer, so a kill is more likely to land inside
    // it.
    const std::string profiles(200 * 1024, 'p');
    std::int64_t lastWritten = -1, lastReported = -1;
    std::size_t leftBehind = 0;
    for (int crash = 0; crash < 50; ++crash) {
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reports[0]);
            // Starting the store here already clears what the previous killed child left.
            JSONFileUserDefaults defaults(file);
            // Starts at 0 on an empty store and otherwise goes on from the stored counter, so
            // values keep rising across crashes.
            std::int64_t next = defaults.integer("counter").value_or(-1) + 1;
            for (;; ++next) {
                // Two separate rewrites, profiles first. A kill between them leaves profiles one
                // step ahead of the counter, which the last check allows for.
                defaults.setText("profiles", profiles + std::to_string(next));
                defaults.setInteger("counter", next);
                // Sent after both writes have returned, so a reported number is already stored.
                // _exit skips destructors, so the child cannot delete the folder it shares with
                // the parent.
                if (::write(reports[1], &next, sizeof next) != sizeof next) ::_exit(2);
            }
        }
        ::close(reports[1]);
        // Killed after its second report, in the middle of the next rewrite or near it.
        for (int heard = 0; heard < 2;) {
            std::int64_t value = 0;
            ASSERT_EQ(::read(reports[0], &value, sizeof value), static_cast<ssize_t>(sizeof value)) << "the writer stopped";
            lastReported = value;
            ++heard;
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Tells a killed child from one that left through _exit(2).
        ASSERT_TRUE(WIFSIGNALED(status));
        // Reports sent before the kill may still wait in the pipe. The loop ends because both
        // write ends are closed by now, the parent's own and the dead child's; an open one would
        // make read block.
        std::int64_t value = 0;
        while (::read(reports[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) lastReported = value;
        ::close(reports[0]);
        lastWritten = lastReported;
        // Counted before the next start clears them. The number is recorded and not checked, since
        // it depends on where the kills happened to land.
        leftBehind += temporaryFilesIn(folder.path()).size();
    }
    RecordProperty("temporaryFilesSeenBetweenStarts", static_cast<int>(leftBehind));

    const JSONFileUserDefaults defaults(file);
    EXPECT_EQ(temporaryFilesIn(folder.path()), std::vector<std::string>{});
    // The last reported write, or the one after it when the kill came between its rename and its
    // report.
    const std::optional<std::int64_t> counter = defaults.integer("counter");
    ASSERT_TRUE(counter);
    EXPECT_TRUE(*counter == lastWritten || *counter == lastWritten + 1) << *counter << " after " << lastWritten;
    const std::optional<std::string> stored = defaults.text("profiles");
    ASSERT_TRUE(stored);
    // With the counter at 7, profiles ends in 7, or in 8 when the kill came after the profiles
    // write for 8 and before its counter write.
    EXPECT_TRUE(*stored == profiles + std::to_string(*counter) || *stored == profiles + std::to_string(*counter + 1));
}

}  // namespace
}  // namespace korvel
