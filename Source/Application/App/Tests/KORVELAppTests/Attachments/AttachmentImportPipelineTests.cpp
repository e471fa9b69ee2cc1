#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPDFFixtures/PDFFixtures.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/AttachmentProbeTesting.h"
#include "Support/Driving.h"
#include "Support/TestZipWriter.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Reason = KORVELAttachmentReason;
using Format = KORVELAttachmentFormat;
using Modality = KORVELModelInputModality;
using Service = StorageRootAttachmentImportService;

constexpr std::int64_t P = 4611686018427387903LL;
constexpr std::int64_t MiB = 1024 * 1024;
const std::set<Modality> everyModality{Modality::text, Modality::document, Modality::image, Modality::audio, Modality::video};
const std::string unreadable = "KORVEL could not read this selected file: ";
const std::string notRegular = unreadable + "The file couldn’t be opened because it isn’t a regular file.";
const std::string perFileText = "The file exceeds the configured per-file limit.";
const std::string heldText = "Accepting this file would exceed the configured aggregate byte limit.";
const std::string countText = "No more than 8 attachments may be selected for one request.";

std::string bytesOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string png() { return bytesOf(media::test::makePNG({})); }
std::string pdfWith(const std::string& text) { return bytesOf(pdf::test::makePDF({{.text = text}})); }
std::string sha256sum(const fs::path& path) { return test::runCommand("sha256sum", test::readFile(path)).substr(0, 64); }

KORVELAcceptedAttachment existingFile(std::int64_t bytes, std::int64_t characters) {
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = "earlier.txt";
    attachment.byteCount = bytes;
    attachment.extractedCharacterCount = characters;
    return attachment;
}

// Every regular file, folder and link below `folder` (links not followed), by relative path.
std::set<std::string> entriesBelow(const fs::path& folder) {
    std::set<std::string> entries;
    if (!fs::exists(fs::symlink_status(folder))) return entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        entries.insert(fs::relative(it->path(), folder).string());
    }
    return entries;
}

class AttachmentImportPipelineTests : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    fs::path root = folder / "Storage";
    fs::path offered = folder / "Offered";
    UUID session = UUID::random();
    AttachmentProbe probe = test::testAttachmentProbe();
    // Each step heard, with the attachment it was for.
    std::vector<std::pair<std::string, UUID>> steps;
    std::function<void(std::string_view, const UUID&)> alsoAt;

    AttachmentImportPipelineTests() { fs::create_directories(offered); }

    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path path = offered / name;
        test::writeFile(path, bytes);
        return path;
    }

    Service service(AttachmentImportBounds bounds = {}) {
        AttachmentImportOptions options;
        options.bounds = bounds;
        options.probe = &probe;
        options.stepObserver = [this](std::string_view step, const UUID& id, std::int64_t) {
            steps.emplace_back(std::string(step), id);
            if (alsoAt) alsoAt(step, id);
        };
        return Service(root, std::move(options));
    }

    KORVELAttachmentImportResult import(const std::vector<fs::path>& files, const std::vector<KORVELAcceptedAttachment>& existing = {},
                                        const std::set<Modality>& modalities = everyModality,
                                        const std::optional<std::string>& modelName = std::nullopt, AttachmentImportBounds bounds = {}) {
        return service(bounds).performImport(files, session, existing, modalities, modelName, false, std::nullopt);
    }

    std::size_t heard(const std::string& step) const {
        return static_cast<std::size_t>(std::count_if(steps.begin(), steps.end(), [&](const auto& item) { return item.first == step; }));
    }

    fs::path copyOf(const KORVELAcceptedAttachment& record) const {
        return root / "Sessions" / session.uuidString() / "Attachments" / record.id.uuidString() / lastPathComponent(record.displayName);
    }

    std::set<UUID> journalIDs() const {
        std::set<UUID> ids;
        for (const auto& record : KORVELManagedAttachmentStorage::pendingAttachmentCommits(session, root)) ids.insert(record.attachmentID);
        return ids;
    }
};

std::vector<std::string> namesOf(const std::vector<KORVELAcceptedAttachment>& records) {
    std::vector<std::string> names;
    for (const auto& record : records) names.push_back(record.displayName);
    return names;
}

std::map<std::string, std::pair<Reason, std::string>> refusalsByName(const std::vector<KORVELRejectedAttachment>& refusals) {
    std::map<std::string, std::pair<Reason, std::string>> found;
    for (const auto& refusal : refusals) found[refusal.displayName] = {refusal.reason, refusal.message};
    return found;
}

