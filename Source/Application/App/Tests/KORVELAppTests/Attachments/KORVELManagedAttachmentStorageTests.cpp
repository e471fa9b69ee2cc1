/*
 * Runs the managed attachment store on real temporary folders and checks what it leaves on disk. A
 * storage root holds a Sessions folder, and below it each Session has an Attachments tree for the
 * copied bytes and an AttachmentCommitJournal folder with one JSON record per attachment. The
 * tests hand that root in as an override, or leave the choice to the environment or to an
 * installed resolver. They then plant links, pipes, plain files and oversized records where the
 * store expects something else, and compare results, error numbers and surviving entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Storage = KORVELManagedAttachmentStorage;
using test::readFile;
using test::ScopedEnvironment;
using test::TemporaryFolder;
using test::thrownError;
using test::writeFile;

// The digest is 64 times 'c': well formed, but not the hash of the bytes the tests store. That
// does no harm here, because writeManagedCopy gets an id, a name and bytes but no record to
// compare them with.
KORVELAcceptedAttachment attachment(const std::string& displayName) {
    KORVELAcceptedAttachment value;
    value.id = UUID::random();
    value.displayName = displayName;
    value.byteCount = 5;
    value.contentSHA256 = std::string(64, 'c');
    return value;
}

// lstat reports on the entry itself, so a link in place of a file or folder would show its own
// mode and not that of its target. The mask 07777 keeps the set-id and sticky bits, so a
// comparison with 0600 or 0700 also fails if one of those is set.
mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Hidden names are included, so a temporary file left behind shows up in the comparison. The order
// of a directory iterator is unspecified: callers expect a single name or sort the result first.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Installs a root resolver for one test.
class ScopedRootResolver final {
public:
    // replaceRootResolver returns the resolver it displaces, which is kept until the destructor
    // puts it back. The resolver is static state shared by all users of the store, so it must be
    // restored even when a failed ASSERT leaves the test early.
    explicit ScopedRootResolver(Storage::RootResolver resolver) : previous_(Storage::replaceRootResolver(std::move(resolver))) {}
    ~ScopedRootResolver() { Storage::replaceRootResolver(std::move(previous_)); }

private:
    Storage::RootResolver previous_;
};

// GoogleTest builds a new fixture for each test, so each one gets its own folder and Session UUID.
// The root is only a path at first and does not exist until a writer or the test makes it. It is
// computed from `folder`, which therefore has to be declared before it.
class ManagedAttachmentStorageTests : public ::testing::Test {
protected:
    TemporaryFolder folder;
    fs::path root = folder / "root";
    UUID session = UUID::random();

    // Spelled out by hand and not asked from Storage, so that the tests notice if the layout on
    // disk changes.
    fs::path sessionFolder() const { return root / "Sessions" / session.uuidString(); }
    fs::path journal() const { return sessionFolder() / "AttachmentCommitJournal"; }
};

TEST_F(ManagedAttachmentStorageTests, OverrideHoldsTheWholeLayoutAndLeavesTheDataFolderAlone) {
    // A data folder that is a file: any attempt to make or use it fails.
    writeFile(folder / "data", "not a folder");
    const ScopedEnvironment dataHome("XDG_DATA_HOME", (folder / "data").c_str());
    const ScopedEnvironment storageRoot("KORVEL_STORAGE_ROOT", nullptr);
    // The counter-check: without an override the call fails on the unusable data folder. Only
    // because of this do the successes below prove that an override never goes near it.
    EXPECT_TRUE(thrownError<FileError>([&] { Storage::pendingAttachmentCommitDirectory(session); }));

    const auto notes = attachment("notes/today.txt");
    const auto record = Storage::writePendingAttachmentCommit(notes, session, root, Date{42});
    const fs::path recordPath = journal() / (notes.id.uuidString() + ".json");
    // The empty last component stands for a trailing separator. std::filesystem compares paths
    // element by element, so "x/" and "x" are unequal and the form returned by the store matters.
    EXPECT_EQ(Storage::pendingAttachmentCommitDirectory(session, root), journal() / "");
    EXPECT_TRUE(fs::is_regular_file(recordPath));
    EXPECT_EQ(record.relativeFileName, "today.txt");
    EXPECT_EQ(decodedPendingAttachmentCommit(readFile(recordPath)), record);

    const fs::path copy = Storage::writeManagedCopy(root, session, notes.id, record.relativeFileName, "hello");
    EXPECT_EQ(copy, sessionFolder() / "Attachments" / notes.id.uuidString() / "today.txt");
    // Ties two ways to the same file together: the path derived from the attachment alone, joined
    // to the attachments folder, must name what the writer returned. Here that is the attachment's
    // UUID followed by "today.txt".
    EXPECT_EQ(Storage::managedAttachmentsDirectory(session, root) / notes.managedRelativePath(), copy);
    EXPECT_EQ(readFile(copy), "hello");
    // A single entry also means that the temporary file used for writing is gone.
    EXPECT_EQ(entries(copy.parent_path()), std::vector<std::string>{"today.txt"});
    EXPECT_EQ(Storage::pendingAttachmentCommits(session, root), std::vector{record});
    EXPECT_EQ(readFile(folder / "data"), "not a folder");

    // Files 0600, every folder made 0700.
    EXPECT_EQ(permissions(copy), 0600u);
    EXPECT_EQ(permissions(recordPath), 0600u);
    // The intermediate folders are listed one by one, because a writer that makes a whole chain at
    // once could restrict just the last one.
    for (const fs::path& made : {root, root / "Sessions", sessionFolder(), journal(), sessionFolder() / "Attachments",
                                 copy.parent_path()}) {
        EXPECT_EQ(permissions(made), 0700u) << made;
    }
}

TEST_F(ManagedAttachmentStorageTests, DefaultRootFollowsTheEnvironmentAndMakesOnlyTheDataFolder) {
    const fs::path data = folder / "share" / "data";
    // The data folder is two levels deep and neither level exists yet, so creating it has to make
    // the parent as well.
    const ScopedEnvironment dataHome("XDG_DATA_HOME", data.c_str());
    {
        // With no storage root named, the default is the application's directory name below
        // XDG_DATA_HOME. This inner scope ends before the variable is set to a real path further
        // down.
        const ScopedEnvironment storageRoot("KORVEL_STORAGE_ROOT", nullptr);
        const fs::path expected = data / KORVELStoragePaths::directoryName() / "";
        EXPECT_EQ(Storage::applicationRoot(std::nullopt, false), expected);
        EXPECT_FALSE(fs::exists(data)) << "nothing is made without create";
        EXPECT_EQ(Storage::applicationRoot(std::nullopt, true), expected);
        EXPECT_EQ(permissions(data), 0700u);
        EXPECT_FALSE(fs::exists(expected)) << "the root itself is made by the writers";
        // An override comes back exactly as given, without the trailing separator that the default
        // root has.
        EXPECT_EQ(Storage::applicationRoot(folder / "elsewhere", true), folder / "elsewhere");
    }
    // Clears what the create call above made, so that the last check can tell whether a named root
    // makes the data folder again.
    fs::remove_all(folder / "share");
    const ScopedEnvironment storageRoot("KORVEL_STORAGE_ROOT", root.c_str());
    EXPECT_EQ(Storage::applicationRoot(std::nullopt, true), root / "");
    EXPECT_FALSE(fs::exists(folder / "share")) << "a named root needs no data folder";
}

// The record's file is named after the attachment's UUID, so a second write with the same id lands
// on the same file. Name, size and date all change, and the listing must show just the second
// version, not a mixture or a pair.
TEST_F(ManagedAttachmentStorageTests, AnExistingRecordIsReplacedWhole) {
    auto first = attachment("a.txt");
    Storage::writePendingAttachmentCommit(first, session, root, Date{1});
    auto second = first;
    second.displayName = "folder/b.txt";
    second.byteCount = 77;
    const auto replaced = Storage::writePendingAttachmentCommit(second, session, root, Date{2});
    EXPECT_EQ(Storage::pendingAttachmentCommits(session, root), std::vector{replaced});
    EXPECT_EQ(replaced.relativeFileName, "b.txt");
    EXPECT_EQ(entries(journal()), std::vector<std::string>{first.id.uuidString() + ".json"}) << "no temporary file stays";
}

// Each entry alone in the journal folder; only the listed ones are returned, and listing
// changes none of them.
TEST_F(ManagedAttachmentStorageTests, ListingReturnsOnlyWellFormedRecordsAndTouchesNothing) {
    const UUID id = UUID::random();
    const std::string name = id.uuidString() + ".json";
    // Carries the random id of its own attachment, which differs from the id in the file name. It
    // is used unchanged for the case of a record that names another UUID, while withID makes the
    // two agree.
    const auto valid = PendingAttachmentCommit::staging(attachment("x.txt"), Date{3});
    auto withID = [&](PendingAttachmentCommit record) {
        record.attachmentID = id;
        return record;
    };
    const std::string validText = encodedPendingAttachmentCommit(withID(valid));
    // Trailing spaces are legal JSON whitespace, so the record stays valid and only its size
    // changes: 65536 bytes are still listed, 65537 are not. The size asked for must not be below
    // that of validText, or the unsigned subtraction would wrap.
    auto padded = [&](std::size_t size) { return validText + std::string(size - validText.size(), ' '); };
    auto schemaTwo = withID(valid);
    schemaTwo.schemaVersion = 2;
    std::string lowerName = name;
    // std::tolower is defined only for values of unsigned char and EOF, hence the inner cast.
    for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::function<void(const fs::path& journal)> plant;
        bool listed;
    };
    // A refused case breaks one rule at a time and keeps the rest valid where it can, so an empty
    // listing points to that rule. The link, for example, leads to a record that would be accepted
    // as a plain file.
    const std::vector<Case> cases = {
        {"valid record", [&](const fs::path& j) { writeFile(j / name, validText); }, true},
        {"65,536 bytes", [&](const fs::path& j) { writeFile(j / name, padded(65536)); }, true},
        {"lower-case name", [&](const fs::path& j) { writeFile(j / lowerName, validText); }, false},
        {"schemaVersion 2", [&](const fs::path& j) { writeFile(j / name, encodedPendingAttachmentCommit(schemaTwo)); }, false},
        {"link to a valid record",
         [&](const fs::path& j) {
             writeFile(folder / "outside.json", validText);
             fs::create_symlink(folder / "outside.json", j / name);
         },
         false},
        {"names another UUID", [&](const fs::path& j) { writeFile(j / name, encodedPendingAttachmentCommit(valid)); }, false},
        {"hidden", [&](const fs::path& j) { writeFile(j / ".x.json", validText); }, false},
        {"other extension", [&](const fs::path& j) { writeFile(j / (id.uuidString() + ".txt"), validText); }, false},
        {"x.txt", [&](const fs::path& j) { writeFile(j / "x.txt", validText); }, false},
        {"folder", [&](const fs::path& j) { fs::create_directories(j / name); }, false},
        {"malformed JSON", [&](const fs::path& j) { writeFile(j / name, validText.substr(0, validText.size() - 1)); }, false},
        {"65,537 bytes", [&](const fs::path& j) { writeFile(j / name, padded(65537)); }, false},
        // Opening a pipe for reading would wait for a writer forever.
        {"pipe", [&](const fs::path& j) { ASSERT_EQ(::mkfifo((j / name).c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases share one fixture, so the whole root is rebuilt for each. outside.json lies beside
        // the root and has to be removed separately.
        fs::remove_all(root);
        fs::remove(folder / "outside.json");
        fs::create_directories(journal());
        c.plant(journal());

        struct Seen {
            std::string bytes;
            timespec modified;
        };
        // Records name, bytes and modification time to the nanosecond, so that a listing which
        // deletes, repairs or rewrites an entry is caught. Comparing bytes alone would miss a
        // rewrite with the same content.
        auto snapshot = [&] {
            std::map<std::string, Seen> seen;
            for (const auto& entry : fs::directory_iterator(journal())) {
                struct stat status {};
                EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
                // is_regular_file follows links, so links are excluded by a second test. Folders,
                // links and pipes get an empty string, since reading the pipe here would block the
                // test itself.
                seen[entry.path().filename().string()] = {
                    entry.is_regular_file() && !entry.is_symlink() ? readFile(entry.path()) : std::string(), status.st_mtim};
            }
            return seen;
        };
        const auto before = snapshot();

        const auto listed = Storage::pendingAttachmentCommits(session, root);
        if (c.listed) {
            EXPECT_EQ(listed, std::vector{withID(valid)});
        } else {
            EXPECT_TRUE(listed.empty());
        }
        const auto after = snapshot();
        // Equal sizes rule out added entries, and at() throws if one from before has vanished.
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [entryName, seen] : before) {
            EXPECT_EQ(after.at(entryName).bytes, seen.bytes) << entryName;
            EXPECT_EQ(after.at(entryName).modified.tv_sec, seen.modified.tv_sec) << entryName;
            EXPECT_EQ(after.at(entryName).modified.tv_nsec, seen.modified.tv_nsec) << entryName;
        }
    }
}

TEST_F(ManagedAttachmentStorageTests, ListingNeverReachesTheJournalThroughALink) {
    const auto record = Storage::writePendingAttachmentCommit(attachment("a.txt"), session, folder / "real", Date{1});
    fs::create_directories(sessionFolder());
    // The link leads to a journal holding a valid record. Listing the real root returns that
    // record, so the empty result under `root` comes from the link and not from a bad record.
    fs::create_symlink(folder / "real" / "Sessions" / session.uuidString() / "AttachmentCommitJournal", journal());
    EXPECT_TRUE(Storage::pendingAttachmentCommits(session, root).empty());
    EXPECT_EQ(Storage::pendingAttachmentCommits(session, folder / "real"), std::vector{record});
    EXPECT_TRUE(Storage::pendingAttachmentCommits(UUID::random(), root).empty()) << "a Session without a journal";
}

TEST_F(ManagedAttachmentStorageTests, RemovingRecordsAndSessions) {
    const auto kept = attachment("kept.txt");
    const auto removed = attachment("removed.txt");
    Storage::writePendingAttachmentCommit(kept, session, root);
    const auto keptRecord = Storage::pendingAttachmentCommits(session, root);
    Storage::writePendingAttachmentCommit(removed, session, root);

    Storage::removePendingAttachmentCommit(removed.id, session, root);
    EXPECT_EQ(Storage::pendingAttachmentCommits(session, root), keptRecord);
    // Records, journals and Sessions that are not there.
    EXPECT_NO_THROW(Storage::removePendingAttachmentCommit(removed.id, session, root));
    EXPECT_NO_THROW(Storage::removePendingAttachmentCommit(kept.id, UUID::random(), root));
    EXPECT_NO_THROW(Storage::removePendingAttachmentCommit(kept.id, session, folder / "missing"));

    // The Session goes with everything in it; a link inside is removed, its target kept.
    Storage::writeManagedCopy(root, session, kept.id, "kept.txt", "bytes");
    writeFile(folder / "outside" / "keep.txt", "outside");
    fs::create_symlink(folder / "outside", sessionFolder() / "Attachments" / "link");
    Storage::removeManagedSessionCopies(session, root);
    // symlink_status does not follow links, so even a dangling link left in the Session's place
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessionFolder())));
    EXPECT_TRUE(fs::is_directory(root / "Sessions"));
    EXPECT_EQ(readFile(folder / "outside" / "keep.txt"), "outside");

    // The default root: a Session that never stored anything gets no folder.
    const ScopedEnvironment storageRoot("KORVEL_STORAGE_ROOT", (folder / "default").c_str());
    // Two states of the default root are tried: first Sessions exists without this Session's
    // folder, then the root itself is gone. Removal must succeed in both and create neither.
    fs::create_directories(folder / "default" / "Sessions");
    const UUID never = UUID::random();
    EXPECT_NO_THROW(Storage::removeManagedSessionCopies(never));
    EXPECT_NO_THROW(StorageRootAttachmentImportService().removeManagedSessionCopies(never));
    EXPECT_TRUE(fs::is_empty(folder / "default" / "Sessions"));
    fs::remove_all(folder / "default");
    EXPECT_NO_THROW(Storage::removeManagedSessionCopies(never));
    EXPECT_FALSE(fs::exists(folder / "default"));
}

TEST_F(ManagedAttachmentStorageTests, NothingIsRemovedThroughALinkedSessionsFolder) {
    writeFile(folder / "outside" / session.uuidString() / "AttachmentCommitJournal" / "record.json", "{}");
    fs::create_directories(root);
    fs::create_symlink(folder / "outside", root / "Sessions");
    // Following the link would reach a real folder with this Session's UUID and delete it. A
    // linked folder is reported as ELOOP, unlike a missing one, which removal accepts silently.
    const auto error = thrownError<FileError>([&] { Storage::removeManagedSessionCopies(session, root); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorNumber(), ELOOP);
    // The id is random, so no such record exists, yet the call still fails: the linked folder is
    // refused before the absence of the record can count as success.
    EXPECT_TRUE(thrownError<FileError>([&] { Storage::removePendingAttachmentCommit(UUID::random(), session, root); }));
    EXPECT_TRUE(fs::exists(folder / "outside" / session.uuidString() / "AttachmentCommitJournal" / "record.json"));
}

TEST_F(ManagedAttachmentStorageTests, AFailingResolverMakesTheStoreEmptyAndWritesFail) {
    // Stands in for a default root that cannot be found. Listing answers with nothing and the
    // attachments directory with a path that does not exist, while writing and removing pass the
    // error on, so that no caller takes them for done.
    const ScopedRootResolver failing([](bool) -> fs::path { throw FileError("found", "Application Support", EACCES); });
    const auto notes = attachment("notes.txt");
    EXPECT_TRUE(Storage::pendingAttachmentCommits(session).empty());
    EXPECT_EQ(Storage::managedAttachmentsDirectory(session), fs::path("/nonexistent"));
    EXPECT_TRUE(thrownError<FileError>([&] { Storage::writePendingAttachmentCommit(notes, session); }));
    EXPECT_TRUE(thrownError<FileError>([&] { Storage::removePendingAttachmentCommit(notes.id, session); }));
    EXPECT_TRUE(thrownError<FileError>([&] { Storage::removeManagedSessionCopies(session); }));
    // An override needs no resolver.
    EXPECT_NO_THROW(Storage::writePendingAttachmentCommit(notes, session, root));
}

TEST_F(ManagedAttachmentStorageTests, WriterNeverLeavesTheRootThroughALink) {
    fs::create_directories(folder / "outside");
    fs::create_directories(sessionFolder());
    // The link sits in the middle of the path, where an ordinary open or mkdir would follow it and
    // put the copy into `outside`.
    fs::create_symlink(folder / "outside", sessionFolder() / "Attachments");
    const auto error = thrownError<FileError>([&] { Storage::writeManagedCopy(root, session, UUID::random(), "a.txt", "bytes"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorNumber(), ELOOP);
    EXPECT_TRUE(fs::is_empty(folder / "outside"));

    // The journal folder is made the same way.
    fs::create_symlink(folder / "outside", journal());
    EXPECT_TRUE(thrownError<FileError>([&] { Storage::writePendingAttachmentCommit(attachment("a.txt"), session, root); }));
    EXPECT_TRUE(fs::is_empty(folder / "outside"));
}

TEST_F(ManagedAttachmentStorageTests, WriterRefusesAFileInPlaceOfAFolderAndUnusableNames) {
    const UUID id = UUID::random();
    // A plain file occupies the name of the attachment's folder. The writer must report ENOTDIR
    // and leave that file as it was, not clear it away to make room.
    writeFile(sessionFolder() / "Attachments" / id.uuidString(), "in the way");
    const auto error = thrownError<FileError>([&] { Storage::writeManagedCopy(root, session, id, "a.txt", "bytes"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorNumber(), ENOTDIR);
    EXPECT_EQ(entries(sessionFolder() / "Attachments"), std::vector<std::string>{id.uuidString()});
    EXPECT_EQ(readFile(sessionFolder() / "Attachments" / id.uuidString()), "in the way");

    // A usable name is exactly one real path component. The last entry shows that taking the last
    // component of a display name is not enough, since "notes/.." still yields a refused name. The
    // check comes before any folder is made for the fresh id.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", lastPathComponent("notes/..")}) {
        const UUID fresh = UUID::random();
        const auto refused = thrownError<FileError>([&] { Storage::writeManagedCopy(root, session, fresh, name, "bytes"); });
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(refused->errorNumber(), EINVAL) << name;
        EXPECT_FALSE(fs::exists(sessionFolder() / "Attachments" / fresh.uuidString())) << name;
    }
}

TEST_F(ManagedAttachmentStorageTests, WriterReplacesNothingButItsOwnFile) {
    const UUID id = UUID::random();
    EXPECT_EQ(readFile(Storage::writeManagedCopy(root, session, id, "a.txt", "first")), "first");
    // The second write to the same id and name replaces the first, this time with 3 << 20 =
    // 3145728 bytes, far more than one small write.
    EXPECT_EQ(readFile(Storage::writeManagedCopy(root, session, id, "a.txt", std::string(3 << 20, 'x'))).size(), 3u << 20);
    // A folder in the copy's place stays and the temporary file goes.
    fs::create_directories(sessionFolder() / "Attachments" / id.uuidString() / "b.txt" / "inside");
    // A non-empty folder cannot be replaced by a file, so putting the copy in place fails after
    // its bytes were prepared. The two names left show that the earlier copy and the folder both
    // survive.
    EXPECT_TRUE(thrownError<FileError>([&] { Storage::writeManagedCopy(root, session, id, "b.txt", "bytes"); }));
    std::vector<std::string> names = entries(sessionFolder() / "Attachments" / id.uuidString());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace korvel
