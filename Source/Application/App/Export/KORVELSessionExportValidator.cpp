/*
 * Checks a session export in two stages: the manifest bytes by themselves, then the folder they
 * describe. The bytes are decoded once, and the folder is looked at only when the manifest stage
 * found nothing, so the later steps can rely on well-formed paths and digests. Each recorded path
 * is then placed inside the folder, refused if it leaves it, and read in full to compare size and
 * digest. The paths met on the way collect in one set, and the closing walk over the folder
 * reports visible files missing from that set. That walk must therefore come last. Problems are
 * gathered as sentences rather than thrown.
 */
#include "Export/KORVELSessionExportValidator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>

#include "Export/KORVELSessionExportManifest.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/RegularFile.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::KORVELSessionExportValidator {

namespace {

namespace fs = std::filesystem;
using Manifest = KORVELSessionExportManifest;

constexpr const char* undecodable = "The document does not decode as a v2 KORVEL export manifest.";
// 1 << 20 is 1,048,576 bytes. The buffer keeps this size whatever the length of the file, so
// hashing a large attachment takes no more memory than a small one.
constexpr std::size_t readChunkBytes = std::size_t{1} << 20;

// Turns a decoding exception into an empty result, which manifestIssues reports as one fixed
// sentence; the detail in the exception is dropped.
std::optional<Manifest> decoded(std::string_view bytes) {
    try {
        return decodeSessionExportManifest(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Relative, "/"-separated, no backslash and no ".." piece; "." pieces and doubled slashes pass.
bool isPortableRelativePath(std::string_view path) {
    // The leading slash matters beyond portability: joining a folder with an absolute path through
    // fs::path discards the folder, so such a record would name a place of its own choosing.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Walks the pieces between slashes. For "a/../b" the first piece is "a" (0 to 1), the next
    // ".." (2 to 4), and the path is refused. At the last piece find gives npos, which min clamps
    // to the size, so start becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        // Compares the whole piece, so names that merely contain two dots, such as "..a" or
        // "v1..2", are accepted.
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool isWellFormedDigest(std::string_view text) { return SHA256::isValidHex(text); }

// A folder's path with exactly one "/" at its end.
std::string withTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/a//" is first cut to "/a" and becomes "/a/". The root "/" keeps its single slash because
    // the loop above stops at one character.
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// One piece starting with a dot is enough, so "a/.cache/x" counts as hidden although its file name
// does not start with one.
bool isHidden(const fs::path& relative) {
    return std::any_of(relative.begin(), relative.end(), [](const fs::path& part) {
        const std::string text = part.string();
        return !text.empty() && text.front() == '.';
    });
}

// Both values come from the same pass over the file, so they describe the same bytes.
struct Content {
    std::int64_t byteCount = 0;
    std::string sha256;
};

// The size and digest of the regular file at `path`, read in 1 MiB steps; a link at the last
// component, a FIFO or a device is refused. None when it cannot be read to its end.
std::optional<Content> hashedContent(const fs::path& path) {
    const FileDescriptor file(openRegularFileForReading(path, O_NOFOLLOW));
    if (!file.valid()) return std::nullopt;
    std::string buffer(readChunkBytes, '\0');
    SHA256 hash;
    Content content;
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        // A signal interrupted the call before it delivered anything, so repeating it loses no
        // bytes.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        // A read may return fewer bytes than asked for; only the first count bytes of the buffer
        // are fresh, the rest is left over from an earlier step. An empty file never gets here and
        // yields size 0 with the digest of no input.
        hash.update(buffer.data(), static_cast<std::size_t>(count));
        content.byteCount += count;
    }
    content.sha256 = hash.finalizeHex();
    return content;
}

// lstat describes a link itself, not its target, so a link to a regular file is refused. A missing
// path gives the same false, which is why the message in locate names both cases.
bool isRegularFileItself(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Where recorded paths must stay: the folder as named, and the folder with its links resolved
// (an export into a folder reached through a link is as valid as any other).
class Bounds {
public:
    // Normalising works on the text alone: "/tmp/./out" becomes "/tmp/out/". Locations and listed
    // entries are normalised too, so that the prefix comparison sees one spelling.
    explicit Bounds(const fs::path& folder) : root_(withTrailingSlash(folder.lexically_normal().string())) {
        std::error_code error;
        const fs::path resolved = fs::canonical(folder, error);
        // When the folder cannot be resolved, the name as given stands in for it. The error_code
        // overload reports this without throwing.
        resolvedRoot_ = error ? root_ : withTrailingSlash(resolved.string());
    }

    const std::string& root() const { return root_; }
    // The slash at the end of the root makes the prefix stop at a folder border: "/tmp/out/" does
    // not match "/tmp/out2/a". The comparison is purely textual, so the location must be
    // normalised first; "/tmp/out/../x" would match.
    bool contains(const fs::path& location) const { return location.string().starts_with(root_); }
    // Whether the location, every link on its way resolved, is still inside the resolved folder.
    // A location that cannot be resolved is left to the read that follows.
    bool resolvesInside(const fs::path& location) const {
        std::error_code error;
        // Covers links in the folders on the way, which lstat on the last piece does not notice.
        // If "sub" links to "/var", then "sub/a" resolves to "/var/a" and is refused; a link to
        // another folder inside the export passes.
        const fs::path resolved = fs::canonical(location, error);
        return error || resolved.string().starts_with(resolvedRoot_);
    }

private:
    std::string root_;
    std::string resolvedRoot_;
};

// The manifest check on a decoded manifest.
std::vector<std::string> manifestIssues(const std::optional<Manifest>& manifest) {
    if (!manifest) return {undecodable};
    // A different identifier ends the check with this single issue, since the field rules below
    // belong to v2.
    if (manifest->schema != Manifest::schemaIdentifier) return {"The schema identifier is not korvel.session-export.v2."};

    std::vector<std::string> issues;
    if (manifest->application.empty()) issues.emplace_back("The application name is empty.");
    if (manifest->applicationVersion.empty()) issues.emplace_back("The application version is empty.");
    // The build is optional: an absent one passes, a present but empty one does not.
    if (manifest->applicationBuild && manifest->applicationBuild->empty()) issues.emplace_back("The application build is empty.");
    // Adds one issue however many models are affected.
    if (std::any_of(manifest->models.begin(), manifest->models.end(),
                    [](const Manifest::Model& model) { return model.modelID.empty() || model.immutableRevision.empty(); })) {
        issues.emplace_back("A model identity or immutable revision is empty.");
    }
    // Shared by files and artifacts. The tests are independent, so one record can add three
    // issues.
    const auto checkFile = [&](const Manifest::FileRecord& record) {
        if (!isPortableRelativePath(record.relativePath)) {
            issues.push_back("A file path is not a portable relative path: " + record.relativePath);
        }
        if (record.byteCount < 0) issues.emplace_back("A file byte count is negative.");
        if (!isWellFormedDigest(record.sha256)) issues.emplace_back("A file SHA-256 value is malformed.");
    };
    std::for_each(manifest->files.begin(), manifest->files.end(), checkFile);
    std::for_each(manifest->artifacts.begin(), manifest->artifacts.end(), checkFile);
    for (const Manifest::Attachment& attachment : manifest->attachments) {
        // Digests are checked whether or not the attachment was copied, but an absent one is
        // accepted here.
        if (attachment.expectedSHA256 && !isWellFormedDigest(*attachment.expectedSHA256)) {
            issues.emplace_back("An expected attachment SHA-256 is malformed.");
        }
        if (attachment.actualSHA256 && !isWellFormedDigest(*attachment.actualSHA256)) {
            issues.emplace_back("An actual attachment SHA-256 is malformed.");
        }
        // An attachment that was not copied has no file in the export, so it owes no path, size or
        // digest.
        if (!attachment.copied) continue;
        if (!attachment.relativePath || !isPortableRelativePath(*attachment.relativePath)) {
            issues.emplace_back("A copied attachment has no portable relative path.");
        }
        if (!attachment.byteCount || !attachment.actualSHA256) {
            issues.emplace_back("A copied attachment lacks byte or integrity metadata.");
        }
    }
    return issues;
}

}  // namespace

std::vector<std::string> validateV2(std::string_view manifestBytes) { return manifestIssues(decoded(manifestBytes)); }

std::vector<std::string> validateBundle(std::string_view manifestBytes, const fs::path& exportDirectory, FileManager& fileManager) {
    // One decoding serves both checks.
    const std::optional<Manifest> manifest = decoded(manifestBytes);
    // Stops before the disk is touched. Past this line each copied attachment is known to have a
    // path, a byte count and an actual digest.
    if (std::vector<std::string> issues = manifestIssues(manifest); !issues.empty()) return issues;

    std::vector<std::string> issues;
    // Starts with the manifest's own name: the folder walk then does not report the manifest as
    // unrecorded, and a record that names it counts as a duplicate.
    std::set<std::string, std::less<>> recorded{std::string(Manifest::manifestFileName)};
    const Bounds bounds(exportDirectory);

    // The checks a recorded file and a copied attachment share: recorded once, a regular file
    // inside the folder, links on its way included. The location when it may be read.
    const auto locate = [&](const std::string& path, const char* kind) -> std::optional<fs::path> {
        // The path is entered before the checks on disk, so a file that fails one of them is not
        // reported again as unrecorded. The set spans files, artifacts and attachments: a path
        // listed under two of these is a duplicate too.
        if (!recorded.insert(path).second) {
            issues.push_back("The path " + path + " is recorded more than once.");
            return std::nullopt;
        }
        const fs::path location = (fs::path(bounds.root()) / path).lexically_normal();
        if (!bounds.contains(location)) {
            issues.push_back(std::string("The ") + kind + " path escapes the export directory: " + path);
            return std::nullopt;
        }
        // Comes before links are resolved, so a link as the last piece is reported as not being a
        // regular file, wherever it leads.
        if (!isRegularFileItself(location)) {
            issues.push_back(std::string("The recorded ") + kind + " is missing or is not a regular file: " + path);
            return std::nullopt;
        }
        if (!bounds.resolvesInside(location)) {
            issues.push_back(std::string("The ") + kind + " resolves outside the export directory: " + path);
            return std::nullopt;
        }
        return location;
    };

    const auto checkFile = [&](const Manifest::FileRecord& record) {
        if (!isPortableRelativePath(record.relativePath)) return;
        const std::optional<fs::path> location = locate(record.relativePath, "file");
        if (!location) return;
        const std::optional<Content> content = hashedContent(*location);
        if (!content) {
            issues.push_back("The recorded file could not be read: " + record.relativePath);
            return;
        }
        // Size and digest are compared separately, so a truncated file normally yields both
        // issues.
        if (content->byteCount != record.byteCount) issues.push_back("The file byte count does not match: " + record.relativePath);
        if (content->sha256 != record.sha256) issues.push_back("The file SHA-256 does not match: " + record.relativePath);
    };
    std::for_each(manifest->files.begin(), manifest->files.end(), checkFile);
    std::for_each(manifest->artifacts.begin(), manifest->artifacts.end(), checkFile);

    for (const Manifest::Attachment& attachment : manifest->attachments) {
        if (!attachment.copied || !attachment.relativePath || !isPortableRelativePath(*attachment.relativePath)) continue;
        const std::string& path = *attachment.relativePath;
        const std::optional<fs::path> location = locate(path, "attachment");
        if (!location) continue;
        const std::optional<Content> content = hashedContent(*location);
        if (!content) {
            issues.push_back("The recorded attachment could not be read: " + path);
            continue;
        }
        // An optional compared with a plain value is unequal when empty, so a missing count would
        // be reported as a mismatch instead of being read.
        if (attachment.byteCount != content->byteCount) issues.push_back("The attachment byte count does not match: " + path);
        if (attachment.actualSHA256 != content->sha256) issues.push_back("The attachment SHA-256 does not match: " + path);
        // The expected digest may be absent and is then skipped. It can differ even when the
        // actual digest matches: the copy agrees with the manifest, but not with the digest noted
        // for the attachment earlier.
        if (attachment.expectedSHA256 && *attachment.expectedSHA256 != content->sha256) {
            issues.push_back("The attachment differs from its captured SHA-256: " + path);
        }
    }

    // Runs after all records are entered; any earlier, recorded files would be reported as
    // unrecorded. If the listing fails, the issues found so far are still returned.
    const std::optional<std::vector<FileManager::ListedItem>> entries = fileManager.listRecursively(bounds.root());
    if (!entries) {
        issues.emplace_back("The export directory could not be enumerated.");
        return issues;
    }
    for (const FileManager::ListedItem& entry : *entries) {
        const fs::path path = entry.path.lexically_normal();
        const bool inside = bounds.contains(path);
        // Cuts the root off to get the spelling used in the records: with the root "/tmp/out/" (9
        // characters), "/tmp/out/a/b" becomes "a/b". An entry outside the root has no such form,
        // so its file name serves for the hidden test.
        const fs::path relative = inside ? fs::path(path.string().substr(bounds.root().size())) : path.filename();
        if (isHidden(relative)) continue;
        // Folders are passed over, as are entries whose properties were not read. Links stay in,
        // so an unrecorded link is reported like an unrecorded file.
        if (!entry.propertiesRead || (!entry.isRegularFile && !entry.isSymbolicLink)) continue;
        if (!inside) {
            issues.emplace_back("An enumerated export entry escapes the bundle.");
        } else if (!recorded.contains(relative.string())) {
            issues.push_back("The export contains an unrecorded file: " + relative.string());
        }
    }
    return issues;
}

}  // namespace korvel::KORVELSessionExportValidator