TEST(AttachmentImportLimits, BudgetOfTheExistingAttachmentsSaturatesInsteadOfWrapping) {
    const auto many = [](std::size_t count) { return std::vector<KORVELAcceptedAttachment>(count, existingFile(0, 0)); };
    struct Case {
        const char* name;
        std::vector<KORVELAcceptedAttachment> existing;
        KORVELAttachmentLimits expected;
    };
    const std::vector<Case> cases{
        {"none", {}, {8, P, P, P}},
        {"three", {existingFile(3, 1), existingFile(7, 3), existingFile(0, 0)}, {5, P - 10, P - 10, P - 4}},
        {"seven", many(7), {1, P, P, P}},
        {"eight", many(8), {1, P, P, P}},
        {"nine", many(9), {1, P, P, P}},
        {"exactly the bound", {existingFile(P, P)}, {7, 1, 1, 1}},
        // Three counts of 2^62 - 1 pass 2^63 in sum.
        {"past 2^63", {existingFile(P, P), existingFile(P, P), existingFile(P, P)}, {5, 1, 1, 1}},
        {"past 2^64", {existingFile(INT64_MAX, INT64_MAX), existingFile(INT64_MAX, INT64_MAX), existingFile(INT64_MAX, 0)}, {5, 1, 1, 1}},
    };
    for (const Case& item : cases) {
        const KORVELAttachmentLimits limits = Service::limitsAfter(item.existing);
        EXPECT_EQ(limits, item.expected) << item.name;
        EXPECT_TRUE(limits.isValid()) << item.name;
    }
}

TEST(AttachmentImportTypes, TheTableGivesTypesByExtensionAndTheChooserListsThem) {
    struct Case {
        const char* name;
        std::optional<std::string> mimeType;
        AttachmentImportClass kind;
    };
    using C = AttachmentImportClass;
    for (const Case& item : std::vector<Case>{{"Report.PDF", "application/pdf", C::document},
                                              {"photo.jpeg", "image/jpeg", C::image},
                                              {"voice.opus", "audio/opus", C::audio},
                                              {"clip.mkv", "video/x-matroska", C::video},
                                              {"folder.d/app.ts", "text/x-typescript", C::text},
                                              {"run.sh", "text/x-shellscript", C::text},
                                              {"report.docx", std::nullopt, C::text},
                                              {"README", std::nullopt, C::text}}) {
        const auto type = attachmentImportType(item.name);
        EXPECT_EQ(type ? std::optional<std::string>(type->mimeType) : std::nullopt, item.mimeType) << item.name;
        EXPECT_EQ(type ? type->kind : C::text, item.kind) << item.name;
    }
    // Every textual extension of the admission has a row whose type the admission agrees with.
    for (const auto& [extension, format] : KORVELAttachmentTypeRegistry::textualV1().formatsByExtension) {
        const auto type = attachmentImportType("x." + extension);
        ASSERT_TRUE(type.has_value()) << extension;
        EXPECT_EQ(type->kind, C::text) << extension;
        EXPECT_TRUE(MIMEAgreement::accepts(std::string(type->mimeType), format)) << extension;
    }

    const auto& types = AttachmentImportService::allowedContentTypes();
    ASSERT_EQ(types.size(), 12u);
    EXPECT_EQ(types[2].name, "source code");
    EXPECT_EQ(types[8].extensions, std::vector<std::string>{"pdf"});
    std::set<std::string> listed;
    for (const auto& type : types) listed.insert(type.extensions.begin(), type.extensions.end());
    for (const auto& row : attachmentImportTypes()) EXPECT_TRUE(listed.contains(std::string(row.extension))) << row.extension;
    const auto& patterns = AttachmentImportService::allowedFileNamePatterns();
    for (const char* pattern : {"*.ts", "*.JPG", "*.webm", "*.yml"}) {
        EXPECT_NE(std::find(patterns.begin(), patterns.end(), pattern), patterns.end()) << pattern;
    }
}

