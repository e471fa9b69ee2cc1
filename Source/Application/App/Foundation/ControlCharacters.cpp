/*
 * Reads UTF-8 text scalar by scalar, stopping at the first control or format character; empty text
 * gives false.
 */
#include "Foundation/ControlCharacters.h"

#include <unicode/uchar.h>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

bool containsControlCharacter(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // decodeNext moves offset on, which ends the loop.
        const int category = unicode::generalCategory(unicode::decodeNext(text, offset));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
    }
    return false;
}

}  // namespace korvel
