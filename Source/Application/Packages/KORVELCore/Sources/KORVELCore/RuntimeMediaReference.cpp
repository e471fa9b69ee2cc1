/*
 * Decides whether a reference to a stored media file is well formed, and codes it as JSON.
 * validate() looks only at the reference's own fields and does not open the file, so the size and
 * digest still have to be compared with the real content. It checks the path first, then the type,
 * size and digest, and last the parts that depend on the media kind.
 */
#include "KORVELCore/RuntimeMediaReference.h"

#include <limits>

#include "KORVELCore/UnicodeText.h"

namespace korvel {

namespace {

bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The second argument must already be lower case, since only the first is folded.
bool equalsIgnoringASCIICase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerCase[i]) return false;
    }
    return true;
}

}  // namespace

bool RuntimeMediaReference::validate() const {
    const std::string_view path = managedRelativePath;
    const std::size_t slash = path.find('/');
    // Exactly one slash is allowed: "<ID>/a.pdf" passes this test, while "a.pdf" and
    // "<ID>/x/a.pdf" fail.
    if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return false;
    // The comparison is exact, so an identifier spelled in a different letter case is refused.
    if (path.substr(0, slash) != attachmentID.uuidString()) return false;
    const std::string_view fileName = path.substr(slash + 1);
    // The two dot names would point at the attachment folder itself or its parent instead of a
    // file.
    if (fileName.empty() || fileName == "." || fileName == "..") return false;
    // Windows treats a backslash as a separator, so one in the file name could add a path step
    // that the slash count misses.
    if (path.starts_with('/') || path.find('\\') != std::string_view::npos) return false;
    if (unicode::isWhitespaceOnly(mediaType)) return false;
    // The upper bound lets the count be converted to a signed 64-bit integer without changing its
    // value.
    if (byteCount < 1 || byteCount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    if (!isLowerHexDigest(sha256)) return false;
    if (!metadata.validate(kind)) return false;
    // Full lower-casing maps only ASCII letters onto ASCII, so an ASCII comparison is exact here.
    if (kind == KORVELMediaKind::pdf && !equalsIgnoringASCIICase(mediaType, "application/pdf")) return false;
    // The plan is optional even for a PDF, but on any other kind its mere presence fails the
    // check.
    if (!pdfProcessingPlan) return true;
    return kind == KORVELMediaKind::pdf && pdfProcessingPlan->validate();
}

JSON toJSON(const RuntimeMediaReference& reference) {
    return JSONObjectWriter()
        .field("attachmentID", reference.attachmentID)
        .field("kind", reference.kind)
        .field("managedRelativePath", reference.managedRelativePath)
        .field("mediaType", reference.mediaType)
        .field("byteCount", reference.byteCount)
        .field("sha256", reference.sha256)
        .field("metadata", reference.metadata)
        .optional("pdfProcessingPlan", reference.pdfProcessingPlan)
        .take();
}

void fromJSON(const JSON& json, RuntimeMediaReference& out) {
    const JSONObjectReader reader(json);
    RuntimeMediaReference value;
    reader.required("attachmentID", value.attachmentID);
    reader.required("kind", value.kind);
    reader.required("managedRelativePath", value.managedRelativePath);
    reader.required("mediaType", value.mediaType);
    reader.required("byteCount", value.byteCount);
    reader.required("sha256", value.sha256);
    reader.required("metadata", value.metadata);
    reader.optional("pdfProcessingPlan", value.pdfProcessingPlan);
    out = std::move(value);
}

}  // namespace korvel
