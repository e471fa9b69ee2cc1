/*
 * Runs the Session export service on a fixture's storage and parent folder and reads back what
 * lands on disk. Exports that should succeed go through exportChecked, which fixes the time and
 * puts the new folder through the shared checks; refusals are caught with thrownError and compared
 * by their text. Requests and attachments are added to the fixture first, because the export reads
 * the fixture's session as it stands at the call. Together the tests fix folder and copy names,
 * the order and content of manifest records, and what remains after a failed export.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Export/KORVELSessionExport.h"
#include "Export/KORVELSessionExportManifest.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Support/SessionExportChecks.h"
#include "Support/SessionExportFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Format = KORVELSessionExportFormat;
using Service = KORVELSessionExportService;
using test::readFile;
using test::sampleDate;

// One fixed time makes names and dates predictable. The quarter second shows up as .250Z in the
// manifest and is dropped from the folder name, which ends in 03-04-05.
const Date exportTime = sampleDate("2025-01-02T03:04:05.25Z");

// Sorted because directory_iterator promises no order. Hidden entries are listed too, so a
// leftover temporary file would make an exact comparison fail. Subfolders are named but not
// entered.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the file from disk through the returned URL, so the URL is tested along with the content.
JSON manifestOf(const KORVELSessionExportResult& result) { return readJSON(readFile(result.manifestURL)); }

// Keeps the order of the records, since the tests compare that order as well as the paths.
std::vector<std::string> recordedPaths(const JSON& manifest) {
    std::vector<std::string> paths;
    for (const JSON& file : manifest.at("files")) paths.push_back(file.at("relativePath"));
    return paths;
}

// Each call makes a new folder in the same parent, so a second call in one test gets a numbered
// name. The project name is "Garden" throughout.
KORVELSessionExportResult exportChecked(const test::SessionExportFixture& f, std::set<Format> formats = {Format::markdown},
                                        const std::optional<CuratedModelCatalogue>& catalogue = std::nullopt) {
    const KORVELSessionExportResult result = f.service().exportSession(f.session, f.parent, catalogue, "Garden", formats, exportTime);
    test::expectExportFolderPassesItsChecks(result.exportDirectory);
    return result;
}

TEST(KORVELSessionExportService, RefusesWithoutAFormatAndNeedsItsParent) {
    test::SessionExportFixture f;
    const auto none = test::thrownError<KORVELSessionExportError>(
        [&] { (void)f.service().exportSession(f.session, f.parent, std::nullopt, std::nullopt, {}, exportTime); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->description(), "Select at least one Session export format.");
    // The refusal has to come before a folder is made, so the parent is still empty.
    EXPECT_EQ(namesIn(f.parent), std::vector<std::string>{});
    const auto missing = test::thrownError<FileError>([&] {
        (void)f.service().exportSession(f.session, f.parent / "missing", std::nullopt, std::nullopt, {Format::html}, exportTime);
    });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorNumber(), ENOENT);
    // A missing parent is reported, not created on the caller's behalf.
    EXPECT_FALSE(fs::exists(f.parent / "missing"));
}

TEST(KORVELSessionExportService, NamesEachFolderByTheSafeTitleAndTheTime) {
    test::SessionExportFixture f;
    f.addRequest("korvel/seed", "abc");
    const std::string base = "KORVEL-Session-Plan-B-2025-01-02T03-04-05";
    // The same title and time three times over: the first export takes the plain name, the second
    // finds it in use and gets -2, the third gets -3. There is no -1.
    for (const std::string suffix : {"", "-2", "-3"}) {
        EXPECT_EQ(exportChecked(f).exportDirectory, f.parent / (base + suffix));
    }
    // An empty title falls back to "Session", which then follows the fixed prefix. The time is cut
    // to whole seconds: rounding 23:59:59.999 up would move the name into the next year.
    EXPECT_EQ(Service::exportFolderBaseName("", sampleDate("2025-12-31T23:59:59.999Z")),
              "KORVEL-Session-Session-2025-12-31T23-59-59");

    // An e with a combining accent is one character in three bytes, so 200 of them take 600 bytes.
    // Here the byte limit acts before the character limit: 66 of them make 198 bytes, and a 67th
    // would make 201.
    const std::string accented = test::repeated("e\xCC\x81", 200);
    struct Case {
        std::string title;
        std::string name;
    };
    // A run of unsuitable characters becomes one hyphen, together with the spaces around it, so
    // "Plan / B" gives "Plan-B", while a single space between letters stays. Spaces, dots and
    // hyphens at the ends go, letters and digits of other scripts are kept, and a title with
    // nothing left becomes "Session". In the last case the character limit decides: one "a" and 95
    // two-byte letters are 96 characters in just 191 bytes.
    const std::vector<Case> cases{
        {"Plan / B", "Plan-B"},
        {"\xE2\x98\x85 \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 !?", "Session"},  // a star and a flag
        {"", "Session"},
        {" .-Notes-. ", "Notes"},
        {"a b", "a b"},
        {"a\tb", "a-b"},
        {"a--b", "a-b"},
        {"v1.2_final-draft", "v1.2_final-draft"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD9\xA3", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD9\xA3"},
        {std::string(200, 'x'), std::string(96, 'x')},
        // At most 96 characters and 200 bytes, cut between characters, so the folder and copy
        // names stay within a file name's 255 bytes.
        {accented, test::repeated("e\xCC\x81", 66)},
        {test::repeated("\xE4\xB8\xAD", 100), test::repeated("\xE4\xB8\xAD", 66)},
        {"a" + test::repeated("\xC3\xA9", 120), "a" + test::repeated("\xC3\xA9", 95)},
    };
    for (const Case& c : cases) EXPECT_EQ(Service::safeName(c.title), c.name) << c.title;
}

TEST(KORVELSessionExportService, WritesTheChosenDocumentsThenTheSchemaAndTheNote) {
    test::SessionExportFixture f;
    f.addRequest("korvel/seed", "abc");
    const KORVELSessionExportResult result = exportChecked(f, {Format::html, Format::markdown});
    const fs::path& folder = result.exportDirectory;
    // The attachments folder is there even though nothing was attached.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"artifacts", "attachments", "manifest.json", "session-export.schema.json",
                                                         "session.html", "session.md"}));
    const JSON manifest = manifestOf(result);
    // The manifest is in the folder but not among the records, since it cannot carry its own
    // digest. The documents come first, then the schema and the note.
    EXPECT_EQ(recordedPaths(manifest), (std::vector<std::string>{"session.md", "session.html", "session-export.schema.json",
                                                                 "artifacts/README.txt"}));
    EXPECT_EQ(readFile(folder / "artifacts/README.txt"),
              "KORVEL Tessary does not yet persist generated output artifacts. This directory is reserved for portable artifact "
              "export.\n");
    EXPECT_EQ(readFile(result.schemaURL), KORVELSessionExportValidator::schemaV2Data());
    EXPECT_EQ(result.exportedFormats, (std::set<Format>{Format::markdown, Format::html}));
    // The PDF path is filled in although no PDF was asked for and none is in the folder. A caller
    // has to go by exportedFormats, not by the URL being set.
    EXPECT_EQ(result.pdfURL, folder / "session.pdf");
    EXPECT_EQ(result.markdownURL, folder / "session.md");
    // The mask leaves just the permission bits, so the comparison is with the exact mode.
    EXPECT_EQ(fs::status(folder / "session.md").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(manifest.at("exportedAtUTC"), "2025-01-02T03:04:05.250Z");
    EXPECT_EQ(manifest.at("applicationVersion"), "1.2.3");
    EXPECT_EQ(manifest.at("applicationBuild"), "45");
    EXPECT_EQ(manifest.at("session").at("projectName"), "Garden");
    EXPECT_EQ(manifest.at("session").at("title"), "Plan / B");
    EXPECT_EQ(manifest.at("turns").size(), 2u);
    EXPECT_EQ(manifest.at("turns").at(1).at("text"), "Runner beans & <peas>.");
    EXPECT_EQ(manifest.at("turns").at(1).at("completedAtUTC"), "2025-01-02T03:04:06.200Z");
    // A turn without a completion time has no key for it, not a null.
    EXPECT_FALSE(manifest.at("turns").at(0).contains("completedAtUTC"));

    // Without a PDF writer a PDF cannot be made; what was written stays.
    const auto noPDF = test::thrownError<KORVELSessionExportError>(
        [&] { (void)f.service().exportSession(f.session, f.parent, std::nullopt, std::nullopt, {Format::pdf}, exportTime); });
    ASSERT_TRUE(noPDF);
    EXPECT_EQ(noPDF->description(), "KORVEL could not create the PDF export.");
    // The suffix is -2 because the export above took the plain name. The note in this folder shows
    // that it was already laid out when the PDF step failed.
    EXPECT_TRUE(fs::exists(f.parent / "KORVEL-Session-Plan-B-2025-01-02T03-04-05-2/artifacts/README.txt"));
}

TEST(KORVELSessionExportService, CopiesEachSentAttachmentOnceWhenItsManagedCopyVerifies) {
    test::SessionExportFixture f;
    const KORVELAttachmentReference notes = f.attachment("notes.txt", "seed notes");
    const KORVELAttachmentReference gone = f.attachment("gone.png", std::nullopt);
    // No managed file stands behind this one. Giving it a digest shows that the expected value is
    // recorded even when there are no bytes to compare it with.
    KORVELAttachmentReference goneWithDigest = gone;
    goneWithDigest.contentSHA256 = SHA256::hex("was here");
    KORVELAttachmentReference changed = f.attachment("plan.txt", "plan, later");
    // The digest is that of "plan" while the file holds "plan, later", so the managed copy is
    // readable but fails its check.
    changed.contentSHA256 = SHA256::hex("plan");
    // Has no stored digest, so there is nothing to compare: the file is copied and its record
    // simply lacks expectedSHA256.
    const KORVELAttachmentReference undigested = f.attachment("raw: data?.bin", "raw", false);
    const KORVELAttachmentReference hidden = f.attachment("hidden.txt", std::nullopt);
    // The only file in this attachment's folder has a leading dot, which does not count as a
    // managed copy.
    test::writeFile(f.storage / "Sessions" / f.session.id.uuidString() / "Attachments" / hidden.id.uuidString() / ".hidden.txt", "x");
    const KORVELAttachmentReference nested = f.attachment("nested.txt", std::nullopt);
    // The file lies one folder deeper than a managed copy does, so it is not found.
    test::writeFile(f.storage / "Sessions" / f.session.id.uuidString() / "Attachments" / nested.id.uuidString() / "sub/nested.txt", "x");
    const KORVELAttachmentReference linked = f.attachment("linked.txt", std::nullopt);
    test::writeFile(f.folder / "elsewhere/linked.txt", "linked");
    fs::create_directories(f.storage / "Sessions" / f.session.id.uuidString() / "Attachments" / linked.id.uuidString());
    // The link leads to a readable regular file, so it is the link itself that makes this
    // attachment unavailable.
    fs::create_symlink(f.folder / "elsewhere/linked.txt",
                       f.storage / "Sessions" / f.session.id.uuidString() / "Attachments" / linked.id.uuidString() / "linked.txt");

    const UUID first = f.addRequest("korvel/seed", "abc", {notes, goneWithDigest, changed});
    // The notes go out a second time here. They must stay a single record that names the first
    // request.
    f.addRequest("korvel/seed", "abc", {notes, undigested, hidden, nested, linked});
    // Kept on the Session but never sent with a request.
    KORVELAcceptedAttachment unsent;
    unsent.id = test::sampleUUID(99);
    unsent.displayName = "unsent.txt";
    f.session.attachments.push_back(unsent);

    const KORVELSessionExportResult result = exportChecked(f);
    const JSON attachments = manifestOf(result).at("attachments");
    // Three from the first request and four new ones from the second. The repeated notes and the
    // unsent file add nothing.
    ASSERT_EQ(attachments.size(), 7u);
    const std::string notesPath = "attachments/" + notes.id.uuidString() + "-notes.txt";
    // Comparing the whole object also catches a key that should not be there.
    EXPECT_EQ(attachments[0], JSON({{"id", notes.id.uuidString()}, {"requestID", first.uuidString()}, {"displayName", "notes.txt"},
                                    {"expectedSHA256", SHA256::hex("seed notes")}, {"copied", true}, {"relativePath", notesPath},
                                    {"byteCount", 10}, {"actualSHA256", SHA256::hex("seed notes")}}));
    EXPECT_EQ(readFile(result.exportDirectory / notesPath), "seed notes");
    // With no file to read, the record has neither a byte count nor an actual digest.
    EXPECT_EQ(attachments[1], JSON({{"id", gone.id.uuidString()}, {"requestID", first.uuidString()}, {"displayName", "gone.png"},
                                    {"expectedSHA256", SHA256::hex("was here")}, {"copied", false},
                                    {"error", "The managed attachment file is unavailable."}}));
    // The file was read but not copied, so its size of 11 bytes and its actual digest are recorded
    // beside the expected one, with no relative path.
    EXPECT_EQ(attachments[2], JSON({{"id", changed.id.uuidString()}, {"requestID", first.uuidString()}, {"displayName", "plan.txt"},
                                    {"expectedSHA256", SHA256::hex("plan")}, {"copied", false}, {"byteCount", 11},
                                    {"actualSHA256", SHA256::hex("plan, later")},
                                    {"error", "The managed attachment failed its stored SHA-256 integrity check."}}));
    EXPECT_EQ(attachments[3].at("copied"), true);
    EXPECT_FALSE(attachments[3].contains("expectedSHA256"));
    // The copy's name is made safe as a title is: the colon and the space become one hyphen, and
    // the question mark becomes another. The id in front keeps copies with equal names apart.
    EXPECT_EQ(attachments[3].at("relativePath"), "attachments/" + undigested.id.uuidString() + "-raw-data-.bin");
    // The hidden, nested and linked files, in the order sent. They get the same text as a file
    // that is missing.
    for (std::size_t i = 4; i < 7; ++i) {
        EXPECT_EQ(attachments[i].at("copied"), false) << attachments[i].at("displayName");
        EXPECT_EQ(attachments[i].at("error"), "The managed attachment file is unavailable.") << attachments[i].at("displayName");
    }
    // The copy that failed its digest check leaves no file behind.
    EXPECT_EQ(namesIn(result.exportDirectory / "attachments"),
              (std::vector<std::string>{notes.id.uuidString() + "-notes.txt", undigested.id.uuidString() + "-raw-data-.bin"}));
    EXPECT_EQ(result.copiedAttachmentCount, 2);
    // The missing, changed, hidden, nested and linked ones. A failed check counts as unavailable
    // too.
    EXPECT_EQ(result.unavailableAttachmentCount, 5);
    // The managed copies are left as they were.
    EXPECT_EQ(readFile(f.storage / "Sessions" / f.session.id.uuidString() / "Attachments" / changed.id.uuidString() / "plan.txt"),
              "plan, later");
}

TEST(KORVELSessionExportService, AnAttachmentFolderReachedThroughALinkIsUnavailable) {
    test::SessionExportFixture f;
    const KORVELAttachmentReference notes = f.attachment("notes.txt", "seed notes");
    const fs::path attachments = f.storage / "Sessions" / f.session.id.uuidString() / "Attachments";
    // The real folder is moved away first so that a link can take its name. The file keeps its
    // content and can still be opened by the old path, so looking at the last path component alone
    // would not notice the link.
    fs::rename(attachments, f.folder / "moved");
    fs::create_symlink(f.folder / "moved", attachments);
    f.addRequest("korvel/seed", "abc", {notes});
    const KORVELSessionExportResult result = exportChecked(f);
    EXPECT_EQ(manifestOf(result).at("attachments").at(0).at("error"), "The managed attachment file is unavailable.");
    EXPECT_EQ(result.copiedAttachmentCount, 0);
    EXPECT_EQ(result.unavailableAttachmentCount, 1);
}

TEST(KORVELSessionExportService, RecordsEachModelAndRevisionOnce) {
    test::SessionExportFixture f;
    // Four requests with three different pairs of model and revision: the two r1 requests share
    // one record.
    f.addRequest("CM-SEED", "r1");
    f.addRequest("CM-SEED", "r1");
    f.addRequest("CM-SEED", "r2");
    f.addRequest("lab-model", "", {}, true);  // through a Client: no revision by design
    CuratedModelCatalogue catalogue;
    // The catalogue knows this model at r1 only. The r2 record below therefore gets no metadata,
    // although the model id matches.
    CuratedModel seed{"CM-SEED", "seedlab/seed-7b", "Seed 7B", std::string("r1")};
    seed.publisher = "Seed Lab";
    seed.licence = "apache-2.0";
    seed.commercialUse = "Allowed";
    catalogue.models.push_back(seed);

    const JSON models = manifestOf(exportChecked(f, {Format::markdown}, catalogue)).at("models");
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[0], JSON({{"modelID", "CM-SEED"}, {"immutableRevision", "r1"}, {"classification", "Third-party model"},
                               {"metadataStatus", "exactCuratedCatalogueMatch"}, {"displayName", "Seed 7B"},
                               {"publisher", "Seed Lab"}, {"repository", "seedlab/seed-7b"}, {"licence", "apache-2.0"},
                               {"commercialUse", "Allowed"}, {"modelPage", "https://huggingface.co/seedlab/seed-7b"}}));
    EXPECT_EQ(models[1], JSON({{"modelID", "CM-SEED"}, {"immutableRevision", "r2"}, {"classification", "Third-party model"},
                               {"metadataStatus", "unavailableForExactSavedRevision"}}));
    // The empty revision of a Client model is replaced by a fixed text in the model record, since
    // an empty one would fail the manifest check.
    EXPECT_EQ(models[2], JSON({{"modelID", "lab-model"}, {"immutableRevision", "unversioned-client-model"},
                               {"classification", "Third-party model"}, {"metadataStatus", "unavailableForExactSavedRevision"}}));
    const JSON turns = manifestOf(exportChecked(f)).at("turns");
    // Each request adds two turns, so index 6 is the first turn of the fourth request.
    EXPECT_EQ(turns.at(6).at("modelRevision"), "") << "turn records keep what the turn recorded";

    // A Local turn without a revision is refused before the manifest is written.
    test::SessionExportFixture local;
    local.addRequest("CM-SEED", "");
    const auto error = test::thrownError<KORVELSessionExportError>(
        [&] { (void)local.service().exportSession(local.session, local.parent, catalogue, std::nullopt, {Format::markdown}, exportTime); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "KORVEL could not validate the portable export manifest: A model identity or immutable revision is empty.");
    const fs::path folder = local.parent / "KORVEL-Session-Plan-B-2025-01-02T03-04-05";
    // The document is written before the manifest is checked, so a refusal leaves a folder with a
    // document but without a manifest.
    EXPECT_TRUE(fs::exists(folder / "session.md"));
    EXPECT_FALSE(fs::exists(folder / "manifest.json"));
}

TEST(KORVELSessionExportService, AFileChangedBeforeTheFolderCheckFailsTheExportAndStays) {
    test::SessionExportFixture f;
    f.addRequest("korvel/seed", "abc");
    const std::string prefix = "KORVEL could not verify the portable export files: ";
    for (const bool resized : {false, true}) {
        // Handed to the service to run on the finished folder before it is checked. It stands in
        // for a file that changes after its record was made.
        const auto change = [resized](const fs::path& folder) {
            std::string text = readFile(folder / "session.md");
            // Swaps the first byte for a different one, whichever it was, so the size stays equal
            // and only the digest can fail.
            text[0] = text[0] == '#' ? '!' : '#';
            // Four more bytes make the size differ as well. That issue comes first in the message,
            // joined to the digest issue by a semicolon.
            if (resized) text += "more";
            writeFileAtomically(folder / "session.md", text, 0644);
        };
        const auto error = test::thrownError<KORVELSessionExportError>([&] {
            (void)f.service(nullptr, change).exportSession(f.session, f.parent, std::nullopt, std::nullopt, {Format::markdown}, exportTime);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(),
                  prefix + (resized ? "The file byte count does not match: session.md; " : "") + "The file SHA-256 does not match: session.md");
    }
    // Both failed folders remain, and the second pass got -2 because the first still held the
    // plain name. The manifest is present, as this check runs after it is written.
    for (const std::string name : {"KORVEL-Session-Plan-B-2025-01-02T03-04-05", "KORVEL-Session-Plan-B-2025-01-02T03-04-05-2"}) {
        EXPECT_EQ(namesIn(f.parent / name), (std::vector<std::string>{"artifacts", "attachments", "manifest.json",
                                                                      "session-export.schema.json", "session.md"}));
    }
}

}  // namespace
}  // namespace korvel