TEST_F(AttachmentImportPipelineTests, EightAttachmentsAtMostAndRefusedFilesDoNotCount) {
    std::vector<fs::path> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back(file("note" + std::to_string(i) + ".txt", "note " + std::to_string(i)));
    {
        const auto result = import(nine);
        EXPECT_EQ(result.accepted.size(), 8u);
        ASSERT_EQ(result.rejected.size(), 1u);
        EXPECT_EQ(result.rejected[0].displayName, "note9.txt");
        EXPECT_EQ(result.rejected[0].reason, Reason::attachmentCountLimit);
        EXPECT_EQ(result.rejected[0].message, countText);
    }
    {
        std::vector<fs::path> withMissing = nine;
        withMissing[3] = offered / "gone.txt";
        const auto result = import(withMissing);
        EXPECT_EQ(result.accepted.size(), 8u);
        EXPECT_EQ(result.accepted.back().displayName, "note9.txt");
        ASSERT_EQ(result.rejected.size(), 1u);
        EXPECT_EQ(result.rejected[0].reason, Reason::unreadableContent);
        EXPECT_EQ(result.rejected[0].message, unreadable + "The file “gone.txt” couldn’t be opened: No such file or directory.");
    }
    steps.clear();
    const auto full = import({nine[0], nine[1]}, std::vector<KORVELAcceptedAttachment>(8, existingFile(1, 1)));
    EXPECT_TRUE(full.accepted.empty());
    ASSERT_EQ(full.rejected.size(), 2u);
    for (const auto& refusal : full.rejected) EXPECT_EQ(refusal.message, countText);
    EXPECT_EQ(heard("file-opened"), 0u);
}

TEST_F(AttachmentImportPipelineTests, AFileTheModelCannotTakeIsRefusedWithItsSupportedTypes) {
    const fs::path paper = file("paper.pdf", pdfWith("Some words"));
    struct Case {
        std::set<Modality> modalities;
        std::optional<std::string> name;
        std::string message;
    };
    for (const Case& item : std::vector<Case>{
             {{Modality::image, Modality::text}, std::nullopt,
              "The selected model does not support document input in KORVEL. Known supported input types: image, text."},
             {{}, std::nullopt, "The selected model does not support document input in KORVEL. Known supported input types: ."},
             {{Modality::video, Modality::text, Modality::audio}, "Vireo 2",
              "Vireo 2 does not support document input in KORVEL. Known supported input types: audio, text, video."}}) {
        const auto result = import({paper}, {}, item.modalities, item.name);
        EXPECT_TRUE(result.accepted.empty());
        ASSERT_EQ(result.rejected.size(), 1u);
        EXPECT_EQ(result.rejected[0].reason, Reason::modelModalityUnsupported);
        EXPECT_EQ(result.rejected[0].message, item.message);
    }
    // A text file needs the text modality too.
    const auto noText = import({file("a.txt", "words")}, {}, {Modality::image});
    ASSERT_EQ(noText.rejected.size(), 1u);
    EXPECT_EQ(noText.rejected[0].message, "The selected model does not support text input in KORVEL. Known supported input types: image.");

    // Source code that the platform's own database types as a program is admitted.
    const auto code = import({file("app.rb", "puts 'hi'\n"), file("run.sh", "#!/bin/sh\necho hi\n"), file("app.ts", "let x = 1;\n")});
    ASSERT_EQ(code.accepted.size(), 3u) << (code.rejected.empty() ? "" : code.rejected[0].message);
    for (const auto& record : code.accepted) EXPECT_EQ(record.format, Format::sourceCode) << record.displayName;
}

TEST_F(AttachmentImportPipelineTests, TheProvisionalBoundHoldsAgainstWhatTheExistingAttachmentsRecord) {
    const fs::path paper = file("paper.pdf", pdfWith("0123456789"));
    const fs::path picture = file("picture.png", png());
    const auto refusal = [&](const fs::path& path, const KORVELAcceptedAttachment& existing) {
        const auto result = import({path}, {existing});
        EXPECT_TRUE(result.accepted.empty()) << path;
        return result.rejected.size() == 1 ? std::make_pair(result.rejected[0].reason, result.rejected[0].message)
                                           : std::make_pair(Reason::unsupportedType, std::string("no single refusal"));
    };
    EXPECT_EQ(refusal(paper, existingFile(P - 5, 0)),
              std::make_pair(Reason::aggregateBytesLimit, std::string("Accepting this PDF would exceed the provisional aggregate byte limit.")));
    EXPECT_EQ(refusal(picture, existingFile(P - 5, 0)),
              std::make_pair(Reason::aggregateBytesLimit,
                             std::string("Accepting this media file would exceed the configured aggregate byte limit.")));
    EXPECT_EQ(refusal(paper, existingFile(0, P - 5)),
              std::make_pair(Reason::extractedCharacterLimit, std::string("Accepting this PDF would exceed the configured extracted-text limit.")));
    // Totals past 64 bits refuse rather than wrap round to room.
    const std::vector<KORVELAcceptedAttachment> huge{existingFile(INT64_MAX, 0), existingFile(INT64_MAX, 0)};
    const auto result = import({picture}, huge);
    ASSERT_EQ(result.rejected.size(), 1u);
    EXPECT_EQ(result.rejected[0].reason, Reason::aggregateBytesLimit);
}

