#pragma once

// The checkpoints that benchmarks generate are kept between runs and reused while their folder
// carries the stamp of the generator version that wrote them. The stamp is written last, so a
// write cut short is never taken for a complete checkpoint.
#include <filesystem>
#include <fstream>
#include <string>

namespace korvel::benchmarks {

inline bool checkpointStamped(const std::filesystem::path& folder, const std::string& version) {
    std::ifstream stamp(folder / "benchmark-version");
    std::string found;
    return stamp && std::getline(stamp, found) && found == version;
}

inline void stampCheckpoint(const std::filesystem::path& folder, const std::string& version) {
    std::ofstream(folder / "benchmark-version") << version;
}

}  // namespace korvel::benchmarks
