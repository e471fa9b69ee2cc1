#pragma once

// The folding under which catalogue search and name sorting compare text: case and diacritics
// ignored, so "Gémma" and "gemma" fold alike. Pure; any thread.

#include <string>
#include <string_view>

namespace korvel {

// NFD, nonspacing marks dropped, full case folding, then NFC. ASCII text only lower-cases.
std::string foldedCatalogueText(std::string_view text);

}  // namespace korvel
