#pragma once

// Checks shared by the tests that write or take apart a portable Session export: the JSON Schema
// verdict of python3-jsonschema (draft 2020-12) and the closing check every written export passes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Export/KORVELSessionExportValidator.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {

// For each document, "valid" or "invalid: " and the first error, against `schema` (whose own
// well-formedness is checked first; a schema fault ends the script with a failure).
inline std::vector<std::string> jsonSchemaVerdicts(const std::filesystem::path& schema,
                                                   const std::vector<std::filesystem::path>& documents) {
    const std::filesystem::path script = processTestFolder() / "session-export-schema-check.py";
    if (!std::filesystem::exists(script)) {
        writeFile(script,
                  "import json, sys\n"
                  "from jsonschema import Draft202012Validator\n"
                  "from jsonschema.exceptions import ValidationError\n"
                  "schema = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                  "Draft202012Validator.check_schema(schema)\n"
                  "validator = Draft202012Validator(schema)\n"
                  "for path in sys.argv[2:]:\n"
                  "    try:\n"
                  "        validator.validate(json.load(open(path, encoding='utf-8')))\n"
                  "        print('valid')\n"
                  "    except ValidationError as error:\n"
                  "        print('invalid: ' + error.message.replace('\\n', ' '))\n");
    }
    std::string command = "/usr/bin/python3 " + shellQuoted(script) + " " + shellQuoted(schema);
    for (const auto& document : documents) command += " " + shellQuoted(document);
    const std::string output = runCommand(command, "");
    std::vector<std::string> verdicts;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        verdicts.push_back(output.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return verdicts;
}

inline std::string jsonSchemaVerdict(const std::filesystem::path& schema, const std::filesystem::path& document) {
    const std::vector<std::string> verdicts = jsonSchemaVerdicts(schema, {document});
    return verdicts.size() == 1 ? verdicts.front() : "no verdict";
}

// What every written export must pass: the folder check over manifest.json as read from disk,
// and the manifest against the folder's own schema file.
inline void expectExportFolderPassesItsChecks(const std::filesystem::path& exportDirectory) {
    const std::filesystem::path manifest = exportDirectory / "manifest.json";
    ASSERT_TRUE(std::filesystem::exists(manifest)) << exportDirectory;
    EXPECT_EQ(KORVELSessionExportValidator::validateBundle(readFile(manifest), exportDirectory, FileManager::defaultManager()),
              std::vector<std::string>{})
        << exportDirectory;
    EXPECT_EQ(jsonSchemaVerdict(exportDirectory / std::string(KORVELSessionExportValidator::schemaFileName), manifest), "valid")
        << exportDirectory;
}

}  // namespace korvel::test
