#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The name by which the user wants to be addressed: at most 80 user-perceived characters and
// 320 UTF-8 bytes, cleaned of control and format characters.
struct KORVELUserFriendlyName {
    static constexpr std::size_t maximumCharacters = 80;
    static constexpr std::size_t maximumBytes = 320;

    // The form kept while the user edits: white space and line breaks become spaces, control and
    // format characters are dropped, then the length limits apply. No trimming.
    static std::string draft(std::string_view text);
    // The stored and transmitted form: the draft with runs of spaces collapsed and both ends
    // trimmed; absent when nothing is left.
    static std::optional<std::string> normalized(const std::optional<std::string>& text);
    // The instruction that tells a model the name, with the name embedded as a JSON string.
    static std::optional<std::string> instruction(const std::optional<std::string>& text);
};

}  // namespace korvel
