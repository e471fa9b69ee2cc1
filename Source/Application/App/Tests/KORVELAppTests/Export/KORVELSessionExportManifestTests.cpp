/*
 * Checks the JSON form of the export manifest and the schema that describes it. The first two
 * tests take the sample manifest through encoding and decoding, editing the JSON in between to see
 * which keys may be null, missing or unknown. The last one writes the schema and a set of edited
 * manifests into a temporary folder and compares the verdicts of a schema check with a table. The
 * helpers at the top recurse through whole documents, so key order and the absence of nulls are
 * checked at each depth.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Export/KORVELSessionExportManifest.h"
#include "Export/KORVELSessionExportValidator.h"
#include "Support/SessionExportChecks.h"
#include "Support/SessionExportManifestSample.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Manifest = KORVELSessionExportManifest;

// Takes OrderedJSON because the check is about the order in which the keys stand in the text.
// Neighbouring keys are compared as std::string compares them, byte by byte, so upper-case letters
// sort before lower-case ones.
bool keysSortedEverywhere(const OrderedJSON& json) {
    if (json.is_array()) return std::all_of(json.begin(), json.end(), keysSortedEverywhere);
    if (!json.is_object()) return true;
    // Null until the first key has been seen, so that key has nothing to be compared with. Each
    // nested object starts afresh in its own call; no order is asked for between a parent's keys
    // and a child's.
    const std::string* previous = nullptr;
    for (const auto& [key, value] : json.items()) {
        if (previous != nullptr && key < *previous) return false;
        if (!keysSortedEverywhere(value)) return false;
        previous = &key;
    }
    return true;
}

bool holdsNull(const JSON& json) {
    if (json.is_null()) return true;
    // Iterating an object yields its values, so one call serves arrays and objects alike. An empty
    // one holds no null.
    if (json.is_structured()) return std::any_of(json.begin(), json.end(), holdsNull);
    return false;
}

std::vector<std::string> keysOf(const JSON& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(KORVELSessionExportManifest, EncodesSortedWithoutNullsAndLeavesAbsentValuesOut) {
    Manifest manifest = test::sampleExportManifest();
    const std::string bytes = encodeSessionExportManifest(manifest);
    EXPECT_TRUE(keysSortedEverywhere(OrderedJSON::parse(bytes)));
    // The match runs from one line break to the next, so it fixes the indentation, the space after
    // the colon and the fact that another key follows.
    EXPECT_NE(bytes.find("\n  \"application\": \"KORVEL Tessary\",\n"), std::string::npos) << "two-space indentation";
    const JSON json = readJSON(bytes);
    EXPECT_FALSE(holdsNull(json));

    EXPECT_EQ(json.at("schema"), "korvel.session-export.v2");
    // Three fraction digits are written even when the last is zero: a quarter of a second reads
    // .250.
    EXPECT_EQ(json.at("exportedAtUTC"), "2025-01-02T03:04:05.250Z");
    EXPECT_EQ(json.at("session").at("createdAtUTC"), "2025-01-01T00:00:00.001Z");
    EXPECT_EQ(json.at("session").at("projectName"), "Garden");
    EXPECT_EQ(json.at("session").at("summary").at("createdAt"), "2025-01-01T10:00:00Z");
    // Nested Session records carry their dates in whole seconds; the manifest's own keep milliseconds.
    const JSON& user = json.at("turns").at(0);
    EXPECT_EQ(user.at("createdAtUTC"), "2025-01-02T03:04:05.700Z");
    EXPECT_EQ(user.at("requestSnapshot").at("capturedAt"), "2025-01-02T03:04:05Z");
    EXPECT_EQ(json.at("turns").at(1).at("generationMetrics").at("generationStartedAt"), "2025-01-02T03:04:06Z");
    EXPECT_EQ(json.at("turns").at(1).at("errorCode"), "generationFailed");
    EXPECT_EQ(json.at("artifacts"), JSON::array());
    EXPECT_EQ(json.at("notes"),
              JSON({"This export is independent of KORVEL's Core Data implementation.",
                    "Third-party Local model output is exported as stored and is not reviewed, approved, or guaranteed by KORVEL.",
                    "Output artifact persistence is not implemented in this development increment."}));
    // The exact key list shows that an optional without a value leaves no key at all. This model
    // has four keys, while the one with full metadata has ten.
    EXPECT_EQ(keysOf(json.at("models").at(1)),
              (std::vector<std::string>{"classification", "immutableRevision", "metadataStatus", "modelID"}));
    EXPECT_EQ(json.at("models").at(1).at("metadataStatus"), "unavailableForExactSavedRevision");
    EXPECT_EQ(json.at("models").at(1).at("classification"), "Third-party model");
    EXPECT_EQ(keysOf(json.at("models").at(0)).size(), 10u);
    EXPECT_EQ(keysOf(json.at("turns").at(2)),
              (std::vector<std::string>{"createdAtUTC", "id", "modelID", "modelRevision", "requestID", "role", "state", "text"}));
    EXPECT_EQ(keysOf(json.at("attachments").at(1)),
              (std::vector<std::string>{"copied", "displayName", "error", "expectedSHA256", "id", "requestID"}));
    EXPECT_EQ(json.at("session").at("id"), "00000000-0000-4000-8000-000000000001");

    // Encode, decode, encode: the same bytes, and the decoded record encodes as it was read.
    const Manifest decoded = decodeSessionExportManifest(bytes);
    EXPECT_EQ(encodeSessionExportManifest(decoded), bytes);
    // Equal bytes cannot show a value that the encoder itself leaves out, so some records are
    // compared as values too.
    EXPECT_EQ(decoded.turns.at(2), manifest.turns.at(2));
    EXPECT_EQ(decoded.models, manifest.models);
    EXPECT_EQ(decoded.attachments, manifest.attachments);
    EXPECT_EQ(decoded.files, manifest.files);

    // The optionals are cleared only after the round trip, because the comparisons above need the
    // full sample.
    manifest.session.projectID.reset();
    manifest.session.projectName.reset();
    manifest.session.summary.reset();
    manifest.applicationBuild.reset();
    const JSON bare = readJSON(encodeSessionExportManifest(manifest));
    EXPECT_EQ(keysOf(bare.at("session")),
              (std::vector<std::string>{"createdAtUTC", "id", "isArchived", "isPinned", "title", "updatedAtUTC"}));
    EXPECT_FALSE(bare.contains("applicationBuild"));
}

TEST(KORVELSessionExportManifest, DecodingReadsNullAsAbsentIgnoresUnknownKeysAndRequiresTheRest) {
    JSON json = readJSON(encodeSessionExportManifest(test::sampleExportManifest()));
    // Null is tried at three depths: at the top, in the session and inside an array element.
    json["applicationBuild"] = nullptr;
    json["session"]["projectID"] = nullptr;
    json["turns"][1]["completedAtUTC"] = nullptr;
    // Unknown keys are tried in a turn and at the top. The decoder takes both, while the schema
    // test below refuses the added top-level key, so decoding is the looser of the two.
    json["turns"][1]["later"] = {{"a", 1}};
    json["future"] = true;
    const Manifest decoded = decodeSessionExportManifest(json.dump());
    EXPECT_FALSE(decoded.applicationBuild);
    EXPECT_FALSE(decoded.session.projectID);
    EXPECT_FALSE(decoded.turns.at(1).completedAtUTC);
    EXPECT_EQ(decoded.turns.at(1).errorMessage, "The model stopped.");

    for (const char* key : {"turns", "notes", "session", "exportedAtUTC"}) {
        // Each key is taken out of a fresh copy, so a throw belongs to that key alone. The nulls
        // and unknown keys in the copy were accepted just above.
        JSON lacking = json;
        lacking.erase(key);
        EXPECT_THROW((void)decodeSessionExportManifest(lacking.dump()), DecodingError) << key;
    }
    JSON lackingCopied = json;
    lackingCopied["attachments"][0].erase("copied");
    EXPECT_THROW((void)decodeSessionExportManifest(lackingCopied.dump()), DecodingError);
    JSON numericDate = json;
    // The key is present and not null; only the type of its value is wrong, so the throw comes
    // from reading the date.
    numericDate["turns"][0]["requestSnapshot"]["capturedAt"] = 757479845.0;
    EXPECT_THROW((void)decodeSessionExportManifest(numericDate.dump()), DecodingError) << "nested dates are ISO-8601 texts";
}

TEST(KORVELSessionExportSchema, IsAValidDraft202012SchemaThatClosesOnlyTheTopLevelAndFileRecords) {
    test::TemporaryFolder folder;
    const fs::path schema = folder / "session-export.schema.json";
    test::writeFile(schema, KORVELSessionExportValidator::schemaV2Data());
    const JSON text = readJSON(KORVELSessionExportValidator::schemaV2Data());
    EXPECT_EQ(text.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(text.at("$id"), "https://korvel.app/schemas/korvel/session-export-v2.schema.json");
    EXPECT_EQ(text.at("title"), "KORVEL Tessary portable Session export manifest");
    EXPECT_EQ(text.at("properties").at("turns").at("items").at("$ref"), "#/$defs/turn");
    EXPECT_EQ(text.at("required"), JSON({"schema", "exportedAtUTC", "application", "applicationVersion", "session", "files",
                                         "models", "turns", "attachments", "artifacts", "notes"}));
    for (const auto& [name, definition] : text.at("$defs").items()) {
        // The equality works both ways: it fails when another definition gains the key and when
        // fileRecord loses it.
        EXPECT_EQ(definition.contains("additionalProperties"), name == "fileRecord") << name;
    }
    // The stored order starts with the identity of the document.
    EXPECT_TRUE(KORVELSessionExportValidator::schemaV2Data().starts_with(
        "{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n  \"$id\": "));

    const JSON full = readJSON(encodeSessionExportManifest(test::sampleExportManifest()));
    // The edit is applied to a copy of the full, valid manifest, and valid is the verdict expected
    // for the result.
    struct Case {
        const char* name;
        std::function<void(JSON&)> edit;
        bool valid;
    };
    const std::vector<Case> cases{
        {"full", [](JSON&) {}, true},
        {"without applicationBuild", [](JSON& j) { j.erase("applicationBuild"); }, true},
        {"null optionals", [](JSON& j) {
             j["session"]["projectName"] = nullptr;
             j["attachments"][1]["byteCount"] = nullptr;
         }, true},
        {"a key added to a turn", [](JSON& j) { j["turns"][0]["later"] = 1; }, true},
        {"a key added at the top", [](JSON& j) { j["later"] = 1; }, false},
        {"a key added to a file record", [](JSON& j) { j["files"][0]["later"] = 1; }, false},
        {"another schema", [](JSON& j) { j["schema"] = "korvel.session-export.v3"; }, false},
        {"an empty build", [](JSON& j) { j["applicationBuild"] = ""; }, false},
        {"an upper-case digest", [](JSON& j) { j["files"][0]["sha256"] = std::string(64, 'A'); }, false},
        {"a negative size", [](JSON& j) { j["files"][0]["byteCount"] = -1; }, false},
        {"an empty revision", [](JSON& j) { j["models"][0]["immutableRevision"] = ""; }, false},
        {"no turns", [](JSON& j) { j.erase("turns"); }, false},
    };
    std::vector<fs::path> documents;
    for (const Case& c : cases) {
        JSON document = full;
        c.edit(document);
        // The size is read before push_back adds the path, so the first name is manifest-0.json
        // and document i belongs to case i.
        documents.push_back(folder / ("manifest-" + std::to_string(documents.size()) + ".json"));
        test::writeFile(documents.back(), document.dump(2));
    }
    const std::vector<std::string> verdicts = test::jsonSchemaVerdicts(schema, documents);
    // Must be an ASSERT: the loop below indexes verdicts by case and would read past the end of a
    // shorter list.
    ASSERT_EQ(verdicts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A text other than "valid" counts as a refusal and is printed when the expectation fails.
        EXPECT_EQ(verdicts[i] == "valid", cases[i].valid) << cases[i].name << ": " << verdicts[i];
    }
}

}  // namespace
}  // namespace korvel
