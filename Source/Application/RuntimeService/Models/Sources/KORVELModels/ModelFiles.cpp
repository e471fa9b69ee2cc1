#include "KORVELModels/ModelFiles.h"

#include <fstream>
#include <system_error>

#include "KORVELModels/ModelLoadingError.h"

namespace korvel::models {

std::optional<std::string> readModelFile(const std::filesystem::path& directory, const std::string& name, std::uint64_t limit) {
    const std::filesystem::path path = directory / name;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    if (error || !std::filesystem::is_regular_file(status)) throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, name);
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, name);
    // Read at most one byte past the bound, so a file that grows meanwhile cannot slip through.
    std::string bytes;
    char buffer[65536];
    while (stream) {
        stream.read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
        if (bytes.size() > limit) {
            throw ModelLoadingError(ModelLoadingError::Kind::fileTooLarge, name, std::to_string(limit >> 20) + " MiB");
        }
    }
    if (stream.bad()) throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, name);
    return bytes;
}

nlohmann::json parseModelObject(const std::string& bytes, const std::string& name) {
    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, name, "it is not valid JSON");
    if (!parsed.is_object()) throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, name, "it is not a JSON object");
    return parsed;
}

std::string readModelConfiguration(const std::filesystem::path& directory) {
    auto bytes = readModelFile(directory, "config.json", maximumConfigurationBytes);
    if (!bytes) throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, "config.json");
    return std::move(*bytes);
}

std::string modelTypeOf(const nlohmann::json& configuration) {
    const auto found = configuration.find("model_type");
    if (found == configuration.end() || !found->is_string()) {
        throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json", "it names no \"model_type\"");
    }
    return found->get<std::string>();
}

}  // namespace korvel::models
