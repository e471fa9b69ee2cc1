/*
 * Turns template source into a flat list of tokens for text, tags and the symbols inside them.
 * tokenize() first normalizes newlines, then a Lexer alternates between literal text and tags
 * until the source ends. Whitespace control is settled here: text before a tag is trimmed before
 * it is emitted, and whitespace after a tag is skipped, so the tokens carry no trim markers. All
 * methods advance one shared position and line counter, and every skipped newline must be counted
 * to keep error lines right.
 */
#include "KORVELTokenizers/JinjaLexer.h"

#include <algorithm>
#include <cctype>

#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers::jinja {

namespace {

// Covers ASCII whitespace only, for use inside tags and for indentation before a block. The "-"
// trimming uses isWhitespace on whole Unicode scalars instead.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Python's str.rstrip(): every trailing whitespace scalar.
std::size_t rstrippedLength(std::string_view text) {
    // Moves back by whole UTF-8 scalars, so a multi-byte space is removed completely and never cut
    // in the middle.
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = previousScalarStart(text, end);
        if (!isWhitespace(scalarWithLength(text, start).first)) break;
        end = start;
    }
    return end;
}

std::size_t skipWhitespace(std::string_view text, std::size_t position) {
    while (position < text.size()) {
        const auto [scalar, length] = scalarWithLength(text, position);
        if (!isWhitespace(scalar)) break;
        position += length;
    }
    return position;
}

// Meant for a single run(), which moves the token list out. The source is only viewed and must
// outlive the lexer, while the tokens own their text.
class Lexer {
public:
    explicit Lexer(std::string_view source) : source_(source) {}

    std::vector<Token> run() {
        // Tells whether the next piece of text begins at the start of a line. Without it, spaces
        // between two tags on one line would be mistaken for indentation.
        bool lineStarting = true;
        while (position_ < source_.size()) {
            const std::size_t open = nextTagStart(position_);
            std::string_view text = source_.substr(position_, open - position_);
            if (open == source_.size()) {
                emitText(text);
                position_ = open;
                break;
            }
            // Reading open + 1 is within bounds because nextTagStart() reports a tag only when a
            // second character follows the brace.
            const char kind = source_[open + 1];  // '{', '%' or '#'
            const char sign = open + 2 < source_.size() ? source_[open + 2] : '\0';
            if (sign == '-') {
                text = text.substr(0, rstrippedLength(text));
            } else if (sign != '+' && kind != '{') {
                // Indentation before a statement or comment tag is dropped when nothing else
                // precedes the tag on its line. For the text "a\n  " lineStart is 2 and the tail
                // is two spaces, so "a\n" remains. A "+" sign turns this off, and expression tags
                // keep their indentation.
                const std::size_t lineStart = text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
                if (lineStart > 0 || lineStarting) {
                    const std::string_view tail = text.substr(lineStart);
                    if (!tail.empty() && std::all_of(tail.begin(), tail.end(), isSpace)) text = text.substr(0, lineStart);
                }
            }
            // Emitted before the lines are advanced, so the token carries the line on which its
            // text starts. The count then covers the untrimmed range, including newlines that were
            // stripped.
            emitText(text);
            advanceLines(position_, open);
            position_ = open + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
            if (kind == '#') {
                lineStarting = skipComment();
            } else {
                lineStarting = lexTag(kind == '{');
            }
        }
        tokens_.push_back({Token::Kind::end, {}, line_});
        return std::move(tokens_);
    }

private:
    // Finds the next "{{", "{%" or "{#" and returns the source size when there is none. A lone
    // brace, or one that is the last character, stays ordinary text.
    std::size_t nextTagStart(std::size_t from) const {
        std::size_t position = from;
        while (true) {
            position = source_.find('{', position);
            if (position == std::string_view::npos || position + 1 >= source_.size()) return source_.size();
            const char next = source_[position + 1];
            if (next == '{' || next == '%' || next == '#') return position;
            ++position;
        }
    }

    void emitText(std::string_view text) {
        if (!text.empty()) tokens_.push_back({Token::Kind::text, std::string(text), line_});
    }

    void advanceLines(std::size_t from, std::size_t to) { line_ += static_cast<int>(std::count(source_.begin() + static_cast<std::ptrdiff_t>(from), source_.begin() + static_cast<std::ptrdiff_t>(to), '\n')); }

    [[noreturn]] void fail(const std::string& message) const {
        throw KORVELChatTemplateError(KORVELChatTemplateError::Kind::syntax, message, line_);
    }

