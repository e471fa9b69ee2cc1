#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELPlatform/FileManager.h"

namespace korvel {

// Decides whether a folder is a well-formed redacted diagnostic bundle: re-reads every recorded
// file against the manifest's sizes and digests, checks the privacy and redaction boundaries and
// the identity of the bundle's JSON Schema, and refuses files the manifest does not account for.
namespace KORVELDiagnosticBundleValidator {

inline constexpr const char* metaSchemaIdentifier = "https://json-schema.org/draft/2020-12/schema";
inline constexpr const char* schemaIdentifier = "https://korvel.app/schemas/korvel/diagnostic-bundle-v1.schema.json";

// The JSON Schema of "manifest.json", as every bundle carries it byte for byte.
std::string_view schemaV1Data();

// The issues found, in the order found; empty for a valid bundle. Never throws and never changes
// the folder. `fileManager` lists the folder and says what each recorded file is.
std::vector<std::string> validate(const std::filesystem::path& bundle, FileManager& fileManager);

}  // namespace KORVELDiagnosticBundleValidator

}  // namespace korvel
