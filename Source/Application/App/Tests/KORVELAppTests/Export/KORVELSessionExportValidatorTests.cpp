/*
 * Fixes the issue lists that the validator returns, down to their texts and order. validateV2 sees
 * the manifest bytes alone, while validateBundle also takes the folder that the manifest
 * describes. For the folder check, ExportFolder lays out a small export on disk and makes the file
 * records match it, and each case then changes the disk, the records or both before validating.
 * ListingDouble adds entries of the test's choosing to a real folder listing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Export/KORVELSessionExportManifest.h"
#include "Export/KORVELSessionExportValidator.h"
#include "Support/SessionExportManifestSample.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace validator = KORVELSessionExportValidator;
using Manifest = KORVELSessionExportManifest;
using Issues = std::vector<std::string>;
using test::readFile;
using test::writeFile;

// Encoded once; each case parses its own copy, so no edit carries over to the next.
const std::string sampleBytes = encodeSessionExportManifest(test::sampleExportManifest());

TEST(KORVELSessionExportValidator, TheManifestCheckGivesEachIssueInOrder) {
    // Expected on its own wherever it occurs: without a decoded record there is nothing further to
    // check.
    const std::string undecodable = "The document does not decode as a v2 KORVEL export manifest.";
    // The offending path is appended, so an empty path gives just this prefix.
    const std::string notPortable = "A file path is not a portable relative path: ";
    // Returns an edit that keeps the pointer it was given. The callers pass string literals, which
    // outlive the returned function; a temporary string's c_str() would not.
    const auto withPath = [](const char* path) {
        return [path](JSON& j) { j["files"][0]["relativePath"] = path; };
    };
    struct Case {
        const char* name;
        std::function<void(JSON&)> edit;
        Issues issues;
    };
    // For paths, a ".." piece is refused wherever it stands, even in "a/../b", which would stay
    // inside the folder. A backslash is refused at any position, while "./a" and "a//b" pass.
    // Artifact records follow the same rules as file records, and within one record the issues
    // come as path, size, digest. A digest has to be 64 lower-case hex digits.
    const std::vector<Case> cases{
        {"sample", [](JSON&) {}, {}},
        {"no turns", [](JSON& j) { j.erase("turns"); }, {undecodable}},
        {"a turn without its role", [](JSON& j) { j["turns"][0].erase("role"); }, {undecodable}},
        {"a version that is a number", [](JSON& j) { j["applicationVersion"] = 1; }, {undecodable}},
        {"another schema with other faults",
         [](JSON& j) {
             // A wrong identifier ends the check, so the empty name and the negative size set
             // below go unreported.
             j["schema"] = "korvel.session-export.v3";
             j["application"] = "";
             j["files"][0]["byteCount"] = -1;
         },
         {"The schema identifier is not korvel.session-export.v2."}},
        {"empty application texts",
         [](JSON& j) {
             j["application"] = "";
             j["applicationVersion"] = "";
             // An empty build is an issue, while the next two cases show that a missing or null
             // one is not.
             j["applicationBuild"] = "";
         },
         {"The application name is empty.", "The application version is empty.", "The application build is empty."}},
        {"no build", [](JSON& j) { j.erase("applicationBuild"); }, {}},
        {"a null build", [](JSON& j) { j["applicationBuild"] = nullptr; }, {}},
        {"two empty model identities",
         [](JSON& j) {
             // Two records are at fault, each in a different field, yet the issue is given once.
             j["models"][0]["modelID"] = "";
             j["models"][1]["immutableRevision"] = "";
         },
         {"A model identity or immutable revision is empty."}},
        {"an empty path", withPath(""), {notPortable}},
        {"an absolute path", withPath("/a"), {notPortable + "/a"}},
        {"a leading backslash", withPath("\\a"), {notPortable + "\\a"}},
        {"an inner backslash", withPath("a\\b"), {notPortable + "a\\b"}},
        {"a parent piece", withPath("a/../b"), {notPortable + "a/../b"}},
        {"a parent at the end", withPath("a/.."), {notPortable + "a/.."}},
        {"a current-folder piece", withPath("./a"), {}},
        {"a doubled slash", withPath("a//b"), {}},
        {"a negative size", [](JSON& j) { j["files"][1]["byteCount"] = -1; }, {"A file byte count is negative."}},
        {"an upper-case digest",
         [](JSON& j) {
             std::string digest = j["files"][0]["sha256"];
             std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
             // The value is the same and only the letter case differs, which is enough to refuse
             // it.
             j["files"][0]["sha256"] = digest;
         },
         {"A file SHA-256 value is malformed."}},
        {"a 63-digit digest",
         [](JSON& j) { j["files"][2]["sha256"] = j["files"][2]["sha256"].get<std::string>().substr(1); },
         {"A file SHA-256 value is malformed."}},
        {"three faults in one artifact record, in order",
         [](JSON& j) { j["artifacts"] = JSON::array({{{"relativePath", "/x"}, {"byteCount", -2}, {"sha256", "00"}}}); },
         {notPortable + "/x", "A file byte count is negative.", "A file SHA-256 value is malformed."}},
        {"malformed attachment digests",
         [](JSON& j) {
             // This attachment was not copied, yet its digests must be well formed when present.
             // The first is no hex text and the second is one digit too long.
             j["attachments"][1]["expectedSHA256"] = "X";
             j["attachments"][1]["actualSHA256"] = std::string(65, 'a');
         },
         {"An expected attachment SHA-256 is malformed.", "An actual attachment SHA-256 is malformed."}},
        {"a copied attachment without a path", [](JSON& j) { j["attachments"][0].erase("relativePath"); },
         {"A copied attachment has no portable relative path."}},
        {"a copied attachment outside", [](JSON& j) { j["attachments"][0]["relativePath"] = "../x"; },
         {"A copied attachment has no portable relative path."}},
        {"a copied attachment without its size", [](JSON& j) { j["attachments"][0].erase("byteCount"); },
         {"A copied attachment lacks byte or integrity metadata."}},
        {"a copied attachment without its digest", [](JSON& j) { j["attachments"][0]["actualSHA256"] = nullptr; },
         {"A copied attachment lacks byte or integrity metadata."}},
        {"an attachment that was not copied needs neither", [](JSON& j) { j["attachments"][1]["relativePath"] = "/x"; }, {}},
    };
    for (const Case& c : cases) {
        JSON json = readJSON(sampleBytes);
        c.edit(json);
        EXPECT_EQ(validator::validateV2(json.dump(2)), c.issues) << c.name;
    }
    EXPECT_EQ(validator::validateV2("not json"), Issues{undecodable});
    EXPECT_EQ(validator::validateV2(""), Issues{undecodable});
    // Well-formed JSON of the wrong shape gives the same issue as text that is not JSON.
    EXPECT_EQ(validator::validateV2("[]"), Issues{undecodable});
}

// ---- The folder check -------------------------------------------------------------------------

const std::string attachmentPath = "attachments/" + test::sampleUUID(30).uuidString() + "-notes.txt";

// A hand-made export: a document, the schema, the artifacts note and one copied attachment, with
// the sample manifest's records made to match them.
struct ExportFolder {
    fs::path directory;
    // Starts as the sample; the constructor then replaces its file records. Cases edit it freely,
    // since it is encoded only when validate is called.
    Manifest manifest = test::sampleExportManifest();

    // The files are written before the records are made, because recordOf reads them back from
    // disk.
    explicit ExportFolder(fs::path folder) : directory(std::move(folder)) {
        writeFile(directory / "session.md", "# Plan / B\n\nBeans & <peas>\n");
        writeFile(directory / "session-export.schema.json", validator::schemaV2Data());
        writeFile(directory / "artifacts/README.txt", "Reserved.\n");
        // The loop below redoes the file records only. The attachment record stays as the sample
        // has it, so this content must match the size and digest given there.
        writeFile(directory / attachmentPath, "notes");
        // Keeps each path of the sample and takes size and digest anew, so a path listed in the
        // sample needs its file written above.
        for (Manifest::FileRecord& record : manifest.files) record = recordOf(record.relativePath);
    }
    Manifest::FileRecord recordOf(const std::string& path) const {
        const std::string bytes = readFile(directory / path);
        return {path, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)};
    }
    Issues validate(FileManager& fileManager = FileManager::defaultManager()) const { return validate(directory, fileManager); }
    // Takes the folder under a name of the caller's choice, so one export can be checked through
    // links and odd spellings of its path.
    Issues validate(const fs::path& as, FileManager& fileManager = FileManager::defaultManager()) const {
        return validator::validateBundle(encodeSessionExportManifest(manifest), as, fileManager);
    }
};

TEST(KORVELSessionExportValidator, TheFolderCheckGivesEachIssueInOrder) {
    // The fault gets the export and an empty folder beside it, which serves as a place outside the
    // export.
    struct Case {
        const char* name;
        std::function<void(ExportFolder& e, const fs::path& outside)> fault;
        Issues issues;
    };
    const std::vector<Case> cases{
        {"as written", [](ExportFolder&, const fs::path&) {}, {}},
        {"the manifest recorded", [](ExportFolder& e, const fs::path&) {
             // The file has to exist before recordOf can read it.
             writeFile(e.directory / "manifest.json", "{}");
             // One record is already one too many: the manifest counts its own path as taken from
             // the start.
             e.manifest.files.push_back(e.recordOf("manifest.json"));
         }, {"The path manifest.json is recorded more than once."}},
        {"a file recorded twice", [](ExportFolder& e, const fs::path&) { e.manifest.files.push_back(e.manifest.files[0]); },
         {"The path session.md is recorded more than once."}},
        {"an artifact recorded as a file too", [](ExportFolder& e, const fs::path&) { e.manifest.artifacts.push_back(e.manifest.files[2]); },
         {"The path artifacts/README.txt is recorded more than once."}},
        {"an attachment at a file's path", [](ExportFolder& e, const fs::path&) {
             // Two issues follow from one edit: the path is now used twice, and the real copy is
             // no longer recorded. The size and digest of the repeated path are not compared.
             e.manifest.attachments[0].relativePath = "session.md";
         }, {"The path session.md is recorded more than once.", "The export contains an unrecorded file: " + attachmentPath}},
        {"stray files", [](ExportFolder& e, const fs::path&) {
             writeFile(e.directory / "extra.txt", "x");
             // A stray file in a subfolder is named by its relative path, and the folder itself is
             // not reported.
             writeFile(e.directory / "sub/x.txt", "x");
         }, {"The export contains an unrecorded file: extra.txt", "The export contains an unrecorded file: sub/x.txt"}},
        {"hidden files", [](ExportFolder& e, const fs::path&) {
             // Covers a hidden file at the top, a visible file in a hidden folder and a hidden
             // file in a visible one. The check passes over all three.
             writeFile(e.directory / ".x", "x");
             writeFile(e.directory / ".cache/y.txt", "y");
             writeFile(e.directory / "attachments/.partial", "y");
         }, {}},
        {"a stray link", [](ExportFolder& e, const fs::path& o) { fs::create_symlink(o / "gone", e.directory / "link"); },
         {"The export contains an unrecorded file: link"}},
        {"a recorded link to a file inside", [](ExportFolder& e, const fs::path&) {
             // The moved file gets a hidden name so that it does not count as a stray. The link
             // leads to the right bytes inside the export, so being a link is what fails here.
             fs::rename(e.directory / "session.md", e.directory / ".session.md");
             fs::create_symlink(".session.md", e.directory / "session.md");
         }, {"The recorded file is missing or is not a regular file: session.md"}},
        {"a recorded folder", [](ExportFolder& e, const fs::path&) {
             fs::remove(e.directory / "session.md");
             // A folder of the right name is there, so existence alone is not enough.
             fs::create_directory(e.directory / "session.md");
         }, {"The recorded file is missing or is not a regular file: session.md"}},
        {"a missing file", [](ExportFolder& e, const fs::path&) { fs::remove(e.directory / "session.md"); },
         {"The recorded file is missing or is not a regular file: session.md"}},
        {"a parent that leads outside", [](ExportFolder& e, const fs::path& o) {
             fs::rename(e.directory / "artifacts", o / "artifacts");
             // The file can still be read with matching bytes, but its real place is outside. The
             // link is listed as an entry of its own, hence the second issue.
             fs::create_symlink(o / "artifacts", e.directory / "artifacts");
         }, {"The file resolves outside the export directory: artifacts/README.txt",
             "The export contains an unrecorded file: artifacts"}},
        {"an attachment folder that leads outside", [](ExportFolder& e, const fs::path& o) {
             fs::rename(e.directory / "attachments", o / "attachments");
             fs::create_symlink(o / "attachments", e.directory / "attachments");
         }, {"The attachment resolves outside the export directory: " + attachmentPath,
             "The export contains an unrecorded file: attachments"}},
        {"a parent that stays inside", [](ExportFolder& e, const fs::path&) {
             fs::rename(e.directory / "artifacts", e.directory / ".artifacts");
             // The target lies inside the export, so the recorded note passes its checks and only
             // the link is reported.
             fs::create_symlink(".artifacts", e.directory / "artifacts");
         }, {"The export contains an unrecorded file: artifacts"}},
        {"size and content changed", [](ExportFolder& e, const fs::path&) { writeFile(e.directory / "session.md", "# Plan C\n"); },
         {"The file byte count does not match: session.md", "The file SHA-256 does not match: session.md"}},
        {"content changed", [](ExportFolder& e, const fs::path&) { writeFile(e.directory / "artifacts/README.txt", "Reserved!\n"); },
         {"The file SHA-256 does not match: artifacts/README.txt"}},
        {"an attachment changed after its capture", [](ExportFolder& e, const fs::path&) { writeFile(e.directory / attachmentPath, "notes, later"); },
         {"The attachment byte count does not match: " + attachmentPath, "The attachment SHA-256 does not match: " + attachmentPath,
          "The attachment differs from its captured SHA-256: " + attachmentPath}},
        {"an attachment copied from a changed source", [](ExportFolder& e, const fs::path&) {
             // The copy still matches its own size and actual digest. Only the digest captured
             // earlier differs, so there is one issue where a changed file gives three.
             e.manifest.attachments[0].expectedSHA256 = SHA256::hex("older notes");
         }, {"The attachment differs from its captured SHA-256: " + attachmentPath}},
        {"a missing attachment", [](ExportFolder& e, const fs::path&) { fs::remove(e.directory / attachmentPath); },
         {"The recorded attachment is missing or is not a regular file: " + attachmentPath}},
        {"an attachment not copied is not looked for", [](ExportFolder& e, const fs::path&) {
             // Path, size and digest name a file that does not exist. As the attachment is not
             // marked as copied, nothing is looked up.
             e.manifest.attachments[1].relativePath = "attachments/photo.png";
             e.manifest.attachments[1].byteCount = 5;
             e.manifest.attachments[1].actualSHA256 = SHA256::hex("other");
         }, {}},
        {"a manifest issue alone", [](ExportFolder& e, const fs::path&) {
             // An issue in the manifest keeps the folder from being looked at, so the stray and
             // the missing file made below go unreported.
             e.manifest.application = "";
             writeFile(e.directory / "extra.txt", "x");
             fs::remove(e.directory / "session.md");
         }, {"The application name is empty."}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, since the faults move, link and delete files.
        test::TemporaryFolder folder;
        ExportFolder exportFolder(folder / "export");
        fs::create_directory(folder / "outside");
        c.fault(exportFolder, folder / "outside");
        EXPECT_EQ(exportFolder.validate(), c.issues) << c.name;
    }
}

// Adds paths to the end of a real listing, so the check meets entries that do not come from the
// disk.
class ListingDouble final : public FileManager {
public:
    std::vector<fs::path> extra;
    std::optional<std::vector<ListedItem>> listRecursively(const fs::path& folder) override {
        auto items = FileManager::listRecursively(folder);
        // A listing that failed has no value and is passed on as it is.
        if (items) {
            for (const fs::path& path : extra) items->push_back({path, true, true, false});
        }
        return items;
    }
};

TEST(KORVELSessionExportValidator, TheFolderIsTakenAsNamedThroughLinksAndListingFaultsAreReported) {
    test::TemporaryFolder folder;
    // The constructor writes through the real path, while the checks below name the folder through
    // a link.
    ExportFolder exportFolder(folder / "real/Documents/export");
    // A folder reached through a linked parent, as a linked Documents folder or home is.
    fs::create_symlink(folder / "real/Documents", folder / "Documents");
    // Three spellings of one folder: through the link, with a trailing slash, and with "." and
    // ".." pieces. Resolved file paths start with the real folder, so comparing them with the name
    // as given would put every file outside.
    EXPECT_EQ(exportFolder.validate(folder / "Documents/export"), Issues{});
    EXPECT_EQ(exportFolder.validate(folder / "Documents/export/"), Issues{});
    EXPECT_EQ(exportFolder.validate(folder / "Documents/../Documents/./export"), Issues{});
    // A link inside such a folder that leads out is still caught.
    fs::create_directory(folder / "outside");
    fs::rename(folder / "real/Documents/export/artifacts", folder / "outside/artifacts");
    fs::create_symlink(folder / "outside/artifacts", folder / "real/Documents/export/artifacts");
    EXPECT_EQ(exportFolder.validate(folder / "Documents/export"),
              (Issues{"The file resolves outside the export directory: artifacts/README.txt",
                      "The export contains an unrecorded file: artifacts"}));
    // Removes the link and not its target, then moves the folder back, so the next check starts
    // from a matching export.
    fs::remove(folder / "real/Documents/export/artifacts");
    fs::rename(folder / "outside/artifacts", folder / "real/Documents/export/artifacts");

    ListingDouble escaping;
    // The first path leaves through "..". The second lies in a sibling whose name merely begins
    // like the export's, so comparing the start of the text is not enough. In the third, two ".."
    // pieces undo "escape" and ".hidden" and the third one leaves the export; beginning in a
    // hidden folder does not excuse it.
    escaping.extra = {folder / "real/Documents/export/../elsewhere.txt", folder / "real/Documents/export-2/x",
                      folder / "real/Documents/export/.hidden/escape/../../../y"};
    // One issue for each added entry, without its path, and none for the real files.
    EXPECT_EQ(exportFolder.validate(escaping),
              (Issues{"An enumerated export entry escapes the bundle.", "An enumerated export entry escapes the bundle.",
                      "An enumerated export entry escapes the bundle."}));

    ExportFolder gone(folder / "gone");
    // With no records left, no missing file is reported and the failed listing is the only issue.
    gone.manifest.files.clear();
    gone.manifest.attachments.clear();
    // Removed only now, because the constructor needs the folder to write and read its files.
    fs::remove_all(gone.directory);
    EXPECT_EQ(gone.validate(), Issues{"The export directory could not be enumerated."});
}

}  // namespace
}  // namespace korvel
