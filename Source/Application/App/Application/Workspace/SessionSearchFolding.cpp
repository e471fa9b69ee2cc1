/*
 * Folds text through NFC, ICU case folding and NFC again.
 */
#include "Application/Workspace/SessionSearchFolding.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

std::string foldedForSearch(std::string_view text) {
    const std::string language = icu::Locale::getDefault().getLanguage();
    // With this option "I" folds to "ı" and "İ" to "i"; by default "I" folds to "i".
    const uint32_t options = (language == "tr" || language == "az") ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(unicode::nfc(text));
    unicode.foldCase(options);
    std::string folded;
    unicode.toUTF8String(folded);
    // Case folding can undo NFC, so the result is composed again.
    return unicode::nfc(folded);
}

}  // namespace korvel
