/*
 * Folds text for comparison on two paths: ASCII is lower-cased byte by byte, while other text is
 * decomposed, stripped of marks and recomposed.
 */
#include "Application/LocalModelsPresentation/CatalogueTextFolding.h"

#include <unicode/uchar.h>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

std::string foldedCatalogueText(std::string_view text) {
    if (unicode::isASCII(text)) {
        std::string folded(text);
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return folded;
    }
    // Decomposing splits "é" into "e" and U+0301, so the loop can drop the mark and keep the
    // letter.
    const std::string decomposed = unicode::nfd(text);
    std::string withoutMarks;
    withoutMarks.reserve(decomposed.size());
    for (std::size_t offset = 0; offset < decomposed.size();) {
        const char32_t scalar = unicode::decodeNext(decomposed, offset);
        if (unicode::generalCategory(scalar) != U_NON_SPACING_MARK) unicode::appendUTF8(withoutMarks, scalar);
    }
    return unicode::nfc(unicode::caseFolded(withoutMarks));
}

}  // namespace korvel
