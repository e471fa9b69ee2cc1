/*
 * Runs the backup service against real files in a temporary folder that each test creates for
 * itself. Most tests build a service through one helper, which redirects its storage and temporary
 * roots into that folder and may tighten its limits, then compare the returned paths, digests,
 * file modes or error texts with exact expected values. Progress callbacks, capacity questions and
 * step names are collected in local vectors through lambdas, so order and count are checked as
 * well as content. No state passes from one test to the next through these helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupManifests.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

constexpr std::uint64_t MiB = 1 << 20;

// Neither root is created here, so a test that finds a directory below "Temporary" has shown that
// the service made it. Limits left out keep the defaults of KORVELBackupLimits.
KORVELArchiveBackupService serviceIn(const test::TemporaryFolder& folder, KORVELBackupLimits limits = {}) {
    KORVELArchiveBackupService::Options options;
    options.applicationSupportRootOverride = folder / "Storage";
    options.temporaryRootOverride = folder / "Temporary";
    options.limits = limits;
    return KORVELArchiveBackupService(std::move(options));
}

// Uses lstat so that a symbolic link would report its own mode and not that of its target. The
// mask drops the file type bits, which lets callers compare with plain values such as 0700. A
// failed lstat is recorded as a test failure and the zeroed struct then yields 0; ASSERT_EQ cannot
// be used in a function that returns a value.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(KORVELArchiveBackupServiceTests, RootsFollowTheOverridesElseTheStorageRoot) {
    test::TemporaryFolder folder;
    const KORVELArchiveBackupService overridden = serviceIn(folder);
    EXPECT_EQ(overridden.storageRoot(), folder / "Storage");
    EXPECT_EQ(overridden.temporaryRoot(), folder / "Temporary");

    // With only the storage root overridden, the temporary root must follow it as a subfolder and
    // not fall back on the default location.
    KORVELArchiveBackupService::Options rootOnly;
    rootOnly.applicationSupportRootOverride = folder / "Storage";
    EXPECT_EQ(KORVELArchiveBackupService(rootOnly).temporaryRoot(), folder / "Storage" / "Temporary");

    // The variable has to be set before the default root is asked for. The first check below
    // compares two results of the application's own code, which would agree even if both ignored
    // the variable; the second ties the result to the folder set here. Normalising both sides
    // keeps differences in path spelling from failing it.
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    EXPECT_EQ(KORVELArchiveBackupService::defaultTemporaryRoot(), KORVELStoragePaths::root() / "Temporary");
    EXPECT_EQ(KORVELArchiveBackupService::defaultTemporaryRoot().parent_path().lexically_normal(), (folder / "Root").lexically_normal());
}

TEST(KORVELArchiveBackupServiceTests, TemporaryDirectoriesAreNewPrivateAndNamedWithAnUpperCaseUUID) {
    test::TemporaryFolder folder;
    const KORVELArchiveBackupService service = serviceIn(folder);
    // The same prefix is used twice, so only the generated part of the name can keep the two
    // directories apart.
    const fs::path first = service.makeTemporaryDirectory("X");
    const fs::path second = service.makeTemporaryDirectory("X");
    EXPECT_NE(first, second);
    // regex_match must cover the whole name, so lower-case hex digits or a trailing suffix would
    // fail.
    const std::regex name("X-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const fs::path& made : {first, second}) {
        EXPECT_EQ(made.parent_path(), folder / "Temporary");
        EXPECT_TRUE(std::regex_match(made.filename().string(), name)) << made;
        EXPECT_EQ(modeOf(made), 0700u);
        EXPECT_TRUE(fs::is_empty(made));
    }
    EXPECT_EQ(modeOf(folder / "Temporary"), 0700u) << "a missing temporary root is made private too";

    // An explicit parent takes the place of the temporary root. "Destination" has not been created
    // beforehand, and the call must still succeed.
    const fs::path explicitParent = service.makeTemporaryDirectory(".KORVEL-Backup-Pending", folder / "Destination");
    EXPECT_EQ(explicitParent.parent_path(), folder / "Destination");

    writeFile(folder / "blocked", "a file where the parent should be");
    EXPECT_THROW((void)service.makeTemporaryDirectory("X", folder / "blocked"), FileError);
}

TEST(KORVELArchiveBackupServiceTests, NewDestinationRefusesAnyExistingItemAndMakesItsFolder) {
    test::TemporaryFolder folder;
    const KORVELArchiveBackupService service = serviceIn(folder);
    fs::create_directories(folder / "taken-folder");
    writeFile(folder / "taken-file", "x");
    // The link's target does not exist, so a check that follows links, as fs::exists does, would
    // report the path as free. The destination must be refused because the link itself occupies
    // the name.
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    for (const fs::path& taken : {folder / "taken-folder", folder / "taken-file", folder / "dangling"}) {
        try {
            service.ensureNewDestination(taken);
            ADD_FAILURE() << "accepted " << taken;
        } catch (const KORVELBackupError& error) {
            EXPECT_EQ(error.description(), "The destination already exists: " + taken.string());
        }
    }
    // Two missing folder levels are created, but the destination itself must stay absent so that
    // the caller can still create it as a new file.
    const fs::path fresh = folder / "New" / "Deeper" / "Backup.zip";
    service.ensureNewDestination(fresh);
    EXPECT_TRUE(fs::is_directory(folder / "New" / "Deeper"));
    EXPECT_FALSE(fs::exists(fresh));
}

TEST(KORVELArchiveBackupServiceTests, StreamingDigestReportsOncePer32MiBAndAtTheEnd) {
    test::TemporaryFolder folder;
    const KORVELArchiveBackupService service = serviceIn(folder);
    struct Case {
        std::uint64_t bytes;
        std::vector<std::uint64_t> reports;
    };
    // Reports carry the running total, not the size of the last chunk. A file of 64 MiB + 7 bytes
    // reports at 32 MiB, at 64 MiB and once more at its end. A file of exactly 32 MiB reports
    // once, because its end coincides with a boundary already reported, and an empty file reports
    // nothing.
    const std::vector<Case> cases = {
        {0, {}},
        {5, {5}},
        {32 * MiB, {32 * MiB}},
        {32 * MiB + 1, {32 * MiB, 32 * MiB + 1}},
        {64 * MiB + 7, {32 * MiB, 64 * MiB, 64 * MiB + 7}},
    };
    for (const Case& c : cases) {
        const std::string bytes(c.bytes, 'k');
        const fs::path file = folder / ("file-" + std::to_string(c.bytes));
        writeFile(file, bytes);
        std::vector<std::uint64_t> reports;
        const std::string digest = service.sha256(file, [&](std::uint64_t count) { reports.push_back(count); }, {});
        EXPECT_EQ(digest, SHA256::hex(bytes)) << c.bytes;
        EXPECT_EQ(reports, c.reports) << c.bytes;
    }
    // Reads the file left by the loop's first case, this time without a progress callback. The
    // literal digest gives a check that does not depend on SHA256::hex.
    EXPECT_EQ(service.sha256(folder / "file-0", nullptr, {}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(KORVELArchiveBackupServiceTests, StreamingDigestFailsPastTheMemberLimitOnCancellationAndForAMissingFile) {
    test::TemporaryFolder folder;
    KORVELBackupLimits limits;
    // The limit is inclusive: 10 bytes are digested and 11 are refused.
    limits.memberBytes = 10;
    const KORVELArchiveBackupService service = serviceIn(folder, limits);
    writeFile(folder / "ten", std::string(10, 'a'));
    writeFile(folder / "eleven", std::string(11, 'a'));
    EXPECT_EQ(service.sha256(folder / "ten", nullptr, {}), SHA256::hex(std::string(10, 'a')));
    try {
        (void)service.sha256(folder / "eleven", nullptr, {});
        ADD_FAILURE() << "an 11-byte file passed a 10-byte limit";
    } catch (const KORVELBackupError& error) {
        EXPECT_EQ(error.description(), "The backup exceeds the permitted byte count limit. Existing application data has not been restored.");
    }

    std::stop_source stopped;
    // Stop is requested before the call, so even a 10-byte file, far below the first progress
    // boundary, must not be digested to completion.
    stopped.request_stop();
    EXPECT_THROW((void)service.sha256(folder / "ten", nullptr, stopped.get_token()), CancellationError);
    EXPECT_THROW((void)service.sha256(folder / "missing", nullptr, {}), FileError);
}

TEST(KORVELArchiveBackupServiceTests, WrittenJSONHasSortedKeysAtEveryLevelAndWholeSecondDates) {
    test::TemporaryFolder folder;
    const KORVELArchiveBackupService service = serviceIn(folder);
    KORVELDataBackupManifest manifest;
    // The fraction is there to be dropped: the pattern for createdAt further down has no room for
    // digits after the seconds.
    manifest.createdAt = Date{800000000.75};
    manifest.selection = KORVELBackupSelection{true, true, false};
    manifest.sessions = {test::sampleSession("First", Date{1}), test::sampleSession("Second", Date{2})};
    manifest.files = {KORVELBackupFileRecord{"Attachments/a.png", 3, std::string(64, 'a')}};
    const fs::path file = folder / "manifest.json";
    service.writeJSON(manifest, file);

    const std::string text = readFile(file);
    const JSON written = JSON::parse(text);
    // Every object's keys appear in the text in sorted order: re-dumping the parsed value (whose
    // objects are sorted) gives the same bytes.
    EXPECT_EQ(text, written.dump(2) + "\n");
    const std::vector<std::string> topKeys = {"createdAt", "files", "folders", "kind", "notebooks", "schemaVersion", "selection", "sessions"};
    std::vector<std::string> order;
    // Each search starts where the previous key was found, so a key that is out of order is not
    // found and stops the test. The newline and exactly two spaces in the search text restrict
    // matches to the top level of the document.
    std::size_t from = 0;
    for (const std::string& key : topKeys) {
        const std::size_t at = text.find("\n  \"" + key + "\"", from);
        ASSERT_NE(at, std::string::npos) << key;
        from = at;
        order.push_back(key);
    }
    EXPECT_EQ(order, topKeys);
    ASSERT_EQ(written["sessions"].size(), 2u);
    // Six spaces is the depth of a key inside an object inside a top-level array: two for the
    // array's key, four for the object, six for its own keys.
    EXPECT_NE(text.find("\n      \"id\""), std::string::npos) << "the Sessions are nested objects written in the same form";
    EXPECT_TRUE(std::regex_match(written["createdAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << written["createdAt"];
    // Only the owner may read or write the manifest.
    EXPECT_EQ(modeOf(file), 0600u);

    // Read back with the dates in the same form.
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    const auto decoded = decodeJSON<KORVELDataBackupManifest>(written);
    ASSERT_EQ(decoded.sessions.size(), 2u);
    EXPECT_EQ(decoded.sessions[1].title, "Second");
}

TEST(KORVELArchiveBackupServiceTests, CapacityReaderDefaultsToTheVolumesAvailableBytesForBothKeys) {
    test::TemporaryFolder folder;
    const KORVELArchiveBackupService service = serviceIn(folder);
    // With no reader injected the figures come from the real volume, so the test can only require
    // that they are present and positive.
    for (const auto key : {KORVELVolumeCapacityKey::available, KORVELVolumeCapacityKey::availableForImportantUsage}) {
        const auto bytes = service.readCapacity(folder.path(), key);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_GT(*bytes, 0);
    }
    EXPECT_THROW((void)service.readCapacity(folder / "missing", KORVELVolumeCapacityKey::available), FileError);

    // Both vectors are captured by reference and declared before the service that calls the
    // lambdas, so they outlive it.
    std::vector<KORVELVolumeCapacityKey> asked;
    KORVELArchiveBackupService::Options options;
    // An empty answer must come back unchanged, after exactly one question. readCapacity does not
    // try the other key by itself; that choice belongs to the space checks built on it.
    options.readCapacity = [&](const fs::path&, KORVELVolumeCapacityKey key) -> std::optional<std::int64_t> {
        asked.push_back(key);
        return std::nullopt;
    };
    std::vector<std::string> steps;
    // The step arrives as a view, so it is copied into an owned string before being kept.
    options.stepObserver = [&](std::string_view step) { steps.emplace_back(step); };
    const KORVELArchiveBackupService injected(std::move(options));
    EXPECT_EQ(injected.readCapacity(folder.path(), KORVELVolumeCapacityKey::availableForImportantUsage), std::nullopt);
    EXPECT_EQ(asked, std::vector<KORVELVolumeCapacityKey>{KORVELVolumeCapacityKey::availableForImportantUsage});
    injected.reach("staged");
    // This service has no observer. The call must simply return, and the recorded steps must still
    // hold only "staged".
    serviceIn(folder).reach("nobody listens");
    EXPECT_EQ(steps, std::vector<std::string>{"staged"});
}

}  // namespace
}  // namespace korvel
