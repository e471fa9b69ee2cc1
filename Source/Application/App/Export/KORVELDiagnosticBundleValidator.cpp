/*
 * Validates a bundle folder by reading it back from disk, with the manifest as the starting point.
 * A manifest that does not decode or names another schema ends the check with that single issue,
 * because the later steps depend on its file list. After that, findings accumulate: the recorded
 * files are compared with their sizes and digests, then the two records and the JSON Schema are
 * decoded and their fixed identifiers compared, and last the folder is listed for entries that do
 * not belong. The reading helpers turn file and decoding errors into an empty result, which the
 * caller reports as an issue.
 */
#include "Export/KORVELDiagnosticBundleValidator.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "Export/KORVELDiagnosticRecords.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/RegularFile.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::KORVELDiagnosticBundleValidator {

namespace {

namespace fs = std::filesystem;
namespace names = KORVELDiagnosticBundleNames;

// Bundle files are a few kilobytes; anything far larger is not one of ours and is not read whole.
constexpr std::uint64_t maximumFileBytes = 16ull << 20;

// Several values here are tied to code elsewhere and have to change together: "$id" is compared
// with `schemaIdentifier`, "$schema" with `metaSchemaIdentifier`, the "schema" constant repeats
// `manifestSchema`, and the limit of three items equals the number of names in `recorded` in
// validate().
constexpr std::string_view schemaText = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://korvel.app/schemas/korvel/diagnostic-bundle-v1.schema.json",
  "title": "KORVEL Tessary redacted diagnostic bundle manifest",
  "type": "object",
  "additionalProperties": false,
  "required": [
    "schema",
    "generatedAtUTC",
    "files"
  ],
  "properties": {
    "schema": {
      "const": "korvel.diagnostic-bundle.v1"
    },
    "generatedAtUTC": {
      "type": "string",
      "format": "date-time"
    },
    "files": {
      "type": "array",
      "minItems": 3,
      "maxItems": 3,
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": [
          "relativePath",
          "bytes",
          "sha256"
        ],
        "properties": {
          "relativePath": {
            "type": "string",
            "minLength": 1
          },
          "bytes": {
            "type": "integer",
            "minimum": 1
          },
          "sha256": {
            "type": "string",
            "pattern": "^[0-9a-f]{64}$"
          }
        }
      }
    }
  }
})";

