/*
 * Turns identifiers and catalogue paths into file-system paths without touching the disk.
 * isSingleComponent is the one test behind the other functions: components applies it to each
 * piece between slashes, and the staging and journal names apply it to the whole identifier and
 * revision. A refused path or name comes back as an empty optional, so callers must check before
 * they use it.
 */
#include "LocalModels/ManagedModelPaths.h"

namespace korvel::ManagedModelPaths {

bool isSingleComponent(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // stop before it.
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::vector<std::string>> components(std::string_view relativePath) {
    if (relativePath.empty()) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relativePath.find('/', start);
        const std::string_view part = relativePath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A leading "/" shows up as an empty first component, so absolute paths end here too.
        if (!isSingleComponent(part)) return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        // After a trailing slash, as in "sub/", the next part is empty and the whole path is
        // refused.
        start = slash + 1;
    }
    return parts;
}

std::optional<std::filesystem::path> joined(const std::filesystem::path& folder, std::string_view relativePath) {
    const auto parts = components(relativePath);
    if (!parts) return std::nullopt;
    std::filesystem::path path = folder;
    // Each part has passed the test, so /= appends it; an absolute operand would replace the
    // folder.
    for (const std::string& part : *parts) path /= part;
    return path;
}

std::optional<std::filesystem::path> stagingDirectory(const CuratedModel& model, const std::filesystem::path& root) {
    if (!model.revision || !isSingleComponent(model.id) || !isSingleComponent(*model.revision)) return std::nullopt;
    return root / (".install-" + model.id + "-" + *model.revision);
}

std::optional<std::filesystem::path> journalFile(std::string_view modelID, std::string_view revision,
                                                 const std::filesystem::path& root) {
    if (!isSingleComponent(modelID) || !isSingleComponent(revision)) return std::nullopt;
    return root / (".download-" + std::string(modelID) + "-" + std::string(revision) + ".json");
}

std::optional<std::filesystem::path> journalFile(const CuratedModel& model, const std::filesystem::path& root) {
    if (!model.revision) return std::nullopt;
    return journalFile(model.id, *model.revision, root);
}

}  // namespace korvel::ManagedModelPaths
