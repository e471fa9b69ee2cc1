/*
 * Exports diagnostic bundles into temporary folders and checks both the files written and the
 * validator that judges them. Export tests compare names, digests, metadata and refusals with
 * fixed values or with outside tools. Validator tests take a freshly exported bundle, damage it in
 * one way, and compare the whole list of issues. A changed file no longer matches the size and
 * digest in manifest.json, so cases aimed at a file's content must reseal the manifest after the
 * edit and before validating. A file manager double supplies listings that a real folder would not
 * give.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Export/KORVELDiagnosticBundle.h"
#include "Export/KORVELDiagnosticBundleValidator.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// The fixed time makes folder names predictable: the 250 milliseconds become the last three digits
// before the Z in 20250601T091530250Z.
const Date june = *Date::parseISO8601("2025-06-01T09:15:30.250Z");
// Kept in sorted order, because it is compared directly with what namesIn returns.
const std::vector<std::string> fourFiles{"diagnostic-bundle.schema.json", "diagnostics.json", "manifest.json",
                                         "redaction-report.json"};

// Lists one level only, with hidden entries and links included. Directory iteration has no fixed
// order, so the names are sorted before they are compared.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Asks the kernel directly, which gives the metadata tests an expected value that does not come
// from the code under test. True gives the machine architecture, false the kernel release.
std::string uname(bool machine) {
    struct utsname system {};
    EXPECT_EQ(::uname(&system), 0);
    return machine ? system.machine : system.release;
}

// Starts from captured metadata with empty bundle information, then sets the version and build.
// The other fields still describe the machine that runs the test.
KORVELDiagnosticMetadata fixedMetadata() {
    KORVELDiagnosticMetadata metadata = KORVELDiagnosticMetadata::current(june, KORVELBundleInfo{});
    metadata.applicationVersion = "1.2.3";
    metadata.applicationBuild = "45";
    return metadata;
}

// Checks key order at every depth: arrays pass when all their elements pass, and scalars always
// pass. The argument has to keep the keys in the order of the text; a JSON type that sorts its
// keys would make the result true for any file.
bool keysSorted(const OrderedJSON& json) {
    if (json.is_array()) return std::all_of(json.begin(), json.end(), keysSorted);
    if (!json.is_object()) return true;
    std::string previous;
    for (const auto& [key, value] : json.items()) {
        // The empty string stands for "no key yet", so the first key is not compared. Keys are
        // compared byte by byte, which puts upper-case letters before lower-case ones.
        if (!previous.empty() && key < previous) return false;
        if (!keysSorted(value)) return false;
        previous = key;
    }
    return true;
}

TEST(KORVELDiagnosticBundle, AnExportWritesFourFilesIntoANewFolderNamedByItsTime) {
    test::TemporaryFolder folder;
    const KORVELDiagnosticBundleService service;
    const KORVELDiagnosticBundleResult result = service.exportBundle(folder.path(), june, fixedMetadata());
    EXPECT_EQ(result.bundleDirectory, folder / "KORVEL-Diagnostics-20250601T091530250Z");
    // The destination holds the bundle folder and nothing else, so an export must not leave
    // temporary files beside it.
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"KORVEL-Diagnostics-20250601T091530250Z"});
    EXPECT_EQ(namesIn(result.bundleDirectory), fourFiles);
    EXPECT_EQ(result.diagnosticsURL, result.bundleDirectory / "diagnostics.json");
    EXPECT_EQ(result.redactionReportURL, result.bundleDirectory / "redaction-report.json");
    EXPECT_EQ(result.schemaURL, result.bundleDirectory / "diagnostic-bundle.schema.json");
    EXPECT_EQ(result.manifestURL, result.bundleDirectory / "manifest.json");
    EXPECT_EQ(readFile(result.schemaURL), KORVELDiagnosticBundleValidator::schemaV1Data());

    // A second export at the same time must not touch the first: the name is taken, so the suffix
    // starts at -2.
    EXPECT_EQ(service.exportBundle(folder.path(), june, std::nullopt).bundleDirectory,
              folder / "KORVEL-Diagnostics-20250601T091530250Z-2");
    // A dangling link takes a name as much as a folder does.
    fs::create_symlink(folder / "gone", folder / "KORVEL-Diagnostics-20250601T091530250Z-3");
    // The link's target does not exist, so a test for existence that follows links would call -3
    // free. The export has to look at the link itself and move on to -4.
    EXPECT_EQ(service.exportBundle(folder.path(), june, std::nullopt).bundleDirectory,
              folder / "KORVEL-Diagnostics-20250601T091530250Z-4");
    // Fractions of a millisecond are cut off, not rounded: .9995 stays .999, where rounding would
    // carry into 09:16:02.000.
    EXPECT_EQ(KORVELDiagnosticBundleService::utc(*Date::parseISO8601("2025-06-01T09:16:01.9995Z")), "2025-06-01T09:16:01.999Z");
}

TEST(KORVELDiagnosticBundle, TheManifestRecordsTheFilesAsReadBackAndValidatesAgainstItsOwnSchema) {
    test::TemporaryFolder folder;
    const KORVELDiagnosticBundleResult result = KORVELDiagnosticBundleService().exportBundle(folder.path(), june, std::nullopt);
    const JSON manifest = readJSON(readFile(result.manifestURL));
    // Three entries for four files: the manifest leaves itself out, since it could not hold a
    // digest of its own final bytes.
    ASSERT_EQ(manifest.at("files").size(), 3u);
    // The order matters, as entry i of the manifest is compared with path i here.
    const std::vector<fs::path> recorded{result.diagnosticsURL, result.redactionReportURL, result.schemaURL};
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const JSON& entry = manifest.at("files").at(i);
        EXPECT_EQ(entry.at("relativePath"), recorded[i].filename().string());
        EXPECT_EQ(entry.at("bytes").get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(recorded[i])));
        EXPECT_GE(entry.at("bytes").get<std::int64_t>(), 1);
        // sha256sum prints the digest, two spaces, the path and a line feed. Building that line
        // from the manifest's entry checks the digest against a tool that shares no code with the
        // exporter.
        EXPECT_EQ(entry.at("sha256").get<std::string>() + "  " + recorded[i].string() + "\n",
                  test::runCommand("sha256sum " + test::shellQuoted(recorded[i]), ""));
    }
    // The schema is left out of this loop because it is a fixed text, written as it stands and
    // compared byte for byte in the export test.
    for (const fs::path& file : {result.diagnosticsURL, result.redactionReportURL, result.manifestURL}) {
        const std::string text = readFile(file);
        EXPECT_TRUE(keysSorted(OrderedJSON::parse(text))) << file;
        // A line feed, exactly two spaces and a quote: deeper indentation at the top level would
        // put more spaces before the quote and not match.
        EXPECT_NE(text.find("\n  \""), std::string::npos) << "two-space indentation: " << file;
    }
    EXPECT_NE(readFile(result.schemaURL).find("\"$id\": \"https://korvel.app/schemas/korvel/diagnostic-bundle-v1.schema.json\""),
              std::string::npos);

    const JSON record = readJSON(readFile(result.diagnosticsURL));
    const JSON report = readJSON(readFile(result.redactionReportURL));
    EXPECT_EQ(record.at("schema"), "korvel.redacted-diagnostics.v1");
    EXPECT_EQ(record.at("metadata").at("generatedAtUTC"), "2025-06-01T09:15:30.250Z");
    EXPECT_EQ(report.at("generatedAtUTC"), "2025-06-01T09:15:30.250Z");
    EXPECT_EQ(manifest.at("generatedAtUTC"), "2025-06-01T09:15:30.250Z");
    EXPECT_EQ(manifest.at("schema"), "korvel.diagnostic-bundle.v1");
    EXPECT_EQ(report.at("schema"), "korvel.diagnostic-redaction.v1");
    EXPECT_EQ(report.at("includedCategories"),
              JSON({"application name", "application version and build", "operating-system version",
                    "process architecture", "runtime protocol version", "Session model and schema versions",
                    "memory and scheduler policy versions", "diagnostic generation timestamp",
                    "privacy-boundary identifier"}));
    // The comparison covers wording and order, so a change to a category in the exporter has to be
    // repeated here.
    EXPECT_EQ(report.at("excludedCategories"),
              JSON({"credentials, tokens, keys and secrets", "Session titles, identifiers and project associations",
                    "prompts, responses, summaries and transmitted context", "attachments, artifacts and file contents",
                    "model installation paths and user-selected paths", "raw logs and unrestricted diagnostic text",
                    "raw process memory and memory contents",
                    "Core Data objects, store paths and implementation identifiers"}));
    for (const char* flag : {"userContentIncluded", "credentialsIncluded", "absolutePathsIncluded", "rawMemoryIncluded"}) {
        EXPECT_EQ(report.at(flag), false) << flag;
    }

    // A separate JSON Schema implementation judges the manifest against the schema exported beside
    // it. The test therefore needs /usr/bin/python3 with the jsonschema package. If the schema or
    // the manifest is refused, Python raises before it prints, and the output is not "valid".
    const fs::path script = folder / "check.py";
    writeFile(script,
              "import json, sys\n"
              "from jsonschema import Draft202012Validator\n"
              "schema = json.load(open(sys.argv[1]))\n"
              "Draft202012Validator.check_schema(schema)\n"
              "Draft202012Validator(schema).validate(json.load(open(sys.argv[2])))\n"
              "print('valid')\n");
    EXPECT_EQ(test::runCommand("/usr/bin/python3 " + test::shellQuoted(script) + " " + test::shellQuoted(result.schemaURL) +
                                   " " + test::shellQuoted(result.manifestURL),
                               ""),
              "valid\n");
}

TEST(KORVELDiagnosticBundle, CapturedMetadataNamesNoPathHostOrUser) {
    test::TemporaryFolder folder;
    const KORVELDiagnosticBundleResult result = KORVELDiagnosticBundleService().exportBundle(folder.path(), june, std::nullopt);
    // Texts that belong to this machine or user. None of them may appear in any of the four files.
    std::vector<std::string> secrets{folder.path().string(), KORVELStoragePaths::root().string()};
    // A home of "/" is left out, since a single slash occurs in ordinary text such as the schema's
    // identifier and would fail the test for no reason.
    if (const char* home = std::getenv("HOME"); home != nullptr && std::string(home).size() > 1) secrets.push_back(home);
    char host[256] = {};
    // The buffer starts zeroed and its last byte is never offered to gethostname, so even a
    // cut-off name stays terminated. Names under 8 characters are skipped because a short one
    // could match unrelated text by chance.
    if (::gethostname(host, sizeof host - 1) == 0 && std::string(host).size() >= 8) secrets.push_back(host);
    for (const std::string& name : fourFiles) {
        const std::string text = readFile(result.bundleDirectory / name);
        for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << name << " names " << secret;
    }

    // Empty bundle information shows the fallbacks: the name has a default of its own, while
    // version and build become UNKNOWN. The policy, protocol and schema numbers are literals, so
    // raising one in the application means changing it here too.
    const KORVELDiagnosticMetadata bare = KORVELDiagnosticMetadata::current(june, KORVELBundleInfo{});
    EXPECT_EQ(bare.applicationName, "KORVEL Tessary");
    EXPECT_EQ(bare.applicationVersion, "UNKNOWN");
    EXPECT_EQ(bare.applicationBuild, "UNKNOWN");
    EXPECT_EQ(bare.architecture, uname(true));
    EXPECT_TRUE(bare.operatingSystemVersion.ends_with("; Linux " + uname(false))) << bare.operatingSystemVersion;
    EXPECT_EQ(bare.runtimeProtocolVersion, 16);
    EXPECT_EQ(bare.sessionModelVersion, "KORVELModelV11");
    EXPECT_EQ(bare.sessionSchemaVersion, 11);
    EXPECT_EQ(bare.memoryPolicyVersion, 5);
    EXPECT_EQ(bare.schedulerPolicyVersion, 1);
    EXPECT_EQ(bare.generatedAtUTC, "2025-06-01T09:15:30.250Z");
    EXPECT_EQ(bare.privacyBoundary, "NO_USER_CONTENT");

    const KORVELDiagnosticMetadata named = KORVELDiagnosticMetadata::current(
        june, KORVELBundleInfo{JSON{{"displayName", "Tessary Beta"}, {"version", "2.0"}, {"build", 7}}});
    EXPECT_EQ(named.applicationName, "Tessary Beta");
    EXPECT_EQ(named.applicationVersion, "2.0");
    // The build was given as the number 7, not as a string, and is treated as absent instead of
    // being converted.
    EXPECT_EQ(named.applicationBuild, "UNKNOWN");
    EXPECT_EQ(decodeJSON<KORVELDiagnosticMetadata>(toJSON(named)), named);
}

TEST(KORVELDiagnosticBundle, RefusalsAndAFailedCheckKeepWhatWasWritten) {
    test::TemporaryFolder folder;
    writeFile(folder / "file", "x");
    // An ordinary file and a path that does not exist are refused with the same text.
    for (const fs::path& destination : {folder / "file", folder / "missing"}) {
        const auto error = test::thrownError<KORVELDiagnosticBundleError>(
            [&] { (void)KORVELDiagnosticBundleService().exportBundle(destination, june, std::nullopt); });
        ASSERT_TRUE(error) << destination;
        EXPECT_EQ(error->description(), "The selected diagnostic destination is not a directory.");
    }
    // Neither refusal left anything behind, and the missing destination was not created.
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"file"});

    KORVELDiagnosticMetadata metadata = fixedMetadata();
    // The wrong boundary is written out like any other value and is noticed only when the finished
    // bundle is checked. The export then throws, with the validator's issue at the end of its
    // message.
    metadata.privacyBoundary = "X";
    const auto error = test::thrownError<KORVELDiagnosticBundleError>(
        [&] { (void)KORVELDiagnosticBundleService().exportBundle(folder.path(), june, metadata); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "KORVEL could not verify the redacted diagnostic bundle: The diagnostic privacy boundary is invalid.");
    // The failed bundle stays on disk with all four files and the metadata as given, so a caller
    // that gets this error still has a folder at the destination.
    EXPECT_EQ(namesIn(folder / "KORVEL-Diagnostics-20250601T091530250Z"), fourFiles);
    EXPECT_EQ(readJSON(readFile(folder / "KORVEL-Diagnostics-20250601T091530250Z/diagnostics.json")).at("metadata"),
              toJSON(metadata));
}

// ---- Validator ------------------------------------------------------------------------------------

JSON readManifest(const fs::path& bundle) { return readJSON(readFile(bundle / "manifest.json")); }
void writeManifest(const fs::path& bundle, const JSON& manifest) { writeFile(bundle / "manifest.json", manifest.dump(2)); }

// Records the recorded files' present sizes and digests in the manifest, so a changed file is
// seen only by the check that looks at its content.
void reseal(const fs::path& bundle) {
    // The manifest has no entry for itself, so rewriting it here does not put the new sizes and
    // digests out of date. Each recorded file must still exist to be read.
    JSON manifest = readManifest(bundle);
    for (JSON& entry : manifest.at("files")) {
        const std::string bytes = readFile(bundle / entry.at("relativePath").get<std::string>());
        entry["bytes"] = bytes.size();
        entry["sha256"] = SHA256::hex(bytes);
    }
    writeManifest(bundle, manifest);
}

// Rewrites the whole file, so its size and digest generally change even for a small edit. Callers
// that edit a recorded file follow with reseal; edits to manifest.json need none.
void editJSON(const fs::path& file, const std::function<void(JSON&)>& edit) {
    JSON json = readJSON(readFile(file));
    edit(json);
    writeFile(file, json.dump(2));
}

// Changes only the recursive listing and leaves the rest of the file manager real, so recorded
// files are still read from disk.
class ListingDouble final : public FileManager {
public:
    bool fails = false;
    // Added after the real entries. The paths need not exist on disk, which lets a test list
    // entries outside the bundle.
    std::vector<fs::path> extra;
    std::optional<std::vector<ListedItem>> listRecursively(const fs::path& folder) override {
        if (fails) return std::nullopt;
        auto items = FileManager::listRecursively(folder);
        for (const fs::path& path : extra) items->push_back({path, true, true, false});
        return items;
    }
};

TEST(KORVELDiagnosticBundleValidator, EachFaultGivesItsIssue) {
    const std::string notPortable = "A diagnostic path is not a portable filename: ";
    const std::string inexact = "The diagnostic manifest does not contain the exact required files.";
    struct Case {
        const char* name;
        // Receives the exported bundle and an empty folder beside it, for files that must lie
        // outside the bundle.
        std::function<void(const fs::path& bundle, const fs::path& outside)> fault;
        // The full list in the order reported. An extra, missing or reordered issue fails the
        // case, and an empty list means the bundle is accepted.
        std::vector<std::string> issues;
    };
    // Makes a fault that changes only the path in the first entry, the one for diagnostics.json.
    // The returned lambda keeps the pointer, not the text, so the argument must outlive it; string
    // literals do.
    const auto renameFirst = [](const char* path) {
        return [path](const fs::path& bundle, const fs::path&) {
            JSON manifest = readManifest(bundle);
            manifest["files"][0]["relativePath"] = path;
            writeManifest(bundle, manifest);
        };
    };
    const std::vector<Case> cases{
        {"fresh", [](const fs::path&, const fs::path&) {}, {}},
        {"no manifest", [](const fs::path& b, const fs::path&) { fs::remove(b / "manifest.json"); }, {"manifest.json is missing or invalid."}},
        {"manifest not JSON", [](const fs::path& b, const fs::path&) { writeFile(b / "manifest.json", "{"); }, {"manifest.json is missing or invalid."}},
        {"manifest lacks a key", [](const fs::path& b, const fs::path&) { editJSON(b / "manifest.json", [](JSON& j) { j.erase("generatedAtUTC"); }); },
         {"manifest.json is missing or invalid."}},
        {"manifest v2", [](const fs::path& b, const fs::path&) { editJSON(b / "manifest.json", [](JSON& j) { j["schema"] = "korvel.diagnostic-bundle.v2"; }); },
         {"The diagnostic manifest schema identifier is invalid."}},
        {"four entries",
         [](const fs::path& b, const fs::path&) {
             // The checks go on after the wrong number of entries is found. No notes.txt exists,
             // so the entry is reported as missing, and its size and digest add no issue.
             editJSON(b / "manifest.json", [](JSON& j) { j["files"].push_back({{"relativePath", "notes.txt"}, {"bytes", 1}, {"sha256", std::string(64, '0')}}); });
         },
         {inexact, "A recorded diagnostic file is missing or unsafe: notes.txt"}},
        {"diagnostics twice",
         [](const fs::path& b, const fs::path&) {
             // The count stays at three, but one name is repeated and the report's is gone. The
             // copied digest is still right, so the changed size gives the only other issue. The
             // report's file is not called unrecorded, although no entry names it now.
             editJSON(b / "manifest.json", [](JSON& j) {
                 j["files"][1] = j["files"][0];
                 j["files"][1]["bytes"] = 1;
             });
         },
         {inexact, "A diagnostic byte count does not match: diagnostics.json"}},
        {"in a subfolder",
         [&](const fs::path& b, const fs::path& o) {
             // The file exists and its content differs, yet neither size nor digest is reported:
             // the path is refused before the file is compared. Naming it in the manifest does not
             // make it a recorded file either.
             renameFirst("sub/diagnostics.json")(b, o);
             writeFile(b / "sub/diagnostics.json", readFile(b / "diagnostics.json") + "changed");
         },
         {inexact, notPortable + "sub/diagnostics.json", "The diagnostic bundle contains an unrecorded file: sub/diagnostics.json"}},
        {"trailing slash", renameFirst("diagnostics.json/"), {inexact, notPortable + "diagnostics.json/"}},
        {"backslash", renameFirst("x\\diagnostics.json"), {inexact, notPortable + "x\\diagnostics.json"}},
        {"empty path", renameFirst(""), {inexact, notPortable}},
        {"line feed appended",
         [](const fs::path& b, const fs::path&) { writeFile(b / "diagnostics.json", readFile(b / "diagnostics.json") + "\n"); },
         {"A diagnostic byte count does not match: diagnostics.json", "A diagnostic SHA-256 does not match: diagnostics.json"}},
        {"upper-case digest",
         [](const fs::path& b, const fs::path&) {
             // The digest has the same value in other letters. It is still refused, so the
             // comparison is of exact text and lower case is required.
             editJSON(b / "manifest.json", [](JSON& j) {
                 std::string digest = j["files"][0]["sha256"];
                 // toupper is undefined for negative values, and char may be signed, hence the
                 // cast to unsigned char first.
                 for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 j["files"][0]["sha256"] = digest;
             });
         },
         {"A diagnostic SHA-256 does not match: diagnostics.json"}},
        {"a link to an identical file",
         [](const fs::path& b, const fs::path& o) {
             // The copy has the same bytes, so size and digest would match through the link. Being
             // a link is the only fault left to report.
             fs::copy_file(b / "redaction-report.json", o / "copy.json");
             fs::remove(b / "redaction-report.json");
             fs::create_symlink(o / "copy.json", b / "redaction-report.json");
         },
         {"A recorded diagnostic file is missing or unsafe: redaction-report.json"}},
        {"a missing recorded file", [](const fs::path& b, const fs::path&) { fs::remove(b / "diagnostic-bundle.schema.json"); },
         {"A recorded diagnostic file is missing or unsafe: diagnostic-bundle.schema.json", "The diagnostic JSON Schema does not decode."}},
        {"broken diagnostics",
         [](const fs::path& b, const fs::path&) {
             editJSON(b / "diagnostics.json", [](JSON& j) { j["metadata"].erase("architecture"); });
             reseal(b);
         },
         {"diagnostics.json does not decode."}},
        {"another privacy boundary",
         [](const fs::path& b, const fs::path&) {
             editJSON(b / "diagnostics.json", [](JSON& j) { j["metadata"]["privacyBoundary"] = "X"; });
             reseal(b);
         },
         {"The diagnostic privacy boundary is invalid."}},
        {"another record schema",
         [](const fs::path& b, const fs::path&) {
             // A wrong schema identifier in the record shares its issue with a wrong privacy
             // boundary, so the text alone does not tell the two apart.
             editJSON(b / "diagnostics.json", [](JSON& j) { j["schema"] = "korvel.redacted-diagnostics.v2"; });
             reseal(b);
         },
         {"The diagnostic privacy boundary is invalid."}},
        {"a true flag",
         [](const fs::path& b, const fs::path&) {
             editJSON(b / "redaction-report.json", [](JSON& j) { j["rawMemoryIncluded"] = true; });
             reseal(b);
         },
         {"The diagnostic redaction boundary is invalid."}},
        {"broken report",
         [](const fs::path& b, const fs::path&) {
             // The list is valid JSON, but its elements are numbers where strings are expected, so
             // decoding fails before the flags are judged.
             editJSON(b / "redaction-report.json", [](JSON& j) { j["excludedCategories"] = {1, 2}; });
             reseal(b);
         },
         {"redaction-report.json does not decode."}},
        {"one character of the schema identifier",
         [](const fs::path& b, const fs::path&) {
             std::string text = readFile(b / "diagnostic-bundle.schema.json");
             // Nine characters replace nine, so the size stays the same and the text still parses.
             // The digest does change, which is why the manifest is resealed.
             text.replace(text.find("bundle-v1"), 9, "bundle-v2");
             writeFile(b / "diagnostic-bundle.schema.json", text);
             reseal(b);
         },
         {"The diagnostic JSON Schema identity is invalid."}},
        {"schema as an array",
         [](const fs::path& b, const fs::path&) {
             // This parses as JSON, but the top level is an array. It counts as not decoding, not
             // as a wrong identity, even though the object inside has an $id.
             writeFile(b / "diagnostic-bundle.schema.json", "[{\"$id\": \"x\"}]");
             reseal(b);
         },
         {"The diagnostic JSON Schema does not decode."}},
        {"notes", [](const fs::path& b, const fs::path&) { writeFile(b / "notes.txt", "hi"); },
         {"The diagnostic bundle contains an unrecorded file: notes.txt"}},
        {"in a subfolder", [](const fs::path& b, const fs::path&) { writeFile(b / "extra/a.txt", "hi"); },
         {"The diagnostic bundle contains an unrecorded file: extra/a.txt"}},
        {"a link left over", [](const fs::path& b, const fs::path& o) { fs::create_symlink(o / "nothing", b / "stray"); },
         {"The diagnostic bundle contains an unrecorded file: stray"}},
        {"hidden files", [](const fs::path& b, const fs::path&) {
             // Both a hidden file and an ordinary file inside a hidden folder are passed over
             // without an issue.
             writeFile(b / ".DS_Store", "x");
             writeFile(b / ".cache/a.txt", "x");
         }, {}},
    };
    for (const Case& c : cases) {
        test::TemporaryFolder folder;
        // Every case gets a new bundle, so damage from one cannot reach the next.
        const fs::path bundle = KORVELDiagnosticBundleService().exportBundle(folder.path(), june, fixedMetadata()).bundleDirectory;
        fs::create_directory(folder / "outside");
        c.fault(bundle, folder / "outside");
        EXPECT_EQ(KORVELDiagnosticBundleValidator::validate(bundle, FileManager::defaultManager()), c.issues) << c.name;
    }
}

TEST(KORVELDiagnosticBundleValidator, AListingThatFailsOrLeavesTheBundleIsReported) {
    test::TemporaryFolder folder;
    const fs::path bundle = KORVELDiagnosticBundleService().exportBundle(folder.path(), june, fixedMetadata()).bundleDirectory;
    // The bundle path as given may carry "." and ".." segments; the check works on its plain form.
    const fs::path roundabout = bundle / ".." / bundle.filename() / ".";
    EXPECT_EQ(KORVELDiagnosticBundleValidator::validate(roundabout, FileManager::defaultManager()), std::vector<std::string>{});

    // Sets up two file issues ahead of the failed listing, to show that the listing's issue is
    // added after them and does not replace them.
    writeFile(bundle / "diagnostics.json", readFile(bundle / "diagnostics.json") + "\n");
    ListingDouble failing;
    failing.fails = true;
    EXPECT_EQ(KORVELDiagnosticBundleValidator::validate(bundle, failing),
              (std::vector<std::string>{"A diagnostic byte count does not match: diagnostics.json",
                                        "A diagnostic SHA-256 does not match: diagnostics.json",
                                        "The diagnostic directory could not be enumerated."}));

    // Brings the manifest back in line with the changed file, so the next result holds only issues
    // from the listing.
    reseal(bundle);
    ListingDouble escaping;
    // Both paths begin with the bundle's path as plain text. The first leaves it through ".." and
    // becomes elsewhere.txt in the parent; the second is in a sibling folder whose name merely
    // continues the bundle's. The check has to resolve ".." and compare whole path components to
    // catch them.
    escaping.extra = {bundle / ".." / "elsewhere.txt", folder / "KORVEL-Diagnostics-20250601T091530250Z-other/x"};
    EXPECT_EQ(KORVELDiagnosticBundleValidator::validate(bundle, escaping),
              (std::vector<std::string>{"An enumerated diagnostic entry escapes the bundle.",
                                        "An enumerated diagnostic entry escapes the bundle."}));
}

}  // namespace
}  // namespace korvel
