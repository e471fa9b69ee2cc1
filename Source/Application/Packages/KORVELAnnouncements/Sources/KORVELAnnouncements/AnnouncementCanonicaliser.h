#pragma once

#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// The bytes a feed's signature covers: the document re-written without its top-level "signature"
// member as compact UTF-8 JSON, members sorted by the bytes of their names, arrays in order,
// strings with only `"`, `\` and the characters below U+0020 escaped ("\n", "\r", "\t", else
// "\u00xx" in lowercase hex), whole numbers in plain decimal. The publisher's signing program
// writes the same bytes with this same code. Pure; any thread.
namespace AnnouncementCanonicaliser {

// Throws the JSON reader's own error (JSONReaderError) unchanged when `ofSigned` does not read as
// the decoder reads it, and AnnouncementVerificationError `canonicalisationFailed` for a top level
// that is not an object or a number that is not a whole number.
std::string canonicalBytes(std::string_view ofSigned);

// How `canonicalText` writes strings beyond the signed form. The signed bytes use the defaults.
struct TextOptions {
    // "/" written as `\/` (the state file's form; JSON readers take both).
    bool escapesSolidus = false;
};

// `value` written in the same canonical form, whole: nothing is left out. Throws
// AnnouncementVerificationError `canonicalisationFailed` for a number that is not whole.
std::string canonicalText(const JSON& value, TextOptions options = {});

}  // namespace AnnouncementCanonicaliser

}  // namespace korvel
