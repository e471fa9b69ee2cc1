/*
 * Holds the validity rule for locale identifiers and derives the default one, which is put through
 * the same rule before it is returned.
 */
#include "Companion/CompanionVoiceLocale.h"

#include <algorithm>

#include <unicode/locid.h>

#include "Foundation/ControlCharacters.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel::CompanionVoiceLocale {

bool isValid(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 100 || containsControlCharacter(identifier)) return false;
    std::size_t offset = 0;
    while (offset < identifier.size()) {
        // decodeNext also moves offset past the character it returns, which is what advances this
        // loop.
        if (unicode::isWhitespace(unicode::decodeNext(identifier, offset))) return false;
    }
    return true;
}

std::string currentDefault() {
    const char* base = icu::Locale::getDefault().getBaseName();
    std::string identifier = base == nullptr ? std::string() : std::string(base);
    std::replace(identifier.begin(), identifier.end(), '_', '-');
    return isValid(identifier) ? identifier : std::string("en-US");
}

}  // namespace korvel::CompanionVoiceLocale