TEST_F(AttachmentImportPipelineTests, AcceptedFilesComeInGroupOrderEachWithItsCopyAndJournalRecord) {
    fs::create_directories(offered / "Folder");
    const std::vector<fs::path> files{file("picture.png", png()),     offered / "Folder",
                                      file("scan.pdf", png()),        file("notes.txt", "Some notes.\n"),
                                      file("empty.txt", ""),          file("paper.pdf", pdfWith("Paper text")),
                                      file("clip.mp4", "not a film"), file("data.json", "{\"a\": 1}")};
    const auto result = import(files);

    EXPECT_EQ(namesOf(result.accepted), (std::vector<std::string>{"notes.txt", "data.json", "paper.pdf", "picture.png"}));
    std::vector<std::string> refused;
    for (const auto& refusal : result.rejected) refused.push_back(refusal.displayName);
    EXPECT_EQ(refused, (std::vector<std::string>{"Folder", "empty.txt", "scan.pdf", "clip.mp4"}));
    const auto reasons = refusalsByName(result.rejected);
    EXPECT_EQ(reasons.at("Folder"), std::make_pair(Reason::unreadableContent, notRegular));
    EXPECT_EQ(reasons.at("scan.pdf"), std::make_pair(Reason::malformedContent, std::string("The selected PDF is malformed.")));
    EXPECT_TRUE(reasons.at("clip.mp4").second.starts_with("The selected video file could not be positively decoded by FFmpeg: "));

    std::set<UUID> ids;
    for (const auto& record : result.accepted) {
        ids.insert(record.id);
        ASSERT_TRUE(fs::is_regular_file(copyOf(record))) << record.displayName;
        EXPECT_EQ(record.contentSHA256, sha256sum(copyOf(record))) << record.displayName;
        EXPECT_EQ(record.byteCount, static_cast<std::int64_t>(fs::file_size(copyOf(record)))) << record.displayName;
        EXPECT_EQ(record.contentSHA256, sha256sum(offered / record.displayName)) << record.displayName;
    }
    EXPECT_EQ(result.accepted[0].declaredMIMEType, "text/plain");
    EXPECT_EQ(result.accepted[3].format, Format::image);
    EXPECT_EQ(journalIDs(), ids);
    EXPECT_EQ(entriesBelow(root / "Sessions" / session.uuidString() / "Attachments").size(), 8u);
}

TEST_F(AttachmentImportPipelineTests, AFailedCopyRemovesItsJournalRecordAndKeepsTheOthers) {
    const std::vector<fs::path> files{file("a.txt", "first"), file("b.txt", "second"), file("c.txt", "third")};
    std::optional<UUID> blocked;
    // The second file's copy folder is taken by a file once its journal record is staged.
    alsoAt = [&](std::string_view step, const UUID& id) {
        if (step != "journal-staged" || heard("journal-staged") != 2) return;
        blocked = id;
        test::writeFile(root / "Sessions" / session.uuidString() / "Attachments" / id.uuidString(), "in the way");
    };
    const auto result = import(files);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(namesOf(result.accepted), (std::vector<std::string>{"a.txt", "c.txt"}));
    ASSERT_EQ(result.rejected.size(), 1u);
    EXPECT_EQ(result.rejected[0].id, *blocked);
    EXPECT_EQ(result.rejected[0].reason, Reason::managedCopyFailed);
    EXPECT_EQ(result.rejected[0].message,
              "KORVEL could not create its managed Session copy: The file “" + blocked->uuidString() + "” couldn’t be opened: Not a directory.");
    EXPECT_EQ(journalIDs(), (std::set<UUID>{result.accepted[0].id, result.accepted[1].id}));
    for (const auto& record : result.accepted) EXPECT_EQ(test::readFile(copyOf(record)), record.extractedText);

    // The steps of one copy, in order.
    std::vector<std::string> first;
    for (const auto& [step, id] : steps) {
        if (id == result.accepted[0].id) first.push_back(step);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"file-opened", "file-read", "journal-staged", "folder-created", "temporary-written",
                                               "copy-published"}));
}

