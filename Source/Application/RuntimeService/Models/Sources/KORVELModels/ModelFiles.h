#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel::models {

// Bounds of the JSON files a model folder holds, checked before a file is read.
inline constexpr std::uint64_t maximumConfigurationBytes = 16ull << 20;  // config.json, generation_config.json
inline constexpr std::uint64_t maximumWeightIndexBytes = 64ull << 20;    // model.safetensors.index.json

// The bytes of `name` in `directory`, or nothing when there is no such file. Throws
// ModelLoadingError (`fileUnreadable`, `fileTooLarge`) when it exists but cannot be read whole
// within `limit`, or is no regular file (a FIFO is refused without waiting on it).
std::optional<std::string> readModelFile(const std::filesystem::path& directory, const std::string& name, std::uint64_t limit);

// `bytes` parsed as a JSON object; ModelLoadingError (`invalidFile`, naming `name`) otherwise.
nlohmann::json parseModelObject(const std::string& bytes, const std::string& name);

// The bytes of config.json, which every model folder must hold (ModelLoadingError otherwise).
std::string readModelConfiguration(const std::filesystem::path& directory);

// The "model_type" of a parsed config.json; ModelLoadingError (`invalidFile`) when it is not a
// string.
std::string modelTypeOf(const nlohmann::json& configuration);

}  // namespace korvel::models
