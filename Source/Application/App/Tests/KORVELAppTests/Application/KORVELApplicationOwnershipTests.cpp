/*
 * Tests how one copy of the application claims a data folder, with real files, flock locks and
 * Unix sockets in temporary folders. Acquiring locks a file in the root and writes the owner's
 * process id and bundle identifier into it; the tests play another copy by holding that lock
 * through an open file of their own. A refusal is an error whose kind selects the alert, and if
 * the record names the running owner, that process is also asked over a socket to activate. Build
 * numbers tell older copies apart, and the remaining tests cover the release identity and the
 * defaults store.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Application/KORVELApplicationActivation.h"
#include "Application/KORVELApplicationOwnership.h"
#include "Application/KORVELReleaseIdentity.h"
#include "Foundation/StandardUserDefaults.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Ownership = KORVELApplicationOwnership;
using OwnershipError = KORVELApplicationOwnership::OwnershipError;

// The identifier and the alert texts are written out here and not taken from the code under test,
// so a change to any of them fails a test.
constexpr std::string_view identifier = "app.korvel.Tessary";
constexpr const char* dataAlertMessage = "KORVEL could not safely open its data";
constexpr const char* dataAlertInformative =
    "Application data could not be locked for exclusive use. Check access to your data folder and try again. Your Sessions "
    "have not been opened or changed.";
constexpr const char* runningAlertMessage = "KORVEL is already running";
constexpr const char* runningAlertInformative =
    "Use the running copy, or quit it before opening this one. Your Sessions have not been opened or changed by this copy.";

// lstat describes the entry itself, so a symbolic link cannot pass for its target. The mask keeps
// the set-id and sticky bits too, so a stray one would fail the comparison.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Spells the record out by hand, because lock files are compared with it byte for byte: the key
// order, the missing spaces and the missing final newline all count.
std::string ownerRecord(long processID, std::string_view bundleIdentifier = identifier) {
    return "{\"processID\":" + std::to_string(processID) + ",\"bundleIdentifier\":\"" + std::string(bundleIdentifier) + "\"}";
}

// Holds the lock the way another running copy does: its own open file, locked, with `record` in it.
FileDescriptor holdLock(const std::filesystem::path& root, std::string_view record) {
    std::filesystem::create_directories(root);
    // An flock lock belongs to the open file description, so a separate open conflicts even within
    // one process and no second process is needed. The caller has to keep the returned descriptor,
    // since closing it releases the lock.
    FileDescriptor descriptor(::open((root / Ownership::lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(descriptor.valid());
    EXPECT_EQ(::flock(descriptor.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::ftruncate(descriptor.get(), 0), 0);
    EXPECT_EQ(::pwrite(descriptor.get(), record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    return descriptor;
}

// Collects alerts in the order they come and answers each with a default response, so nothing
// waits for a user.
class RecordingPresenter final : public KORVELAlertPresenting {
public:
    std::vector<KORVELAlert> alerts;
    KORVELAlertResponse present(const KORVELAlert& alert) override {
        alerts.push_back(alert);
        return {};
    }
};

bool hasPendingConnection(int listening) {
    pollfd entry{listening, POLLIN, 0};
    // A listening socket polls as readable while a connection waits to be accepted. The timeout of
    // 0 makes this a look without waiting, and the connection stays in the queue for accept.
    return ::poll(&entry, 1, 0) == 1;
}

}  // namespace

TEST(KORVELApplicationOwnership, FirstAcquireMakesPrivateRootAndRecordsTheOwnerExactly) {
    TemporaryFolder folder;
    // The storage root comes as a directory path, and its parents may not exist yet either.
    const auto root = folder / "data" / "KORVELTessary";
    {
        auto ownership = Ownership::acquire(root.string() + "/", identifier);
        EXPECT_GE(ownership.descriptor(), 0);
        EXPECT_EQ(modeOf(root), 0700u);
        // The parent folder did not exist either, and it must come out as private as the root
        // itself.
        EXPECT_EQ(modeOf(folder / "data"), 0700u);
        EXPECT_EQ(modeOf(root / ".application-owner.lock"), 0600u);
        EXPECT_EQ(readWholeFile(root / ".application-owner.lock"), ownerRecord(::getpid()));
    }
    // Released with the object; the file stays and the next owner rewrites it.
    writeFileAtomically(root / ".application-owner.lock", ownerRecord(1, "someone.else") + "\n", 0644);
    // The file now holds another owner's record with a trailing newline and has the mode 0644. The
    // checks below expect the content to be replaced exactly and the mode to return to 0600.
    auto again = Ownership::acquire(root, identifier);
    EXPECT_EQ(readWholeFile(root / ".application-owner.lock"), ownerRecord(::getpid()));
    EXPECT_EQ(modeOf(root / ".application-owner.lock"), 0600u);
}

TEST(KORVELApplicationOwnership, RefusesLockFilesAndRootsItCannotTrust) {
    struct Case {
        const char* name;
        // Prepares the folder and returns the root to acquire.
        std::function<std::filesystem::path(const std::filesystem::path& folder)> prepare;
        OwnershipError::Case expected;
        // Stays 0 where the location itself is refused. The unavailable cases carry the errno of
        // the failed open.
        int errorNumber = 0;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"lock file is a symbolic link",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder / "root");
             writeFile(folder / "elsewhere", "keep");
             // ELOOP is what open reports for a symbolic link in the last place of a path when it
             // is told not to follow one.
             std::filesystem::create_symlink(folder / "elsewhere", folder / "root" / ".application-owner.lock");
             return folder / "root";
         },
         OwnershipError::Case::unavailable, ELOOP, false},
        {"lock file is a directory",
         [](const std::filesystem::path& folder) {
             // EISDIR is what open reports when a directory is to be opened for writing.
             std::filesystem::create_directories(folder / "root" / ".application-owner.lock");
             return folder / "root";
         },
         OwnershipError::Case::unavailable, EISDIR, false},
        {"lock file has a second hard link",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder / "root");
             writeFile(folder / "root" / ".application-owner.lock", "");
             // The second name makes the same file reachable from outside the root. Opening it
             // would succeed, so only a look at the link count can tell.
             std::filesystem::create_hard_link(folder / "root" / ".application-owner.lock", folder / "second");
             return folder / "root";
         },
         OwnershipError::Case::unsafeLocation, 0, false},
        {"lock file belongs to another user",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder / "root");
             writeFile(folder / "root" / ".application-owner.lock", "");
             EXPECT_EQ(::chown((folder / "root" / ".application-owner.lock").c_str(), 65534, 65534), 0);
             return folder / "root";
         },
         OwnershipError::Case::unsafeLocation, 0, true},
        {"an ancestor of the root is a symbolic link",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder / "real");
             std::filesystem::create_directory_symlink(folder / "real", folder / "linked");
             // The last two folders do not exist, so the refusal has to come from checking the
             // ancestors. Checking the root alone would find nothing there.
             return folder / "linked" / "Support" / "KORVELTessary";
         },
         OwnershipError::Case::unsafeLocation, 0, false},
        {"the root itself is a symbolic link",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder / "real");
             std::filesystem::create_directory_symlink(folder / "real", folder / "root");
             return folder / "root";
         },
         OwnershipError::Case::unsafeLocation, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
        TemporaryFolder folder;
        const auto root = c.prepare(folder.path());
        const auto error = thrownError<OwnershipError>([&] { Ownership::acquire(root, identifier); });
        // ASSERT leaves the whole test function, so a case that acquires the root by mistake also
        // ends the cases after it. It also protects the dereferences below.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.expected);
        EXPECT_EQ(error->errorNumber(), c.errorNumber);
        // Both kinds of refusal show the same alert; they differ only in what the error itself
        // carries.
        const auto alert = Ownership::launchFailureAlert(*error);
        EXPECT_EQ(alert.messageText, dataAlertMessage);
        EXPECT_EQ(alert.informativeText, dataAlertInformative);
        EXPECT_EQ(alert.style, KORVELAlert::Style::warning);
        EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
        EXPECT_FALSE(alert.checkBox);
    }
    // Nothing was written through the refused link.
    TemporaryFolder folder;
    // Relies on the symbolic link case being the first in the table, since the file "elsewhere"
    // comes from it.
    cases.front().prepare(folder.path());
    EXPECT_THROW(Ownership::acquire(folder / "root", identifier), OwnershipError);
    EXPECT_EQ(readWholeFile(folder / "elsewhere"), "keep");
}

TEST(KORVELApplicationOwnership, HeldLockNamesItsOwnerOnlyWhenTheRecordIsOurs) {
    struct Case {
        const char* name;
        std::string record;
        // None means that the lock is known to be held but the record does not say by whom.
        std::optional<std::int32_t> expected;
    };
    // Each row after the first spoils one thing about the record, and the owner is then left
    // unnamed. The last process id is 2 to the power of 32: cut to 32 bits it would become 0, so
    // it has to be rejected and not converted.
    const std::vector<Case> cases = {
        {"our identifier", ownerRecord(4242), 4242},
        {"another identifier", ownerRecord(4242, "app.korvel.Other"), std::nullopt},
        {"corrupt record", "{\"processID\":42", std::nullopt},
        {"empty file", "", std::nullopt},
        {"identifier missing", "{\"processID\":4242}", std::nullopt},
        {"process id as text", "{\"processID\":\"4242\",\"bundleIdentifier\":\"app.korvel.Tessary\"}", std::nullopt},
        {"process id beyond 32 bits", ownerRecord(4294967296L), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto root = folder / "root";
        // Has to live until the end of the loop body, because its lock is what makes acquire fail.
        const FileDescriptor other = holdLock(root, c.record);
        const auto error = thrownError<OwnershipError>([&] { Ownership::acquire(root, identifier); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), OwnershipError::Case::alreadyRunning);
        EXPECT_EQ(error->processID(), c.expected);
        // The copy that is refused must not write to the file, not even to replace a corrupt or
        // empty record.
        EXPECT_EQ(readWholeFile(root / ".application-owner.lock"), c.record);
        const auto alert = Ownership::launchFailureAlert(*error);
        EXPECT_EQ(alert.messageText, runningAlertMessage);
        EXPECT_EQ(alert.informativeText, runningAlertInformative);
        EXPECT_EQ(alert.style, KORVELAlert::Style::warning);
        EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    }
}

TEST(KORVELApplicationOwnership, SecondAcquireInOneProcessIsRefusedAndChangesNothing) {
    TemporaryFolder folder;
    auto first = Ownership::acquire(folder / "root", identifier);
    const std::string before = readWholeFile(folder / "root" / ".application-owner.lock");
    // The first owner is still alive, and the second attempt opens the file anew, so the two locks
    // conflict within this process. The record therefore names this very process.
    const auto error = thrownError<OwnershipError>([&] { Ownership::acquire(folder / "root", identifier); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), OwnershipError::Case::alreadyRunning);
    EXPECT_EQ(error->processID(), ::getpid());
    EXPECT_EQ(readWholeFile(folder / "root" / ".application-owner.lock"), before);
}

TEST(KORVELApplicationOwnership, FileSystemErrorsShowTheDataAlert) {
    const FileError error("create the folder", "/nowhere", EACCES);
    // An error from the file system says nothing about another copy, so it leads to the alert
    // about the data and not to the one about a running copy.
    const auto alert = Ownership::launchFailureAlert(error);
    EXPECT_EQ(alert.messageText, dataAlertMessage);
    EXPECT_EQ(alert.informativeText, dataAlertInformative);
    EXPECT_EQ(OwnershipError::unsafeLocation().description(),
              "The operation couldn’t be completed. (KORVELTessary.KORVELApplicationOwnership.OwnershipError error 2.)");
}

TEST(KORVELApplicationOwnership, BuildNumbersBelowTheLockingBuildOrUnreadableAreLegacy) {
    struct Case {
        const char* name;
        std::optional<JSON> build;  // none: the key is missing
        bool legacy;
    };
    // A build escapes being legacy only as a string that holds a whole number of at least 129. One
    // leading sign is accepted, so "+129" passes, while a space, a second sign, a trailing letter
    // or an overflow makes it unreadable. The JSON number 200 is legacy despite its size, because
    // it is not a string.
    const std::vector<Case> cases = {
        {"128", JSON("128"), true},       {"+128", JSON("+128"), true},   {"-5", JSON("-5"), true},
        {"empty", JSON(""), true},        {"12a", JSON("12a"), true},     {"missing", std::nullopt, true},
        {"a number", JSON(200), true},    {"sign only", JSON("+"), true}, {"space", JSON(" 129"), true},
        {"two signs", JSON("+-129"), true}, {"beyond 64 bits", JSON("99999999999999999999"), true},
        {"129", JSON("129"), false},      {"+129", JSON("+129"), false},  {"1000", JSON("1000"), false},
    };
    for (const auto& c : cases) {
        KORVELBundleInfo bundle;
        if (c.build) bundle.info["build"] = *c.build;
        EXPECT_EQ(Ownership::isLegacyBundle(bundle), c.legacy) << c.name;
    }
    // A copy with no bundle information at all is treated like one with an unreadable build.
    EXPECT_TRUE(Ownership::isLegacyBundle(std::nullopt));
}

TEST(KORVELApplicationOwnership, LegacyCopyIsTheFirstOtherLiveOneWithAnOldBuild) {
    auto bundle = [](std::string build) {
        KORVELBundleInfo info;
        info.info["build"] = std::move(build);
        return info;
    };
    std::string askedFor;
    const auto lister = [&](std::string_view bundleIdentifier) {
        askedFor = bundleIdentifier;
        // The first three entries are passed over for the reasons beside them, which leaves 103 as
        // the first match. Entry 104 has no bundle information and would count as legacy too, but
        // it comes later in the list.
        return std::vector<KORVELRunningApplication>{
            {::getpid(), false, bundle("1")},  // this process
            {101, true, bundle("1")},          // terminated
            {102, false, bundle("129")},       // a locking build
            {103, false, bundle("128")},
            {104, false, std::nullopt},
        };
    };
    const auto legacy = Ownership::legacyRunningCopy(identifier, lister);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->processIdentifier, 103);
    EXPECT_EQ(askedFor, identifier);
    // Without a lister the function uses its default, which is expected to find no such copy here.
    EXPECT_FALSE(Ownership::legacyRunningCopy(identifier));
}

TEST(KORVELReleaseIdentity, ReadsTheBundleOrSaysUnavailable) {
    const KORVELBundleInfo empty;
    EXPECT_EQ(KORVELReleaseIdentity::productVersion(empty), "Unavailable");
    EXPECT_EQ(KORVELReleaseIdentity::buildNumber(empty), "Unavailable");
    KORVELBundleInfo wrongTypes;
    // Both values are numbers and not strings. They are not converted to text, so the result is
    // the same as for missing keys.
    wrongTypes.info = {{"version", 1.5}, {"build", 129}};
    EXPECT_EQ(KORVELReleaseIdentity::productVersion(wrongTypes), "Unavailable");
    EXPECT_EQ(KORVELReleaseIdentity::buildNumber(wrongTypes), "Unavailable");
    KORVELBundleInfo full;
    full.info = {{"version", "2.1"}, {"build", "130"}};
    EXPECT_EQ(KORVELReleaseIdentity::productVersion(full), "2.1");
    EXPECT_EQ(KORVELReleaseIdentity::buildNumber(full), "130");

    // The build's own record: a locking build of this program.
    EXPECT_EQ(KORVELBundleInfo::main().identifier(), "app.korvel.Tessary");
    // Without an argument the version is read from the running program's own bundle, which must
    // therefore carry one.
    EXPECT_NE(KORVELReleaseIdentity::productVersion(), "Unavailable");
    EXPECT_FALSE(Ownership::isLegacyBundle(KORVELBundleInfo::main()));
}

TEST(KORVELApplicationActivation, RefusedCopyAsksTheRecordedOwnerOnlyWhenItIsNamed) {
    TemporaryFolder folder;
    const auto root = folder / "root";
    const auto path = KORVELApplicationActivation::socketPath(root);
    ASSERT_TRUE(path);
    // The environment has to define XDG_RUNTIME_DIR, because a path cannot be built from the null
    // pointer that getenv returns otherwise.
    EXPECT_EQ(path->parent_path(), std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "KORVELTessary");
    // One socket per root, however the root is written.
    EXPECT_EQ(KORVELApplicationActivation::socketPath(root.string() + "/"), path);
    // Copies that work on different roots get different sockets, so a request cannot reach the
    // owner of other data.
    EXPECT_NE(KORVELApplicationActivation::socketPath(folder / "other"), path);
    // The test process itself listens where the running owner would, so its own process id is the
    // one that matches.
    const FileDescriptor listening = bindListeningSocket(*path);

    RecordingPresenter presenter;
    // A record without a usable owner: the alert, and nobody is asked.
    Ownership::presentLaunchFailure(OwnershipError::alreadyRunning(std::nullopt), identifier, root, presenter);
    EXPECT_FALSE(hasPendingConnection(listening.get()));
    // A process other than the one listening: the listener hears a connection but no request.
    Ownership::presentLaunchFailure(OwnershipError::alreadyRunning(::getpid() + 1), identifier, root, presenter);
    {
        // The recorded id is one more than that of the listener, so the caller connects but hangs
        // up without sending. The closed connection still waits in the queue, and reading from it
        // gives the end of the stream at once.
        ASSERT_TRUE(hasPendingConnection(listening.get()));
        FileDescriptor connection(::accept(listening.get(), nullptr, nullptr));
        std::string received;
        EXPECT_EQ(readSome(connection.get(), received), 0);
    }
    // The listening process itself: it gets the request with our identifier.
    Ownership::presentLaunchFailure(OwnershipError::alreadyRunning(::getpid()), identifier, root, presenter);
    {
        ASSERT_TRUE(hasPendingConnection(listening.get()));
        FileDescriptor connection(::accept(listening.get(), nullptr, nullptr));
        std::string received;
        // The request may arrive in several pieces, so reading goes on until the sender has closed
        // its end.
        while (readSome(connection.get(), received) > 0) {
        }
        EXPECT_EQ(received, "activate app.korvel.Tessary");
    }
    // The alert appears in all three cases, whether or not an owner was asked.
    ASSERT_EQ(presenter.alerts.size(), 3u);
    for (const auto& alert : presenter.alerts) EXPECT_EQ(alert.messageText, runningAlertMessage);

    // Other failures ask nobody.
    Ownership::presentLaunchFailure(OwnershipError::unsafeLocation(), identifier, root, presenter);
    // Both earlier connections have been accepted, so one waiting now could only come from this
    // last call.
    EXPECT_FALSE(hasPendingConnection(listening.get()));
    EXPECT_EQ(presenter.alerts.back().messageText, dataAlertMessage);
}

TEST(StandardUserDefaults, OneStoreOverTheDefaultFileForTheWholeProcess) {
    const auto first = standardUserDefaults();
    EXPECT_EQ(first, standardUserDefaults());
    EXPECT_EQ(first->file(), JSONFileUserDefaults::defaultPath());
    // Spells the location out, so a change of the default path fails here even though the
    // comparison before it would still hold. XDG_CONFIG_HOME has to be set for this.
    EXPECT_EQ(first->file(), std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "KORVELTessary" / "defaults.json");
}
