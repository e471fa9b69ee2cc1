#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::runtime {

// What the engine reads from an installed model's folder before and after the model library
// loads it: the installation record that ties the folder to its approved identity, and the
// context window of its config.json. Reads files only; any thread.
namespace InstalledModelDirectory {

// A larger KORVELInstallation.json is invalid; a larger config.json counts as unreadable.
inline constexpr std::uint64_t maximumInstallationRecordBytes = 1ull << 20;
inline constexpr std::uint64_t maximumConfigurationBytes = 16ull << 20;

// The storage root's "Models/<model ID>/" once its KORVELInstallation.json records schema version
// 1, this model ID, repository and revision (other keys are ignored; texts compare exactly).
// Throws EngineError: installationRecordMissing without the file; installationRecordInvalid when
// it cannot be read within its bound, is not such a record, or names another schema version,
// model or repository; revisionMismatch when only the revision differs.
std::filesystem::path validatedModelDirectory(const std::string& modelID, const std::string& repository,
                                              const std::string& revision);

// The bytes of config.json, or nothing when it is missing, unreadable or over its bound.
std::optional<std::string> configurationBytes(const std::filesystem::path& directory);

// config.json as a JSON object, or nothing when it cannot be read or is not an object.
std::optional<JSON> configurationRoot(const std::filesystem::path& directory);

// The positive "max_position_embeddings" of config.json, else that of its "text_config" object.
std::optional<std::int64_t> contextWindowTokens(const std::filesystem::path& directory);

// A JSON number taken as an integer (any fraction dropped) when that integer is above zero and
// below 2^63; nothing for anything else (strings, null, zero, negative numbers).
std::optional<std::int64_t> positiveInteger(const JSON* value);

}  // namespace InstalledModelDirectory

}  // namespace korvel::runtime
