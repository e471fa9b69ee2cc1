#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Session titles and search queries folded for a substring search that ignores letter case but
// not diacritics ("plan" finds "Plan", "cafe" does not find "Café"). Case folding follows the
// user's locale: Turkish and Azeri fold the dotted and dotless i apart. Both sides are NFC, so a
// composed and a decomposed "é" match. Pure apart from reading the default locale; any thread.
std::string foldedForSearch(std::string_view text);

}  // namespace korvel
