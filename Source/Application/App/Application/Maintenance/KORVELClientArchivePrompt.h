#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace korvel {

// What the Client-connections archive dialog is opened for: a backup into a chosen folder, or
// the restore of a chosen file, which needs a password when the file is sealed with one.
struct KORVELClientArchivePrompt {
    enum class Case { backup, restore };

    Case kind = Case::backup;
    // The folder of a backup, the file of a restore.
    std::filesystem::path location;
    // Only a restore's; false for a backup.
    bool passwordMode = false;

    static KORVELClientArchivePrompt backup(std::filesystem::path folder) { return {Case::backup, std::move(folder), false}; }
    static KORVELClientArchivePrompt restore(std::filesystem::path file, bool passwordMode) {
        return {Case::restore, std::move(file), passwordMode};
    }

    friend bool operator==(const KORVELClientArchivePrompt&, const KORVELClientArchivePrompt&) = default;
};

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELClientArchivePrompt> {
    std::size_t operator()(const korvel::KORVELClientArchivePrompt& prompt) const noexcept {
        std::size_t seed = std::hash<int>()(static_cast<int>(prompt.kind));
        const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
        mix(std::filesystem::hash_value(prompt.location));
        mix(std::hash<bool>()(prompt.passwordMode));
        return seed;
    }
};
