/*
 * Checks which installed model folders are accepted as a given model and how the context window
 * size is read from a model's configuration. The fixture empties the models root around the tests,
 * and the tests then write one record or configuration at a time and ask the directory functions
 * for a verdict. Rejections are compared by error kind, with an empty optional standing for
 * acceptance. The rows of a table write to the same path, so a row replaces what the one before it
 * left.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELRuntimeEngine/EngineError.h"
#include "KORVELRuntimeEngine/InstalledModelDirectory.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::runtime {
namespace {

namespace Directory = InstalledModelDirectory;
using Case = EngineError::Case;
using korvel::test::thrownError;
using korvel::test::writeFile;

const std::string modelID = "CM-TEST-MODEL";
const std::string repository = "korvel-test/tiny-model";
// Forty hexadecimal digits, the length of a full Git commit hash. The "other revision" row below
// differs from it in the first digit alone.
const std::string revision = "0123456789abcdef0123456789abcdef01234567";

JSON record() {
    return {{"schemaVersion", 1}, {"modelID", modelID}, {"repository", repository}, {"revision", revision}};
}

class InstalledModelDirectoryTest : public ::testing::Test {
protected:
    // Cleared before as well as after, so that a folder left by an aborted run cannot get in the
    // way of the check for a missing record.
    void SetUp() override { std::filesystem::remove_all(KORVELStoragePaths::modelsRoot()); }
    void TearDown() override { std::filesystem::remove_all(KORVELStoragePaths::modelsRoot()); }

    std::filesystem::path folder() const { return KORVELStoragePaths::modelsRoot() / modelID; }
    void writeRecord(std::string_view bytes) const { writeFile(folder() / "KORVELInstallation.json", bytes); }
    // Reduces a validation to the kind of the EngineError it throws, or to nullopt when it throws
    // none. The lambda needs no captures because the three identifiers are constants at namespace
    // scope.
    std::optional<Case> validationError() const {
        const auto error = thrownError<EngineError>([] { Directory::validatedModelDirectory(modelID, repository, revision); });
        return error ? std::optional(error->kind()) : std::nullopt;
    }
};

TEST_F(InstalledModelDirectoryTest, TheInstallationRecordTiesTheFolderToItsApprovedIdentity) {
    // Nothing has been written yet, so even the folder is absent, and that is reported as a
    // missing record, not an invalid one.
    EXPECT_EQ(validationError(), Case::installationRecordMissing);
    EXPECT_EQ(thrownError<EngineError>([] { Directory::validatedModelDirectory(modelID, repository, revision); })->description(),
              "The model installation record is missing.");

    struct Row {
        std::string label;
        std::string bytes;
        std::optional<Case> error;
    };
    JSON installedAt = record();
    installedAt["installedAt"] = "2025-01-01T00:00:00Z";
    // Replaces one field of a fresh record, so a row built with it can be rejected for that field
    // alone.
    const auto with = [](const char* key, JSON value) {
        JSON changed = record();
        changed[key] = std::move(value);
        return changed.dump();
    };
    JSON withoutRevision = record();
    withoutRevision.erase("revision");
    // A wrong schema, repository or model ID makes the record invalid, and so does a missing
    // revision; a revision that is present but different has its own kind. The last row is still
    // valid JSON, because trailing spaces are allowed, so its 1,048,576 bytes of padding are the
    // reason it is refused.
    const Row rows[] = {
        {"exact", record().dump(), std::nullopt},
        {"extra key", installedAt.dump(), std::nullopt},
        {"not JSON", "{\"schemaVersion\": 1,", Case::installationRecordInvalid},
        {"array", "[1]", Case::installationRecordInvalid},
        {"schema 2", with("schemaVersion", 2), Case::installationRecordInvalid},
        {"schema as text", with("schemaVersion", "1"), Case::installationRecordInvalid},
        {"other repository", with("repository", "korvel-test/other"), Case::installationRecordInvalid},
        {"model ID in other case", with("modelID", "cm-test-model"), Case::installationRecordInvalid},
        {"revision missing", withoutRevision.dump(), Case::installationRecordInvalid},
        {"other revision", with("revision", "f123456789abcdef0123456789abcdef01234567"), Case::revisionMismatch},
        {"over 1 MiB", record().dump() + std::string(1 << 20, ' '), Case::installationRecordInvalid},
    };
    for (const Row& row : rows) {
        writeRecord(row.bytes);
        EXPECT_EQ(validationError(), row.error) << row.label;
    }
    // The table ended on an oversized record, so a good one has to be written again before the
    // returned path is compared.
    writeRecord(record().dump());
    EXPECT_EQ(Directory::validatedModelDirectory(modelID, repository, revision), folder());
}

TEST_F(InstalledModelDirectoryTest, AnUnreadableRecordIsInvalid) {
    // A directory under the record's name makes the path exist without being readable as a file,
    // which separates this case from a missing record.
    std::filesystem::create_directories(folder() / "KORVELInstallation.json");
    EXPECT_EQ(validationError(), Case::installationRecordInvalid);
}

TEST_F(InstalledModelDirectoryTest, ContextWindowTokens) {
    struct Row {
        std::string label;
        std::string configuration;
        std::optional<std::int64_t> tokens;
    };
    // Fractions are cut before the range check: 4096.7 gives 4096, while 0.9 gives 0, is below one
    // and yields nothing. A zero at the top does not end the search, so text_config supplies
    // 32768. 9223372036854775807 is 2^63 - 1 and still fits; one more is refused, not wrapped.
    const Row rows[] = {
        {"top level", R"({"max_position_embeddings": 4096})", 4096},
        {"zero at top, text_config", R"({"max_position_embeddings": 0, "text_config": {"max_position_embeddings": 32768}})", 32768},
        {"only text_config", R"({"text_config": {"max_position_embeddings": 8192}})", 8192},
        {"text", R"({"max_position_embeddings": "4096"})", std::nullopt},
        {"fraction dropped", R"({"max_position_embeddings": 4096.7})", 4096},
        {"below one", R"({"max_position_embeddings": 0.9})", std::nullopt},
        {"negative", R"({"max_position_embeddings": -1})", std::nullopt},
        {"null", R"({"max_position_embeddings": null})", std::nullopt},
        {"Boolean", R"({"max_position_embeddings": true})", std::nullopt},
        {"largest signed", R"({"max_position_embeddings": 9223372036854775807})", INT64_MAX},
        {"2^63", R"({"max_position_embeddings": 9223372036854775808})", std::nullopt},
        {"2^63 as a float", R"({"max_position_embeddings": 9.3e18})", std::nullopt},
        {"text_config not an object", R"({"text_config": [4096]})", std::nullopt},
        {"root not an object", "[4096]", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    korvel::test::TemporaryFolder directory;
    // The folder is still empty, so this covers a configuration file that does not exist.
    EXPECT_EQ(Directory::contextWindowTokens(directory.path()), std::nullopt);
    for (const Row& row : rows) {
        writeFile(directory / "config.json", row.configuration);
        EXPECT_EQ(Directory::contextWindowTokens(directory.path()), row.tokens) << row.label;
    }
    // Over 16 MiB the file counts as unreadable, whatever it says.
    writeFile(directory / "config.json", R"({"max_position_embeddings": 4096})" + std::string(16 << 20, ' '));
    // The padding alone is 16 << 20 = 16,777,216 bytes, so the JSON in front of it takes the file
    // past the limit. The same JSON gave 4096 in the first row.
    EXPECT_EQ(Directory::contextWindowTokens(directory.path()), std::nullopt);
    EXPECT_EQ(Directory::configurationBytes(directory.path()), std::nullopt);
}

}  // namespace
}  // namespace korvel::runtime