TEST_F(AttachmentImportPipelineTests, ACopyIsStoredUnderTheLastComponentOfItsName) {
    KORVELAcceptedAttachment record = existingFile(5, 5);
    record.displayName = "Folder/inner/notes.txt";
    const KORVELAttachmentInput input{record.id, record.displayName, std::nullopt, "bytes"};
    std::vector<KORVELRejectedAttachment> refusals;
    const auto copied = attachment_import::writeManagedCopies({record}, {input}, session, root, {}, refusals);
    EXPECT_TRUE(refusals.empty());
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(test::readFile(root / "Sessions" / session.uuidString() / "Attachments" / record.id.uuidString() / "notes.txt"), "bytes");
    EXPECT_EQ(entriesBelow(root / "Sessions" / session.uuidString() / "Attachments" / record.id.uuidString()),
              std::set<std::string>{"notes.txt"});
}

TEST_F(AttachmentImportPipelineTests, HostileFilesAreRefusedWithinBoundedMemoryWhileTheRestIsAccepted) {
    const std::uint64_t peakBefore = test::peakResidentBytes();
    fs::create_directories(offered / "Bomb");

    // A sparse 8 GiB file at the production bounds: refused by its size, never read.
    const fs::path big = offered / "big.txt";
    test::writeFile(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 8LL * 1024 * MiB), 0);
    const auto bigResult = import({big, file("small.txt", "small")});
    EXPECT_EQ(namesOf(bigResult.accepted), std::vector<std::string>{"small.txt"});
    ASSERT_EQ(bigResult.rejected.size(), 1u);
    EXPECT_EQ(bigResult.rejected[0].reason, Reason::perFileBytesLimit);
    EXPECT_EQ(bigResult.rejected[0].message, perFileText);
    EXPECT_EQ(heard("file-opened"), 1u);

    // The rest at bounds of 4 MiB a file and 8 MiB an import.
    const fs::path grows = file("grows.txt", "small for now");
    const fs::path fifo = offered / "notes.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = offered / "link.txt";
    fs::create_symlink(offered / "small.txt", link);
    test::TestZipMember member = test::zipMember("zeros.bin", std::string(static_cast<std::size_t>(10 * MiB), '\0'));
    member.method = 8;
    test::TestZipArchive archive;
    archive.members.push_back(member);
    const std::string bomb = archive.build();
    ASSERT_LT(bomb.size(), 20u * 1024);
    auto header = media::test::makePNG({});
    // The IHDR width and height: 100000 × 100000.
    for (const std::size_t at : {16u, 20u}) {
        header[at] = 0x00, header[at + 1] = 0x01, header[at + 2] = 0x86, header[at + 3] = 0xA0;
    }
    const std::string third(static_cast<std::size_t>(3 * MiB), 'x');
    const std::vector<fs::path> files{grows,
                                      fifo,
                                      link,
                                      file("one.txt", third),
                                      file("two.txt", third),
                                      file("three.txt", third),
                                      file("Bomb/notes.txt", bomb),
                                      file("report.docx", bomb),
                                      file("scan.pdf", png()),
                                      file("clip.mp4", "plain words, not a film"),
                                      file("huge.png", bytesOf(header)),
                                      file("fine.md", "# Fine\n")};
    alsoAt = [&](std::string_view step, const UUID&) {
        // The first file opened is enlarged past the bound before it is read.
        if (step == "file-opened" && heard("file-opened") == 1) {
            ASSERT_EQ(::truncate(grows.c_str(), 5 * MiB), 0);
        }
    };
    steps.clear();
    const std::set<std::string> offeredBefore = entriesBelow(offered);
    const AttachmentImportBounds testBounds{4 * MiB, 8 * MiB};
    const auto result = import(files, {}, everyModality, std::nullopt, testBounds);

    EXPECT_EQ(namesOf(result.accepted), (std::vector<std::string>{"one.txt", "two.txt", "fine.md"}));
    // Phase A's refusals first, then the admission's, the PDF's and the media's.
    const std::string videoPrefix = "The selected video file could not be positively decoded by FFmpeg: ";
    std::vector<std::pair<std::string, Reason>> refused;
    for (const auto& refusal : result.rejected) refused.emplace_back(refusal.displayName, refusal.reason);
    EXPECT_EQ(refused, (std::vector<std::pair<std::string, Reason>>{{"grows.txt", Reason::perFileBytesLimit},
                                                                    {"notes.txt", Reason::unreadableContent},
                                                                    {"link.txt", Reason::unreadableContent},
                                                                    {"three.txt", Reason::aggregateBytesLimit},
                                                                    {"notes.txt", Reason::archiveContent},
                                                                    {"report.docx", Reason::archiveContent},
                                                                    {"scan.pdf", Reason::malformedContent},
                                                                    {"clip.mp4", Reason::mediaDecodeFailed},
                                                                    {"huge.png", Reason::mediaDecodeFailed}}));
    ASSERT_EQ(result.rejected.size(), 9u);
    const std::vector<std::string> messages{perFileText, notRegular, notRegular, heldText, "Archive content is not accepted.",
                                            "Archive content is not accepted.", "The selected PDF is malformed.", videoPrefix,
                                            "The selected image exceeds KORVEL's 512 MiB decoded-image safety bound."};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_TRUE(result.rejected[i].message.starts_with(messages[i])) << result.rejected[i].message;
    }

    // Only the Session's own folder was written; the offered files are as they were.
    std::set<std::string> sessionOnly{"Sessions", "Sessions/" + session.uuidString()};
    for (const auto& entry : entriesBelow(root / "Sessions" / session.uuidString())) {
        sessionOnly.insert("Sessions/" + session.uuidString() + "/" + entry);
    }
    EXPECT_EQ(entriesBelow(root), sessionOnly);
    EXPECT_EQ(entriesBelow(offered), offeredBefore);
    EXPECT_EQ(fs::file_size(big), 8ULL * 1024 * MiB);
    EXPECT_EQ(test::readFile(offered / "Bomb" / "notes.txt"), bomb);
    EXPECT_LT(test::peakResidentBytes() - peakBefore, static_cast<std::uint64_t>(64 * MiB));
}

