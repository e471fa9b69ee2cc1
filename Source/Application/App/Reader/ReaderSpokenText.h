#pragma once

#include <string>
#include <string_view>

namespace korvel::ReaderSpokenText {

// The text with every "<" read as " less than " and every ">" as " greater than " (a space on each
// side); every other character is copied as it is, malformed bytes included. Characters are
// grapheme clusters, so a sign carrying a combining mark is left alone. Pure.
std::string prepared(std::string_view text);

}  // namespace korvel::ReaderSpokenText
