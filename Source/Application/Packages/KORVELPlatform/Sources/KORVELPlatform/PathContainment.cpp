/*
 * Resolves paths against the file system, then compares them as text. The two tests touch no
 * files, so both arguments should have been through resolvedLocation first.
 */
#include "KORVELPlatform/PathContainment.h"

#include <string>
#include <system_error>

namespace korvel {

namespace fs = std::filesystem;

fs::path resolvedLocation(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    // A step that fails falls back to the path reached so far, so the caller gets a path rather
    // than an error.
    if (error) resolved = absolute;
    std::string text = resolved.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

bool isStrictlyInside(const fs::path& path, const fs::path& folder) {
    std::string prefix = folder.string();
    // The closing slash keeps siblings apart: for the folder /a/b, the path /a/bc does not start
    // with /a/b/. The root already ends in one.
    if (!prefix.ends_with('/')) prefix += '/';
    const std::string& text = path.native();
    return text.size() > prefix.size() && text.starts_with(prefix);
}

bool isAtOrInside(const fs::path& path, const fs::path& folder) {
    std::string base = folder.string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text == base || isStrictlyInside(fs::path(text), fs::path(base));
}

}  // namespace korvel
