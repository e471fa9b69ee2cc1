/*
 * Checks how the backup service opens and bounds what it reads, and how it decides whether a
 * volume has room. Archives, links, pipes and manifests are made on disk in a temporary folder,
 * while free space comes from an injected reader that gives fixed answers and records each
 * question. Failures are mostly compared as text through errorOf, where an empty string stands for
 * success. Size limits are tested on both sides of their boundary, and the order of checks is
 * shown by giving inputs that would fail in two ways or by listing the questions asked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupDestinationPolicy.h"
#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELBackupSetManifestFile.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/BackupTestText.h"
#include "Support/TestZipWriter.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using Key = KORVELVolumeCapacityKey;
using test::readFile;
using test::writeFile;

// The unsigned 64-bit literal matters: 10 GiB, used below, does not fit in 32 bits.
constexpr std::uint64_t GiB = 1ULL << 30;

// No root is overridden, so tests hand the service explicit paths. An empty capacity reader leaves
// the service with its default one.
KORVELArchiveBackupService serviceWith(KORVELBackupLimits limits = {}, KORVELArchiveBackupService::CapacityReader capacity = {}) {
    KORVELArchiveBackupService::Options options;
    options.limits = limits;
    options.readCapacity = std::move(capacity);
    return KORVELArchiveBackupService(std::move(options));
}

// Linux lists a process's open descriptors in this directory. The iterator's own descriptor is
// counted too, but equally in each call, so two counts can be compared.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(KORVELArchiveOpeningTests, BoundedJSONReadsUpToTheLimitAndDecodesDates) {
    test::TemporaryFolder folder;
    KORVELBackupLimits limits;
    // The limit is inclusive, so 16 bytes are read and 17 are refused. The files hold only spaces,
    // which is not a JSON document: readBoundedJSON returns the raw text and leaves parsing to
    // readJSON.
    limits.jsonBytes = 16;
    const KORVELArchiveBackupService service = serviceWith(limits);
    writeFile(folder / "exact.json", std::string(16, ' '));
    writeFile(folder / "over.json", std::string(17, ' '));
    EXPECT_EQ(service.readBoundedJSON(folder / "exact.json", {}), std::string(16, ' '));
    EXPECT_EQ(errorOf([&] { (void)service.readBoundedJSON(folder / "over.json", {}); }),
              "The backup exceeds the permitted manifest or settings json limit. Existing application data has not been restored.");
    EXPECT_THROW((void)service.readBoundedJSON(folder / "missing.json", {}), FileError);

    KORVELModelBackupManifest manifest;
    // A whole second, because writeJSON stores no fraction and the manifest read back must equal
    // this one.
    manifest.createdAt = Date{800000000};
    manifest.modelID = "m1";
    // Default limits are needed here, as the written manifest is longer than 16 bytes.
    const KORVELArchiveBackupService roomy = serviceWith();
    roomy.writeJSON(manifest, folder / "manifest.json");
    EXPECT_EQ(roomy.readJSON<KORVELModelBackupManifest>(folder / "manifest.json", {}), manifest);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW((void)roomy.readJSON<KORVELModelBackupManifest>(folder / "manifest.json", stopped.get_token()), CancellationError);
}

TEST(KORVELArchiveOpeningTests, OnlyARegularFileOpensAndTheDeadlineComesFirst) {
    test::TemporaryFolder folder;
    test::TestZipArchive archive;
    archive.members.push_back(test::zipMember("KORVEL-Model-Backup/manifest.json", "{}"));
    const std::string bytes = archive.build();
    writeFile(folder / "real.zip", bytes);
    fs::create_symlink(folder / "real.zip", folder / "link.zip");
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // The test would hang if the service opened it in the ordinary way.
    ASSERT_EQ(::mkfifo((folder / "fifo.zip").c_str(), 0600), 0);
    const KORVELArchiveBackupService service = serviceWith();
    // The count is returned by value through withArchive, so nothing refers to the reader once the
    // call has ended.
    const auto inspectedCount = [&](const fs::path& at) {
        return service.withArchive(at, {}, [](KORVELBoundedBackupArchive& reader) { return reader.inspect().entries.size(); });
    };
    // The baseline is taken before the first open. One normal return and one exception thrown from
    // inside the callback follow, and the count must then be back where it began.
    const std::size_t before = openDescriptors();
    EXPECT_EQ(inspectedCount(folder / "real.zip"), 1u);
    // The callback's own error must reach the caller unchanged. The explicit int return type is
    // there because a lambda that only throws would otherwise be deduced to return void.
    EXPECT_EQ(errorOf([&] { (void)service.withArchive(folder / "real.zip", {}, [](KORVELBoundedBackupArchive&) -> int {
                  throw KORVELBackupError::invalidSelection();
              }); }),
              KORVELBackupError::invalidSelection().description());
    EXPECT_EQ(openDescriptors(), before) << "the archive is closed on every path";

    const std::string notRegular = "This backup archive format is unsupported. Select a regular ZIP file.";
    EXPECT_EQ(errorOf([&] { (void)inspectedCount(folder / "link.zip"); }), notRegular);
    EXPECT_EQ(errorOf([&] { (void)inspectedCount(folder / "fifo.zip"); }), notRegular) << "and it returned rather than block";
    EXPECT_THROW((void)inspectedCount(folder / "missing.zip"), FileError);

    KORVELBackupLimits instant;
    // A limit of zero seconds has run out by the first check. The missing file shows the order: it
    // must report the time limit and not a FileError, so the deadline is tested before the file is
    // opened.
    instant.operationSeconds = 0;
    const KORVELArchiveBackupService expired = serviceWith(instant);
    for (const char* name : {"real.zip", "missing.zip"}) {
        EXPECT_EQ(errorOf([&] { (void)expired.withArchive(folder / name, {}, [](KORVELBoundedBackupArchive&) { return 0; }); }),
                  "The backup operation exceeded its time limit. Existing application data has not been restored.")
            << name;
    }

    // The seam's fingerprint opens the archive the same way.
    KORVELArchiveBackupService seam = serviceWith();
    // The two figures describe different things: the size is that of the whole ZIP file, while the
    // digest covers only the content of its manifest member, here the two bytes "{}".
    const auto fingerprint = seam.fingerprint(folder / "real.zip", KORVELBackupSetManifest::Kind::model);
    EXPECT_EQ(fingerprint, (KORVELBackupSetManifest::Archive{"real.zip", KORVELBackupSetManifest::Kind::model, bytes.size(), SHA256::hex("{}")}));
    EXPECT_EQ(errorOf([&] { (void)seam.fingerprint(folder / "link.zip", KORVELBackupSetManifest::Kind::model); }), notRegular);
}

TEST(KORVELArchiveOpeningTests, AProducedArchiveIsANonEmptyRegularFile) {
    test::TemporaryFolder folder;
    writeFile(folder / "empty.zip", "");
    // Two bytes are no readable ZIP file, yet they pass: this check looks at file type and size
    // only, and returns the size. An empty file, a folder and a missing path share one error text.
    writeFile(folder / "made.zip", "PK");
    fs::create_directories(folder / "folder.zip");
    for (const char* name : {"empty.zip", "folder.zip", "missing.zip"}) {
        EXPECT_EQ(errorOf([&] { (void)KORVELBackupDestinationPolicy::verifyProducedArchive(folder / name); }),
                  "The verified backup archive is missing, empty, or not a regular file at: " + (folder / name).string());
    }
    EXPECT_EQ(KORVELBackupDestinationPolicy::verifyProducedArchive(folder / "made.zip"), 2u);
}

// A capacity reader that answers from a table and records what it was asked.
struct RecordedCapacity {
    std::optional<std::int64_t> important;
    bool importantThrows = false;
    std::optional<std::int64_t> plain;
    std::vector<Key> asked;

    // The lambda keeps a pointer to this object, so the object must outlive the service and must
    // not be moved or copied elsewhere once the reader is handed out. Answers recorded by a copy
    // would never reach the original.
    KORVELArchiveBackupService::CapacityReader reader() {
        return [this](const fs::path&, Key key) -> std::optional<std::int64_t> {
            // Recorded before any throw, so a question that fails still counts as asked.
            asked.push_back(key);
            if (key == Key::availableForImportantUsage) {
                if (importantThrows) throw FileError("read", "/volume", EIO);
                return important;
            }
            return plain;
        };
    }
};

TEST(KORVELArchiveOpeningTests, FreeSpaceRulesAskTheirFiguresInOrder) {
    const std::int64_t fiveGiB = static_cast<std::int64_t>(5 * GiB);
    struct Case {
        const char* name;
        RecordedCapacity capacity;
        std::uint64_t bytes;
        bool forBackup;
        std::vector<Key> asked;
        std::string error;
    };
    const std::string insufficient = "There is insufficient available disk space for this backup or restore.";
    // A backup needs its own size plus 1 GiB: 4 GiB asks for 5 GiB and just fits in 5 GiB free,
    // while one byte more fails. The important figure is asked first, and the plain one only when
    // the first is 0 or throws. A restore asks the plain figure alone, and an unreadable one
    // counts as insufficient even for a single byte. Figures that should go unasked are set to
    // misleading values, such as 1 or 10 GiB, so that using them would change the outcome.
    std::vector<Case> cases = {
        {"backup uses the important figure", {fiveGiB, false, 1, {}}, 4 * GiB, true, {Key::availableForImportantUsage}, ""},
        {"backup falls back on 0", {0, false, fiveGiB, {}}, 4 * GiB, true, {Key::availableForImportantUsage, Key::available}, ""},
        {"backup falls back on a throw", {std::nullopt, true, fiveGiB, {}}, 4 * GiB, true, {Key::availableForImportantUsage, Key::available}, ""},
        {"backup one byte short", {fiveGiB, false, 0, {}}, 4 * GiB + 1, true, {Key::availableForImportantUsage},
         KORVELBackupError::insufficientBackupSpace(5 * GiB + 1, 5 * GiB).description()},
        {"restore never asks the important figure", {fiveGiB * 2, false, fiveGiB, {}}, 4 * GiB, false, {Key::available}, ""},
        {"restore of 10 GiB with 5 GiB free", {std::nullopt, false, fiveGiB, {}}, 10 * GiB, false, {Key::available}, insufficient},
        {"restore with an unreadable figure", {std::nullopt, false, std::nullopt, {}}, 1, false, {Key::available}, insufficient},
    };
    // Taken by reference because the reader writes into this very element's list of questions. The
    // path "/volume" need not exist, since the injected reader ignores it.
    for (Case& c : cases) {
        const KORVELArchiveBackupService service = serviceWith({}, c.capacity.reader());
        EXPECT_EQ(errorOf([&] { service.requireAvailableSpace(c.bytes, "/volume", c.forBackup); }), c.error) << c.name;
        EXPECT_EQ(c.capacity.asked, c.asked) << c.name;
    }

    // The plain figure is 20 GiB, so the refusal further down can only come from the important
    // figure of 5 GiB.
    RecordedCapacity model{fiveGiB, false, fiveGiB * 4, {}};
    KORVELArchiveBackupService service = serviceWith({}, model.reader());
    service.preflightModelRestore(0, "/volume");
    EXPECT_TRUE(model.asked.empty()) << "nothing to check for 0 bytes";
    service.preflightModelRestore(4 * GiB, "/volume");
    EXPECT_EQ(model.asked, std::vector<Key>{Key::availableForImportantUsage});
    // One byte over: 5,368,709,121 bytes are needed and 5,368,709,120 are available. Both round to
    // 5.37 GB in decimal units, which is why the message shows the same number twice.
    EXPECT_EQ(errorOf([&] { service.preflightModelRestore(4 * GiB + 1, "/volume"); }),
              "The selected models need 5.37 GB on the model installation volume. The system estimates 5.37 GB available there.");
    // An important figure of 0 counts as no answer, so the plain figure of 7 is returned, without
    // the 1 GiB margin being taken off.
    RecordedCapacity fallback{0, false, 7, {}};
    KORVELArchiveBackupService fallbackService = serviceWith({}, fallback.reader());
    EXPECT_EQ(fallbackService.modelRestoreAvailableBytes("/volume"), 7u);
    EXPECT_EQ(fallback.asked, (std::vector<Key>{Key::availableForImportantUsage, Key::available}));
}

TEST(KORVELArchiveOpeningTests, SetManifestFileLoadsOnlyARegularFileOfAtMostOneMebibyte) {
    test::TemporaryFolder folder;
    KORVELBackupSetManifest manifest;
    manifest.identifier = UUID::random();
    manifest.createdAt = Date{800000000};
    manifest.archives = {{"m.zip", KORVELBackupSetManifest::Kind::model, 10, std::string(64, 'a')}};
    KORVELArchiveBackupService service = serviceWith();
    fs::create_directories(folder / "set");
    service.writeSetManifest(manifest, folder / "set");
    const fs::path file = folder / "set" / std::string(KORVELBackupSetManifest::filename);
    const std::string text = readFile(file);
    // A key that is missing gives npos, the largest possible value. It breaks the ascending order
    // if a later key is present, and is caught by the check on the last element if none is.
    std::vector<std::size_t> at;
    for (const char* key : {"\"archives\"", "\"createdAt\"", "\"format\"", "\"identifier\"", "\"schemaVersion\""}) at.push_back(text.find(key));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << text;
    EXPECT_EQ(service.loadSetManifest(folder / "set"), manifest);
    // Writing again must fail even though the manifest is identical, because an existing set
    // manifest is never replaced.
    EXPECT_THROW(service.writeSetManifest(manifest, folder / "set"), FileError);
    EXPECT_EQ(readFile(file), text) << "the existing file is unchanged";

    // The folder itself holds no manifest, only its subfolder does. Absence is an empty result and
    // not an error.
    EXPECT_EQ(service.loadSetManifest(folder.path()), std::nullopt) << "no file, no manifest";

    const std::string sizeText = "The backup manifest is invalid: The backup set manifest has an invalid size or file type.";
    // Each name gets a folder of its own, so one case's file cannot affect the next. An empty
    // return value means that loading succeeded.
    const auto loadError = [&](const std::string& name, const std::string& bytes) {
        const fs::path set = folder / name;
        writeFile(set / std::string(KORVELBackupSetManifest::filename), bytes);
        return errorOf([&] { (void)service.loadSetManifest(set); });
    };
    EXPECT_EQ(loadError("empty", ""), sizeText);
    // Spaces pad the valid text to 1,048,577 bytes here and to 1,048,576 in the next case. JSON
    // allows trailing white space, so the size is the only thing that separates refusal from
    // success.
    EXPECT_EQ(loadError("large", text + std::string((1 << 20) + 1 - text.size(), ' ')), sizeText);
    EXPECT_EQ(loadError("exact", text + std::string((1 << 20) - text.size(), ' ')), "") << "exactly 1 MiB is read";

    fs::create_directories(folder / "linked");
    // The link leads to a valid manifest of acceptable size, so the refusal is due to the link
    // alone. Its message differs from the size and type error because the file is already refused
    // on opening.
    fs::create_symlink(file, folder / "linked" / std::string(KORVELBackupSetManifest::filename));
    EXPECT_EQ(errorOf([&] { (void)service.loadSetManifest(folder / "linked"); }),
              "The backup manifest is invalid: Cannot open the backup set manifest.");
}

}  // namespace
}  // namespace korvel