TEST_F(AttachmentImportPipelineTests, LargeTextFilesWithinTheHeldBoundPeakAtTheirBytesAndOneCopy) {
    // Two files that together come just under the production bound of 1 GiB held.
    const std::int64_t size = 496 * MiB;
    const std::string line = "A line of plain words, the same again and again.\n";
    std::string chunk;
    while (static_cast<std::int64_t>(chunk.size() + line.size()) <= MiB) chunk += line;
    chunk.resize(static_cast<std::size_t>(MiB), '.');
    std::vector<fs::path> files;
    for (const std::string name : {"first.txt", "second.txt"}) {
        std::FILE* out = std::fopen((offered / name).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (std::int64_t written = 0; written < size; written += MiB) ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), out), chunk.size());
        ASSERT_EQ(std::fclose(out), 0);
        files.push_back(offered / name);
    }

    const std::uint64_t before = test::resetPeakResidentBytes();
    std::uint64_t peak = 0;
    {
        const auto result = import(files);
        peak = test::peakResidentBytes();
        EXPECT_EQ(namesOf(result.accepted), (std::vector<std::string>{"first.txt", "second.txt"}));
        EXPECT_TRUE(result.rejected.empty());
        for (const auto& record : result.accepted) {
            EXPECT_EQ(record.byteCount, size) << record.displayName;
            ASSERT_EQ(record.extractedText.size(), static_cast<std::size_t>(size)) << record.displayName;
            EXPECT_EQ(std::string_view(record.extractedText).substr(0, line.size()), line);
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(copyOf(record))), size) << record.displayName;
        }
    }
    // The bytes read and the extracted texts, with room for the rest of the work; nothing more.
    EXPECT_LE(peak - before, static_cast<std::uint64_t>(2 * 2 * size + 64 * MiB)) << (peak - before) / MiB << " MiB";
}

TEST_F(AttachmentImportPipelineTests, TheServiceImportsAwayFromTheCallerAndSaysItIsAvailable) {
    TestExecutor imports;
    AttachmentImportOptions options;
    options.probe = &probe;
    options.executor = &imports;
    Service service(root, std::move(options));
    EXPECT_TRUE(service.isAvailable());
    TestExecutor caller;
    auto outcome = start(caller, service.importFiles({file("a.txt", "words")}, session, {}, {Modality::text}, std::nullopt, false,
                                                     folder / "Elsewhere"));
    caller.runUntilIdle();
    EXPECT_FALSE(outcome.isDecided());
    imports.runUntilIdle();
    const auto result = test::driveUntilDecided(caller, outcome);
    ASSERT_EQ(result.accepted.size(), 1u);
    // The override replaces the service's root.
    EXPECT_TRUE(fs::exists(folder / "Elsewhere" / "Sessions" / session.uuidString() / "Attachments" / result.accepted[0].id.uuidString()));
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace korvel
