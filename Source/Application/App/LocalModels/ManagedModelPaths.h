#pragma once

// Where the files of one curated model revision live under the models folder, and the one way a
// catalogue path is joined under a folder. Catalogue paths and identifiers come from a resource
// that a release could get wrong, so nothing here trusts them: a path joins only component by
// component, and an identifier or revision names a file only when it is one plain component.
// Pure functions; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel::ManagedModelPaths {

// True for a non-empty text that can stand as one component of a path: no "/", no backslash,
// no NUL, and neither "." nor "..".
bool isSingleComponent(std::string_view text);

// The components of a relative catalogue path ("sub/c.bin" → "sub", "c.bin"); none when the
// path is empty, absolute, or has an empty, "." or ".." component, a backslash or a NUL.
std::optional<std::vector<std::string>> components(std::string_view relativePath);

// `folder` followed by the components of `relativePath`, or none when the path is unsafe (see
// `components`). Never replaces the folder, as `folder / "/etc/x"` would.
std::optional<std::filesystem::path> joined(const std::filesystem::path& folder, std::string_view relativePath);

// ".install-<id>-<revision>" directly in `root`; none without a revision or when the identifier or
// revision is not a single component.
std::optional<std::filesystem::path> stagingDirectory(const CuratedModel& model, const std::filesystem::path& root);

// ".download-<id>-<revision>.json" directly in `root`; none when either is not a single component.
std::optional<std::filesystem::path> journalFile(std::string_view modelID, std::string_view revision,
                                                 const std::filesystem::path& root);
// The same for a model; none without a revision.
std::optional<std::filesystem::path> journalFile(const CuratedModel& model, const std::filesystem::path& root);

}  // namespace korvel::ManagedModelPaths
