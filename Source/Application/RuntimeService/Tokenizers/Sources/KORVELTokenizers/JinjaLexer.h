#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Splits a chat template into text and tag tokens, applying the whitespace rules chat templates
// are written for: newlines normalised to "\n" and a final newline dropped, trim_blocks (the newline after a block or comment tag is dropped),
// lstrip_blocks (spaces and tabs before a block or comment tag at the start of a line are
// dropped), and the "-" / "+" markers inside tags.
namespace korvel::tokenizers::jinja {

struct Token {
    enum class Kind : std::uint8_t {
        text,
        variableBegin,
        variableEnd,
        blockBegin,
        blockEnd,
        name,
        string,
        integer,
        floating,
        symbol,  // an operator or punctuation, spelled in `text`
        end,
    };
    Kind kind;
    std::string text;  // the text, the name, the decoded string literal, the number or the symbol
    int line;
};

// Throws KORVELChatTemplateError (syntax) for an unterminated tag, string or comment.
std::vector<Token> tokenize(std::string_view source);

}  // namespace korvel::tokenizers::jinja
