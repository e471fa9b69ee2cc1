/*
 * Before a request may use media, its references are resolved to files in the Session's attachment
 * store, and these tests fix the order and strictness of the checks. Form, modality and duration
 * are judged from the references alone; after that a file is examined for links, type, size and
 * digest. The fixture runs the resolution on a pool thread and passes in callbacks that count
 * checks, cancel or refuse an allocation. A check count of zero therefore shows that a refusal
 * came before any file was touched. Sources of failure are told apart by error type: EngineError
 * for refusals, FileError for a missing file, and a callback's own error passed through.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "EngineTestSupport.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELRuntimeEngine/MediaReferenceResolution.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::runtime::test {
namespace {

using Kind = KORVELMediaKind;
using Modality = KORVELModelInputModality;

const std::set<Modality> everyModality{Modality::text, Modality::document, Modality::image, Modality::audio, Modality::video};
// A PDF is admitted under the document modality, so this set accepts PDFs and refuses images.
const std::set<Modality> textAndDocuments{Modality::text, Modality::document};

// A type of its own, so a test can tell that the callback's error came through unchanged and was
// not turned into an EngineError.
class RefusedAllocation final : public Error {
public:
    std::string description() const override { return "The allocation was refused."; }
};

class ScopedStorageRoot final {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    explicit ScopedStorageRoot(const std::filesystem::path& root) : old_(std::getenv("KORVEL_STORAGE_ROOT")) {
        ::setenv("KORVEL_STORAGE_ROOT", root.c_str(), 1);
    }
    // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
    ~ScopedStorageRoot() { ::setenv("KORVEL_STORAGE_ROOT", old_.c_str(), 1); }

private:
    std::string old_;
};

class MediaReferenceResolutionTest : public ::testing::Test {
protected:
    // Blocks until the pool thread is done; an error thrown there is thrown again from wait in the
    // test's thread.
    std::vector<ResolvedMedia> resolve(std::vector<RuntimeMediaReference> references,
                                       const std::set<Modality>& modalities = everyModality, MediaCancellationCheck check = {},
                                       MediaHashAllocationCheck allocation = {}) {
        return start(pool_, resolveMediaReferences(std::move(references), media_.sessionID, modalities, std::nullopt,
                                                   std::move(allocation), std::move(check)))
            .wait();
    }
    // An empty result means that the references resolved. Errors of other types pass through, so a
    // missing file cannot be mistaken for a refusal.
    std::optional<EngineError> engineError(std::vector<RuntimeMediaReference> references,
                                           const std::set<Modality>& modalities = everyModality,
                                           MediaCancellationCheck check = {}) {
        try {
            resolve(std::move(references), modalities, std::move(check));
        } catch (const EngineError& error) {
            return error;
        }
        return std::nullopt;
    }
    // Counts the checks made before and between files; any file touched is checked first.
    MediaCancellationCheck counting() {
        return [this] { ++checks_; };
    }

    ThreadPool pool_{1};
    MediaFixture media_;
    // Atomic because the callbacks run on the pool thread while the test reads the value from its
    // own.
    std::atomic<int> checks_{0};
};

TEST_F(MediaReferenceResolutionTest, AnInvalidReferenceFailsBeforeAnyFileIsTouched) {
    RuntimeMediaReference escaping = media_.add(Kind::image);
    // Starts with the correct attachment ID and then climbs out of the store, so checking the
    // first path component alone would let it through.
    escaping.managedRelativePath = escaping.attachmentID.uuidString() + "/../../other.png";
    RuntimeMediaReference tooLarge = media_.add(Kind::image);
    // 2^63, one more than the largest signed 64-bit integer.
    tooLarge.byteCount = 9223372036854775808ULL;

    for (const RuntimeMediaReference& invalid : {escaping, tooLarge}) {
        // The valid reference stands first. With zero checks counted afterwards, the whole list
        // must have been validated before work on the first file began.
        const auto error = engineError({media_.add(Kind::image), invalid}, everyModality, counting());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(),
                  "A managed media reference was invalid or escaped the selected Session's attachment store.");
    }
    EXPECT_EQ(checks_, 0);
}

TEST_F(MediaReferenceResolutionTest, ModalitiesAndDurationsAreCheckedBeforeAnyFile) {
    // No file is written for this one. If files were opened before the modalities of later items
    // were checked, a FileError would appear in place of the refusal.
    const RuntimeMediaReference missingPDF = media_.reference(Kind::pdf);
    const auto refused = engineError({missingPDF, media_.add(Kind::image)}, textAndDocuments, counting());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description(), "The selected Local model cannot process image input through KORVEL's verified MLX path.");
    EXPECT_EQ(checks_, 0);

    const RuntimeMediaReference pdf = media_.add(Kind::pdf);
    EXPECT_EQ(resolve({pdf}, textAndDocuments).size(), 1U);
    EXPECT_EQ(engineError({media_.add(Kind::audio)}, {Modality::text, Modality::image}),
              EngineError::unsupportedInputModality("audio"));
    EXPECT_EQ(engineError({pdf}, {}), EngineError::unsupportedInputModality("pdf"));

    RuntimeMediaReference silent = media_.add(Kind::audio);
    // Audio with an unknown duration is refused, as its length cannot be held against the limit.
    silent.metadata.durationMilliseconds.reset();
    // Both limits are inclusive: audio passes at 30000 ms and fails at 30001, video passes at
    // 60000 and fails at 60001.
    const struct {
        RuntimeMediaReference reference;
        bool passes;
    } durations[] = {
        {media_.add(Kind::audio, "audio", 30000), true},  {media_.add(Kind::audio, "audio", 30001), false},
        {silent, false},
        {media_.add(Kind::video, "video", 60000), true},  {media_.add(Kind::video, "video", 60001), false},
    };
    for (const auto& row : durations) {
        const auto error = engineError({row.reference});
        EXPECT_EQ(error, row.passes ? std::nullopt : std::optional(EngineError(EngineError::Case::invalidMediaReference)))
            << toJSON(row.reference).dump();
    }
}

TEST_F(MediaReferenceResolutionTest, FilesMustBePlainUnlinkedAndExactlyAsRecorded) {
    using Case = EngineError::Case;
    const std::string bytes = "the recorded bytes";
    const RuntimeMediaReference original = media_.add(Kind::image, bytes);

    // The link leads to a file with the recorded size and digest, so only the link itself can
    // cause the refusal.
    const RuntimeMediaReference linkedFile = media_.reference(Kind::image, bytes);
    std::filesystem::create_directories(media_.fileOf(linkedFile).parent_path());
    std::filesystem::create_symlink(media_.fileOf(original), media_.fileOf(linkedFile));

    // Here the file is an ordinary one and its parent folder is the link, which a check of the
    // last path component would miss.
    const RuntimeMediaReference linkedFolder = media_.reference(Kind::image, bytes);
    korvel::test::writeFile(attachmentStore(media_.sessionID) / "elsewhere" / "picture.png", bytes);
    std::filesystem::create_directory_symlink(attachmentStore(media_.sessionID) / "elsewhere",
                                              media_.fileOf(linkedFolder).parent_path());

    const RuntimeMediaReference folder = media_.reference(Kind::image, bytes);
    // Creates a directory at the very path where the file should be.
    std::filesystem::create_directories(media_.fileOf(folder));

    RuntimeMediaReference otherSize = media_.add(Kind::image, bytes);
    // One byte off is reported as an invalid reference; the integrity error is kept for a file
    // whose size matches.
    otherSize.byteCount += 1;
    RuntimeMediaReference otherDigest = media_.add(Kind::image, bytes);
    // Only the recorded digest changes. The size still agrees, so the file gets as far as hashing
    // and fails there.
    otherDigest.sha256 = SHA256::hex("other bytes of the same size");

    const struct {
        const char* name;
        RuntimeMediaReference reference;
        Case expected;
    } rows[] = {
        {"a link to a valid file", linkedFile, Case::invalidMediaReference},
        {"a file in a linked attachment folder", linkedFolder, Case::invalidMediaReference},
        {"a directory", folder, Case::invalidMediaReference},
        {"another size", otherSize, Case::invalidMediaReference},
        {"another digest", otherDigest, Case::mediaIntegrityMismatch},
    };
    for (const auto& row : rows) EXPECT_EQ(engineError({row.reference}), EngineError(row.expected)) << row.name;
    EXPECT_EQ(EngineError(Case::mediaIntegrityMismatch).description(),
              "A managed media file no longer matches the size or SHA-256 recorded during import.");

    const auto missing = korvel::test::thrownError<FileError>([&] { resolve({media_.reference(Kind::image)}); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorNumber(), ENOENT);
    // The refused link pointed at this file, which is itself still accepted.
    EXPECT_EQ(resolve({original}).at(0).url, media_.fileOf(original));
}

// Links are refused inside the store but allowed in the path that leads to the storage root, so a
// user may keep that root behind one.
TEST_F(MediaReferenceResolutionTest, AStorageRootBehindALinkStillResolves) {
    korvel::test::TemporaryFolder home;
    std::filesystem::create_directories(home / "real" / "storage");
    std::filesystem::create_directory_symlink(home / "real", home / "linked");
    // Has to be set before the picture is added, so that its path lies under the link. Declared
    // after home, it restores the variable before the folder is removed.
    const ScopedStorageRoot root(home / "linked" / "storage");

    const RuntimeMediaReference picture = media_.add(Kind::image);
    // rfind with position 0 is a prefix test. It makes sure the path really runs through the link,
    // without which the test would pass for the wrong reason.
    ASSERT_EQ(media_.fileOf(picture).string().rfind((home / "linked").string(), 0), 0U);
    const std::vector<ResolvedMedia> resolved = resolve({picture});
    ASSERT_EQ(resolved.size(), 1U);
    // The returned path keeps the linked spelling and is not replaced by the real location.
    EXPECT_EQ(resolved[0].url, media_.fileOf(picture));
}

TEST_F(MediaReferenceResolutionTest, ItemsKeepTheirOrderAndACancellationStopsBetweenFiles) {
    // An empty list is valid and gives an empty result.
    EXPECT_TRUE(resolve({}).empty());

    const std::vector<RuntimeMediaReference> references = {media_.add(Kind::video, "v"), media_.add(Kind::image, "i"),
                                                            media_.add(Kind::audio, "a")};
    const std::vector<ResolvedMedia> resolved = resolve(references, everyModality, counting());
    ASSERT_EQ(resolved.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(resolved[i].reference, references[i]);
        EXPECT_EQ(resolved[i].url, media_.fileOf(references[i]));
    }
    // The three files hold one byte each and so should take equally many checks, which makes a
    // third of the total the cost of one file.
    const int checksPerFile = checks_ / 3;
    ASSERT_GT(checksPerFile, 1);  // before the file and while it is hashed

    // Cancelled right after the first file: the second, which is missing, is never opened.
    checks_ = 0;
    const auto cancelling = [this, checksPerFile] {
        // Lets the first file finish and throws on the next check, the one made before the second
        // file.
        if (++checks_ > checksPerFile) throw CancellationError();
    };
    // If the second file were opened first, a FileError would arrive here and not the
    // cancellation.
    EXPECT_TRUE(korvel::test::thrownError<CancellationError>(
        [&] { resolve({references[0], media_.reference(Kind::image)}, everyModality, cancelling); }));
    EXPECT_EQ(checks_, checksPerFile + 1);

    std::vector<std::uint64_t> announced;
    const auto refusing = [&](std::uint64_t bytes) {
        announced.push_back(bytes);
        throw RefusedAllocation();
    };
    EXPECT_TRUE(korvel::test::thrownError<RefusedAllocation>([&] { resolve({references[1]}, everyModality, {}, refusing); }));
    // The announced amount is 1048576 bytes although the file holds a single byte, so it does not
    // follow the file's size. It is announced once, and the refusal ends the resolution.
    EXPECT_EQ(announced, std::vector<std::uint64_t>{1048576});
}

}  // namespace
}  // namespace korvel::runtime::test