// The bytes of the regular file at `path`, none when it cannot be read. `followLinks` false
// refuses a link at the last component.
std::optional<std::string> readPlainFile(const fs::path& path, bool followLinks = true) {
    try {
        return readBoundedRegularFile(path, maximumFileBytes, followLinks ? 0 : O_NOFOLLOW);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Reads a file and decodes it as `Record`. An unreadable file, malformed JSON and JSON of the
// wrong shape all give none, so callers report one issue for the three cases.
template <class Record>
std::optional<Record> decodedFile(const fs::path& path) {
    const std::optional<std::string> bytes = readPlainFile(path);
    if (!bytes) return std::nullopt;
    try {
        return decodeJSON<Record>(readJSON(*bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A bare filename without either kind of separator: "a/b" fails because its filename is "b", and
// "a\b" fails on the backslash. ".." passes here, since it is its own filename; validate() refuses
// it afterwards because the normalised path lies outside the bundle.
bool isPortableName(const std::string& name) {
    return !name.empty() && fs::path(name).filename().string() == name && name.find('\\') == std::string::npos;
}

// Whether any part of `relative` is hidden (begins with "."), as a listing that skips hidden
// entries would leave it out.
bool isHidden(const fs::path& relative) {
    return std::any_of(relative.begin(), relative.end(), [](const fs::path& part) {
        const std::string text = part.string();
        return !text.empty() && text.front() == '.';
    });
}

}  // namespace

std::string_view schemaV1Data() { return schemaText; }

std::vector<std::string> validate(const fs::path& bundle, FileManager& fileManager) {
    const fs::path root = bundle.lexically_normal();
    // The closing slash makes the prefix test respect folder boundaries: for the bundle "/tmp/b",
    // the path "/tmp/b2/x" does not start with "/tmp/b/" and so counts as outside. The comparison
    // is on text only, which is why paths are normalised before they are tested.
    std::string prefix = root.string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const auto inside = [&](const fs::path& path) { return path.string().starts_with(prefix); };

    const std::optional<KORVELDiagnosticManifest> manifest = decodedFile<KORVELDiagnosticManifest>(root / names::manifest);
    if (!manifest) return {"manifest.json is missing or invalid."};
    if (manifest->schema != names::manifestSchema) return {"The diagnostic manifest schema identifier is invalid."};

    std::vector<std::string> issues;
    const std::set<std::string> recorded{names::diagnostics, names::redactionReport, names::schema};
    std::set<std::string> listed;
    for (const auto& file : manifest->files) listed.insert(file.relativePath);
    // Comparing the set alone would miss repeats: four entries naming the three files with one
    // listed twice give an equal set, but a size of 4 instead of 3.
    if (listed != recorded || manifest->files.size() != recorded.size()) {
        issues.push_back("The diagnostic manifest does not contain the exact required files.");
    }
    // The manifest cannot record itself, yet it is expected in the folder, so it joins the names
    // allowed in the final listing.
    std::set<std::string> known = recorded;
    known.insert(names::manifest);

    for (const auto& file : manifest->files) {
        const std::string& name = file.relativePath;
        if (!isPortableName(name)) {
            issues.push_back("A diagnostic path is not a portable filename: " + name);
            continue;
        }
        const fs::path path = (root / name).lexically_normal();
        const std::optional<FileManager::ItemProperties> properties = fileManager.itemProperties(path);
        std::optional<std::string> bytes;
        // The file is read only if it lies inside the bundle and is neither a folder nor a link.
        // Opening without following links repeats the link test at the moment of reading, in case
        // the entry changed after its properties were taken.
        if (inside(path) && properties && !properties->isDirectory && !properties->isSymbolicLink) bytes = readPlainFile(path, false);
        if (!bytes) {
            issues.push_back("A recorded diagnostic file is missing or unsafe: " + name);
            continue;
        }
        // A wrong size does not end the checks on this file, so a file whose content changed
        // length is reported for both its size and its digest.
        if (static_cast<std::int64_t>(bytes->size()) != file.bytes) {
            issues.push_back("A diagnostic byte count does not match: " + name);
        }
        if (SHA256::hex(*bytes) != file.sha256) issues.push_back("A diagnostic SHA-256 does not match: " + name);
    }

    if (const auto record = decodedFile<KORVELDiagnosticRecord>(root / names::diagnostics); !record) {
        issues.push_back("diagnostics.json does not decode.");
    } else if (record->schema != names::recordSchema || record->metadata.privacyBoundary != names::privacyBoundary) {
        issues.push_back("The diagnostic privacy boundary is invalid.");
    }

    if (const auto report = decodedFile<KORVELDiagnosticRedactionReport>(root / names::redactionReport); !report) {
        issues.push_back("redaction-report.json does not decode.");
    } else if (report->schema != names::redactionSchema || report->userContentIncluded || report->credentialsIncluded ||
               report->absolutePathsIncluded || report->rawMemoryIncluded) {
        issues.push_back("The diagnostic redaction boundary is invalid.");
    }

    std::optional<JSON> schema;
    if (const auto bytes = readPlainFile(root / names::schema)) {
        try {
            schema = readJSON(*bytes);
        } catch (const std::exception&) {
        }
    }
    // Unreadable bytes and text that is not JSON both leave `schema` empty and are reported here,
    // together with JSON whose top level is not an object.
    if (!schema || !schema->is_object()) {
        issues.push_back("The diagnostic JSON Schema does not decode.");
    } else {
        // An absent member or one that is not a string yields empty text, which differs from both
        // identifiers, so it is reported like a wrong identity.
        const auto member = [&](const char* key) {
            const auto found = schema->find(key);
            return found != schema->end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        if (member("$schema") != metaSchemaIdentifier || member("$id") != schemaIdentifier) {
            issues.push_back("The diagnostic JSON Schema identity is invalid.");
        }
    }

    const std::optional<std::vector<FileManager::ListedItem>> entries = fileManager.listRecursively(root);
    if (!entries) {
        issues.push_back("The diagnostic directory could not be enumerated.");
        return issues;
    }
    for (const auto& entry : *entries) {
        const fs::path path = entry.path.lexically_normal();
        const bool isInside = inside(path);
        // An entry outside the prefix has no path relative to the bundle, so its filename stands
        // in for the hidden test.
        const fs::path relative = isInside ? fs::path(path.string().substr(prefix.size())) : path.filename();
        if (isHidden(relative)) continue;
        // Folders are passed over, but the files in them are judged by their relative path:
        // "sub/manifest.json" is not a known name. Links are kept, so a link under an unknown name
        // is reported as well.
        if (!entry.propertiesRead || (!entry.isRegularFile && !entry.isSymbolicLink)) continue;
        if (!isInside) {
            issues.push_back("An enumerated diagnostic entry escapes the bundle.");
        } else if (!known.contains(relative.string())) {
            issues.push_back("The diagnostic bundle contains an unrecorded file: " + relative.string());
        }
    }
    return issues;
}

}  // namespace korvel::KORVELDiagnosticBundleValidator
