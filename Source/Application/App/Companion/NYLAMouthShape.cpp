/*
 * Holds the tables behind the moving mouth: letters and phoneme symbols map to shapes, and shapes
 * map to openings. The functions keep no state, and input the tables do not list gives a slightly
 * open mouth instead of an error.
 */
#include "Companion/NYLAMouthShape.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel::NYLAMouthShapes {

// The values are not in the order of the enumeration: teethFv, numbered 6, opens only 0.12, so raw
// values cannot be compared as openings.
double aperture(NYLAMouthShape shape) {
    switch (shape) {
        case NYLAMouthShape::closed: return 0.0;
        case NYLAMouthShape::slightlyOpen: return 0.22;
        case NYLAMouthShape::openAh: return 1.0;
        case NYLAMouthShape::wideEe: return 0.4;
        case NYLAMouthShape::roundedOh: return 0.7;
        case NYLAMouthShape::roundedOo: return 0.5;
        case NYLAMouthShape::teethFv: return 0.12;
        case NYLAMouthShape::tongueL: return 0.3;
    }
    return 0.0;
}

NYLAMouthShape letter(std::string_view character) {
    // The size is in bytes, so a letter encoded in several bytes stops here and `front()` below is
    // never called on an empty view.
    if (character.size() != 1) return NYLAMouthShape::slightlyOpen;
    switch (character.front()) {
        case 'a': return NYLAMouthShape::openAh;
        case 'e':
        case 'i':
        case 'y': return NYLAMouthShape::wideEe;
        case 'o': return NYLAMouthShape::roundedOh;
        case 'u':
        case 'w': return NYLAMouthShape::roundedOo;
        case 'f':
        case 'v': return NYLAMouthShape::teethFv;
        case 'l':
        case 't':
        case 'd':
        case 'n': return NYLAMouthShape::tongueL;
        case 'p':
        case 'b':
        case 'm': return NYLAMouthShape::closed;
        default: return NYLAMouthShape::slightlyOpen;
    }
}

NYLAMouthShape phoneme(std::string_view symbol) {
    const std::string lowered = unicode::lowercased(symbol);
    // `trimmed` points into `lowered`, which must therefore stay a named local until the search is
    // over.
    const std::string_view trimmed = unicode::trimmingWhitespace(lowered);
    struct Group {
        std::initializer_list<std::string_view> symbols;
        NYLAMouthShape shape;
    };
    // "ː" is U+02D0, the length mark; the forms with ":" use an ASCII colon.
    const Group groups[] = {
        {{"p", "b", "m", "sil", "pau", "_"}, NYLAMouthShape::closed},
        {{"f", "v"}, NYLAMouthShape::teethFv},
        {{"l", "\u03B8", "\u00F0", "t", "d", "n"}, NYLAMouthShape::tongueL},
        {{"u", "u:", "u\u02D0", "\u028A", "w", "uw"}, NYLAMouthShape::roundedOo},
        {{"o", "o:", "o\u02D0", "\u0254", "\u0254\u02D0", "ow", "aw"}, NYLAMouthShape::roundedOh},
        {{"i", "i:", "i\u02D0", "\u026A", "e", "\u025B", "iy", "ih", "eh", "ee"}, NYLAMouthShape::wideEe},
        {{"a", "a:", "\u0251", "\u0251\u02D0", "\u00E6", "\u028C", "aa", "ae", "ah"}, NYLAMouthShape::openAh},
    };
    for (const Group& group : groups) {
        // The whole symbol must match: " AH " becomes "ah" and gives openAh, while "ah0" matches
        // no group and falls through to slightlyOpen.
        if (std::find(group.symbols.begin(), group.symbols.end(), trimmed) != group.symbols.end()) return group.shape;
    }
    return NYLAMouthShape::slightlyOpen;
}

}  // namespace korvel::NYLAMouthShapes
