#pragma once

#include <string_view>

namespace korvel {

// Whether any Unicode scalar of the UTF-8 text is a control or format character (general
// categories Cc and Cf): the characters that names, labels and identifiers kept in settings may
// not hold.
bool containsControlCharacter(std::string_view text);

}  // namespace korvel
