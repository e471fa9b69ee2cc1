/*
 * Reads a model folder's files under a size limit and parses them as JSON objects, turning
 * failures into ModelLoadingErrors that name the file. Callers read the bytes first, then parse
 * them, then take the model type from the object.
 */
#include "KORVELModels/ModelFiles.h"

#include "KORVELModels/ModelLoadingError.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel::models {

std::optional<std::string> readModelFile(const std::filesystem::path& directory, const std::string& name, std::uint64_t limit) {
    try {
        return readBoundedRegularFile(directory / name, limit);
    } catch (const RegularFileError& error) {
        switch (error.kind()) {
        // Only a missing file gives an empty result, which lets callers treat a file as optional;
        // every other failure throws.
        case RegularFileError::Kind::missing: return std::nullopt;
        case RegularFileError::Kind::tooLarge:
            // The shift turns bytes into whole MiB, rounding down: a limit of 8388608 reads "8
            // MiB".
            throw ModelLoadingError(ModelLoadingError::Kind::fileTooLarge, name, std::to_string(limit >> 20) + " MiB");
        case RegularFileError::Kind::notRegularFile:
        case RegularFileError::Kind::unreadable: break;
        }
        throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, name);
    }
}

nlohmann::json parseModelObject(const std::string& bytes, const std::string& name) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which becomes the
    // library's own error below.
    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, name, "it is not valid JSON");
    if (!parsed.is_object()) throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, name, "it is not a JSON object");
    return parsed;
}

std::string readModelConfiguration(const std::filesystem::path& directory) {
    auto bytes = readModelFile(directory, "config.json", maximumConfigurationBytes);
    // This file is required, so a missing one is reported as unreadable.
    if (!bytes) throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, "config.json");
    return std::move(*bytes);
}

std::string modelTypeOf(const nlohmann::json& configuration) {
    const auto found = configuration.find("model_type");
    // A "model_type" that is not a string gets the same error as an absent one.
    if (found == configuration.end() || !found->is_string()) {
        throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json", "it names no \"model_type\"");
    }
    return found->get<std::string>();
}

}  // namespace korvel::models
