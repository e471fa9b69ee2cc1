/*
 * Covers turning attachments into request content: an image file becomes one visual group plus one
 * item, and audio refuses the whole request. Each step first asks the budget for room, then reads
 * the file, then retains what it read. The tests look at the recorded requests, the retained total
 * and the content together, since a refusal has to leave the last two as they were.
 */
#include <gtest/gtest.h>

#include "KORVELBrightArcNative/KORVELFlashMediaSteps.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;

constexpr std::uint64_t MiB = 1048576;
const std::string exceeded = "media_preparation_budget_exceeded_shorten_attachments";

template <class Operation>
std::optional<std::string> refusal(Operation&& operation) {
    const auto error = thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

// The declared size is given apart from the file, so a test can make the two disagree.
KORVELFlashMedia attachment(KORVELMediaKind kind, const std::filesystem::path& url, std::uint64_t byteCount) {
    KORVELFlashMedia media;
    media.reference.kind = kind;
    media.reference.byteCount = byteCount;
    media.url = url;
    return media;
}

struct Fixture : ::testing::Test {
    korvel::test::TemporaryFolder folder;
    std::vector<std::uint64_t> asked;
    // The callback writes to asked through this, so asked is declared first and outlives the
    // budget.
    KORVELFlashMediaBudget budget{1024 * MiB, {}, [this](std::uint64_t bytes) { asked.push_back(bytes); }};
    KORVELFlashMediaContent content;

    std::filesystem::path file(const std::string& name, std::size_t size) {
        writeFileAtomically(folder.path() / name, std::string(size, 'x'));
        return folder.path() / name;
    }
};

using KORVELFlashMediaStepsTests = Fixture;

TEST_F(KORVELFlashMediaStepsTests, AnImageGoesAsItsFileBytes) {
    const auto url = file("photo.png", 1024);
    appendImageAttachment(attachment(KORVELMediaKind::image, url, 1024), budget, content);
    // Twice the declared 1,024 bytes is asked as a peak, then the 1,024 bytes read are retained.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{2048, 1024}));
    EXPECT_EQ(budget.retainedBytes(), 1024u);
    ASSERT_EQ(content.visualGroups.size(), 1u);
    // The file is 1,024 letters x and no real picture, so this passes because the bytes are handed
    // on without decoding.
    EXPECT_EQ(content.visualGroups[0].frames, (std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(1024, 'x')}));
    EXPECT_EQ(content.visualGroups[0].markerTokenID, 248056);
    EXPECT_EQ(content.items, (std::vector<JSON>{JSON{{"type", "image"}}}));
}

TEST_F(KORVELFlashMediaStepsTests, SizesBeyondTheDeclaredOnesAreRefusedBeforeUse) {
    // Declared 600 MiB: refused before the file (which does not exist) is opened.
    EXPECT_EQ(refusal([&] { appendImageAttachment(attachment(KORVELMediaKind::image, folder.path() / "none", 600 * MiB), budget, content); }),
              exceeded);
    // 600 MiB would fit by itself, but doubled it is 1,200 MiB against a limit of 1,024, so the
    // allocation check is not reached.
    EXPECT_TRUE(asked.empty());
    // A file that grew past its declared size since it was verified.
    const auto grown = file("grown.png", 1025);
    // One byte over the declared 1,024 is enough. The budget agreed to the declared size, so
    // reading more would go past what was granted.
    EXPECT_EQ(refusal([&] { appendImageAttachment(attachment(KORVELMediaKind::image, grown, 1024), budget, content); }), exceeded);
    EXPECT_EQ(budget.retainedBytes(), 0u);
    EXPECT_TRUE(content.items.empty());
    EXPECT_TRUE(content.visualGroups.empty());
    // A missing file is a read error.
    EXPECT_TRUE(thrownError<FileError>(
        [&] { appendImageAttachment(attachment(KORVELMediaKind::image, folder.path() / "gone.png", 10), budget, content); }));
    // A shorter file is retained at the size read.
    appendImageAttachment(attachment(KORVELMediaKind::image, file("short.png", 10), 20), budget, content);
    // 10 and not the declared 20. The exact total also shows that the refused and missing files
    // before it left nothing behind.
    EXPECT_EQ(budget.retainedBytes(), 10u);
}

TEST_F(KORVELFlashMediaStepsTests, AudioRefusesTheRequestWhateverElseItHolds) {
    const auto image = attachment(KORVELMediaKind::image, file("photo.png", 16), 16);
    const auto audio = attachment(KORVELMediaKind::audio, folder.path() / "voice.wav", 16);
    // Sixteen letters x are no PDF, so handling this attachment before looking for audio would
    // give a different error.
    const auto badPDF = attachment(KORVELMediaKind::pdf, file("broken.pdf", 16), 16);
    // Audio comes first, last and alone. The same code each time means the list is searched for
    // audio before any attachment is converted.
    for (const auto& media : std::vector<std::vector<KORVELFlashMedia>>{{audio}, {image, audio}, {badPDF, audio}, {audio, image}}) {
        KORVELFlashMediaContent fresh;
        EXPECT_EQ(refusal([&] { appendAttachments(media, budget, fresh, 1000); }), "audio_unsupported");
        // Matters most for the order image, audio: the valid image must not have been added before
        // the refusal.
        EXPECT_TRUE(fresh.items.empty());
    }
    appendAttachments({image, image}, budget, content, 1000);
    // The same file twice gives two groups, as duplicates are not merged.
    EXPECT_EQ(content.visualGroups.size(), 2u);
}

}  // namespace
}  // namespace korvel::brightarc
