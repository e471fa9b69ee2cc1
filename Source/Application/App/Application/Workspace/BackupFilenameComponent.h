#pragma once

#include <string>
#include <string_view>

namespace korvel {

// `text` made safe as part of a backup file name: each character (grapheme) that is a letter or
// a number of any script, "-", "." or "_" is kept; every other one, spaces and slashes included,
// becomes "_". The number of characters does not change.
std::string backupFilenameComponent(std::string_view text);

}  // namespace korvel
