/*
 * Judges each grapheme by its first code point and copies a kept one whole, combining marks
 * included, so "a b/é" becomes "a_b_é". The result never outgrows the reserved input size, since
 * an underscore is one byte.
 */
#include "Application/Workspace/BackupFilenameComponent.h"

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

std::string backupFilenameComponent(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    unicode::forEachGrapheme(text, [&](std::string_view grapheme) {
        std::size_t offset = 0;
        const char32_t first = unicode::decodeNext(grapheme, offset);
        const bool kept = unicode::isLetter(first) || unicode::hasNumericValue(first) || first == U'-' || first == U'.' || first == U'_';
        if (kept) {
            result += grapheme;
        } else {
            result += '_';
        }
    });
    return result;
}

}  // namespace korvel