    // Returns whether the consumed end of the tag finished a line (lstrip_blocks needs it).
    bool skipComment() {
        const std::size_t close = source_.find("#}", position_);
        if (close == std::string_view::npos) fail("a comment is not closed");
        advanceLines(position_, close);
        // Requiring close to lie past position_ stops the sign of the opening marker from counting
        // twice: in "{#-#}" the "-" has been consumed already and does not strip the text after
        // the comment.
        const bool strip = close > position_ && source_[close - 1] == '-';
        const bool keep = close > position_ && source_[close - 1] == '+';
        return finishTag(close + 2, strip, !keep);
    }

    // Moves past the whitespace that belongs to a tag's end: all of it after "-", otherwise at
    // most one newline if trimNewline is set. The result becomes lineStarting for the following
    // text.
    bool finishTag(std::size_t after, bool stripAfter, bool trimNewline) {
        std::size_t next = after;
        if (stripAfter) {
            next = skipWhitespace(source_, after);
        } else if (trimNewline && next < source_.size() && source_[next] == '\n') {
            ++next;
        }
        advanceLines(after, next);
        position_ = next;
        return next > 0 && source_[next - 1] == '\n';
    }

    // Lexes one tag up to and including its closing marker. The caller has already consumed the
    // opening marker and its sign.
    bool lexTag(bool variable) {
        tokens_.push_back({variable ? Token::Kind::variableBegin : Token::Kind::blockBegin, {}, line_});
        int depth = 0;
        while (true) {
            while (position_ < source_.size() && isSpace(source_[position_])) {
                if (source_[position_] == '\n') ++line_;
                ++position_;
            }
            if (position_ >= source_.size()) fail(variable ? "an expression tag is not closed" : "a statement tag is not closed");
            // The closing marker counts only outside brackets. In {{ {"a": {"b": 1}} }} the first
            // "}}" is met at depth 2 and becomes two symbols, which brings the depth back to 0, so
            // the second one ends the tag.
            if (depth == 0) {
                const std::string_view rest = source_.substr(position_);
                const std::string_view close = variable ? "}}" : "%}";
                // Despite its name this is true for "+" as well as "-"; the two are told apart
                // below. Both forms are three characters long.
                const bool minus = rest.size() >= 3 && (rest[0] == '-' || rest[0] == '+') && rest.substr(1, 2) == close;
                if (minus || rest.substr(0, 2) == close) {
                    tokens_.push_back({variable ? Token::Kind::variableEnd : Token::Kind::blockEnd, {}, line_});
                    const bool strip = minus && rest[0] == '-';
                    const bool keep = minus && rest[0] == '+';
                    // An expression tag never drops the newline after it unless "-" asks for it,
                    // so a line ending in a value stays a line.
                    return finishTag(position_ + (minus ? 3 : 2), strip, !variable && !keep);
                }
            }
            const char c = source_[position_];
            if (c == '\'' || c == '"') {
                lexString(c);
            } else if (c >= '0' && c <= '9') {
                lexNumber();
            } else if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                // Keywords get no kind of their own and come out as name tokens. The cast to
                // unsigned char is needed because isalnum is undefined for negative values.
                const std::size_t start = position_;
                while (position_ < source_.size() && (source_[position_] == '_' || std::isalnum(static_cast<unsigned char>(source_[position_])))) ++position_;
                tokens_.push_back({Token::Kind::name, std::string(source_.substr(start, position_ - start)), line_});
            } else {
                static constexpr std::string_view twoCharacter[] = {"//", "**", "==", "!=", "<=", ">="};
                std::string symbol(1, c);
                // Two-character operators are preferred, so "==" is one symbol and not two
                // assignments. A lone "!" is in neither list and fails.
                for (const auto candidate : twoCharacter) {
                    if (source_.substr(position_, 2) == candidate) symbol = std::string(candidate);
                }
                static constexpr std::string_view single = "+-*/%~()[]{},.:|<>=";
                if (symbol.size() == 1 && single.find(c) == std::string_view::npos) fail(std::string("unexpected character '") + c + "'");
                if (c == '(' || c == '[' || c == '{') ++depth;
                if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
                position_ += symbol.size();
                tokens_.push_back({Token::Kind::symbol, symbol, line_});
            }
        }
    }

    // Reads a quoted string and stores its decoded value. Raw newlines are allowed and counted, so
    // the token carries the line on which the string ends.
    void lexString(char quote) {
        std::string value;
        ++position_;
        while (true) {
            if (position_ >= source_.size()) fail("a string is not closed");
            const char c = source_[position_];
            if (c == quote) {
                ++position_;
                break;
            }
            if (c == '\n') ++line_;
            if (c != '\\') {
                value.push_back(c);
                ++position_;
                continue;
            }
            if (position_ + 1 >= source_.size()) fail("a string is not closed");
            const char escaped = source_[position_ + 1];
            position_ += 2;
            switch (escaped) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case 'b': value.push_back('\b'); break;
            case 'f': value.push_back('\f'); break;
            case 'v': value.push_back('\v'); break;
            case 'a': value.push_back('\a'); break;
            case '0': value.push_back('\0'); break;
            case '\\': value.push_back('\\'); break;
            case '\'': value.push_back('\''); break;
            case '"': value.push_back('"'); break;
            // A backslash before a newline joins the lines: nothing is added to the value, but the
            // line is still counted.
            case '\n': ++line_; break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t digits = escaped == 'x' ? 2 : escaped == 'u' ? 4 : 8;
                if (position_ + digits > source_.size()) fail("a string escape is incomplete");
                char32_t scalar = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    const char h = source_[position_ + i];
                    scalar <<= 4;
                    if (h >= '0' && h <= '9') {
                        scalar |= static_cast<char32_t>(h - '0');
                    } else if (h >= 'a' && h <= 'f') {
                        scalar |= static_cast<char32_t>(h - 'a' + 10);
                    } else if (h >= 'A' && h <= 'F') {
                        scalar |= static_cast<char32_t>(h - 'A' + 10);
                    } else {
                        fail("a string escape is not hexadecimal");
                    }
                }
                // Surrogates are refused even when written as a pair, so a character above U+FFFF
                // needs the eight-digit form.
                if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) fail("a string escape is not a Unicode scalar");
                appendUTF8(value, scalar);
                position_ += digits;
                break;
            }
            default:
                // Python keeps unknown escapes as written.
                value.push_back('\\');
                value.push_back(escaped);
            }
        }
        tokens_.push_back({Token::Kind::string, std::move(value), line_});
    }

    // Collects the digits as text and leaves conversion and range checks to whoever reads the
    // token. Underscores are removed, so "1_000" becomes "1000".
    void lexNumber() {
        const std::size_t start = position_;
        while (position_ < source_.size() && (std::isdigit(static_cast<unsigned char>(source_[position_])) || source_[position_] == '_')) ++position_;
        bool floating = false;
        // The point belongs to the number only if a digit follows; otherwise it is left to become
        // a symbol of its own.
        if (position_ + 1 < source_.size() && source_[position_] == '.' && std::isdigit(static_cast<unsigned char>(source_[position_ + 1]))) {
            floating = true;
            ++position_;
            while (position_ < source_.size() && (std::isdigit(static_cast<unsigned char>(source_[position_])) || source_[position_] == '_')) ++position_;
        }
        if (position_ < source_.size() && (source_[position_] == 'e' || source_[position_] == 'E')) {
            // Looks ahead without moving position_. If no digit follows the "e" and its optional
            // sign, the number ends before the "e", which is then lexed as the start of a name.
            std::size_t exponent = position_ + 1;
            if (exponent < source_.size() && (source_[exponent] == '+' || source_[exponent] == '-')) ++exponent;
            if (exponent < source_.size() && std::isdigit(static_cast<unsigned char>(source_[exponent]))) {
                floating = true;
                position_ = exponent;
                while (position_ < source_.size() && std::isdigit(static_cast<unsigned char>(source_[position_]))) ++position_;
            }
        }
        std::string text(source_.substr(start, position_ - start));
        text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
        tokens_.push_back({floating ? Token::Kind::floating : Token::Kind::integer, std::move(text), line_});
    }

    std::string_view source_;
    std::size_t position_ = 0;
    int line_ = 1;
    std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) {
    // Like the reference renderer: every newline sequence in the template becomes "\n", and one
    // newline at the very end is dropped.
    std::string normalized;
    normalized.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            normalized.push_back('\n');
            // Skips the second half of "\r\n" so that the pair yields one newline. The lexer can
            // then test for "\n" alone.
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            normalized.push_back(source[i]);
        }
    }
    // Removes one newline at most: "a\n\n" keeps its first.
    if (!normalized.empty() && normalized.back() == '\n') normalized.pop_back();
    // The lexer views this local string, which works because the returned tokens hold copies of
    // their text.
    return Lexer(normalized).run();
}

}  // namespace korvel::tokenizers::jinja
