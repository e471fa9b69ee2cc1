/*
 * Decides from the text alone whether a relative path may be used, without touching the file
 * system, and throws `unsafePath` at the first rule broken.
 */
#include "Backup/KORVELBackupPathPolicy.h"

#include <string>

#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

// ICU's general categories Cc and Cf.
constexpr int controlCategory = 15;
constexpr int formatCategory = 16;

bool isRefusedScalar(char32_t scalar) {
    const int category = unicode::generalCategory(scalar);
    return category == controlCategory || category == formatCategory;
}

}  // namespace

void KORVELBackupPathPolicy::validate(std::string_view path) {
    const auto refuse = [path] { return KORVELBackupError::unsafePath(std::string(path)); };
    std::string_view rest = path;
    // One trailing slash is allowed, as in "a/b/"; "a//" still leaves "a/", whose last piece is
    // empty and refused.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty() || rest.front() == '/') throw refuse();
    if (rest.find('\\') != std::string_view::npos) throw refuse();
    for (std::size_t offset = 0; offset < rest.size();) {
        // ASCII holds controls (Cc) but no format characters (Cf).
        const auto byte = static_cast<unsigned char>(rest[offset]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) throw refuse();
            ++offset;
            continue;
        }
        // `decodeNext` moves `offset` past the scalar, so this branch needs no increment. It
        // catches characters such as U+202E, which can reorder displayed text.
        if (isRefusedScalar(unicode::decodeNext(rest, offset))) throw refuse();
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rest.find('/', start);
        const std::string_view piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Whole pieces are compared, so "a/../b" is refused at its second piece while "a..b"
        // passes.
        if (piece.empty() || piece == "." || piece == "..") throw refuse();
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace korvel
