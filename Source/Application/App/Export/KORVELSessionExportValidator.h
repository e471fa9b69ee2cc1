#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELPlatform/FileManager.h"

namespace korvel {

// The two checks a portable Session export passes before it is reported as written: the encoded
// manifest on its own, and the finished folder against it. Both return whole-sentence issues in
// the order found, empty when the check passed; neither throws nor changes a file.
namespace KORVELSessionExportValidator {

inline constexpr std::string_view schemaFileName = "session-export.schema.json";

// The JSON Schema of "manifest.json", as every export carries it byte for byte.
std::string_view schemaV2Data();

// Decodes the manifest bytes and checks the schema identifier, the application texts, the model
// identities, every file path, byte count and digest, and the attachment records.
std::vector<std::string> validateV2(std::string_view manifestBytes);

// The manifest check and then the folder: every recorded file and copied attachment is a regular
// file inside `exportDirectory` with the recorded size and digest, each path is recorded once, and
// nothing outside the hidden entries is left unrecorded. `fileManager` lists the folder. Issues of
// the manifest check are returned alone.
std::vector<std::string> validateBundle(std::string_view manifestBytes, const std::filesystem::path& exportDirectory,
                                        FileManager& fileManager);

}  // namespace KORVELSessionExportValidator

}  // namespace korvel
