/*
 * Replaces angle signs with words, one grapheme cluster at a time.
 */
#include "Reader/ReaderSpokenText.h"

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel::ReaderSpokenText {

std::string prepared(std::string_view text) {
    if (text.find_first_of("<>") == std::string_view::npos) return std::string(text);
    std::string out;
    // The spare 16 bytes cover one replacement (" greater than " adds 13); with more, the string
    // may reallocate.
    out.reserve(text.size() + 16);
    unicode::forEachGrapheme(text, [&out](std::string_view cluster) {
        if (cluster == "<") {
            out += " less than ";
        } else if (cluster == ">") {
            out += " greater than ";
        } else {
            out += cluster;
        }
    });
    return out;
}

}  // namespace korvel::ReaderSpokenText
