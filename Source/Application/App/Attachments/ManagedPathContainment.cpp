/*
 * Decides whether a path lies under a root by a text comparison first, then by a walk up the real
 * folders. The walk starts at the path itself and moves to each parent until the root passes the
 * same checks or an item fails. Nothing is held open, so the verdict describes only the moment of
 * the walk.
 */
#include "Attachments/ManagedPathContainment.h"

#include <sys/stat.h>

#include <cerrno>

namespace korvel {

std::filesystem::path ManagedPathContainment::standardized(const std::filesystem::path& path) {
    // Works on the text alone, so links are not resolved here and remain for lstat to find.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool ManagedPathContainment::isBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string& text = path.native();
    const std::string& base = root.native();
    if (!path.is_absolute() || !root.is_absolute()) return false;
    if (base == "/") return text.size() > 1 && text.front() == '/';
    // The separator test keeps "/data/store2" from counting as below "/data/store".
    return text.size() > base.size() + 1 && text.compare(0, base.size(), base) == 0 && text[base.size()] == '/';
}

ManagedPathContainment ManagedPathContainment::check(const std::filesystem::path& path, const std::filesystem::path& root,
                                                     bool leafIsFile) {
    const std::filesystem::path standardPath = standardized(path);
    const std::filesystem::path standardRoot = standardized(root);
    if (!isBelow(standardPath, standardRoot)) return {Verdict::outside, standardPath, 0};

    std::filesystem::path current = standardPath;
    bool wantsFile = leafIsFile;
    for (;;) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) return {Verdict::unreadable, current, errno};
        if (S_ISLNK(status.st_mode)) return {Verdict::unsafe, current, 0};
        if (wantsFile ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) return {Verdict::unsafe, current, 0};
        // Compared only after the type checks, so a root that is itself a link is refused.
        if (current == standardRoot) return {Verdict::contained, standardPath, 0};
        std::filesystem::path parent = current.parent_path();
        if (parent == current || (parent != standardRoot && !isBelow(parent, standardRoot))) {
            return {Verdict::outside, parent, 0};
        }
        current = std::move(parent);
        wantsFile = false;
    }
}

}  // namespace korvel
