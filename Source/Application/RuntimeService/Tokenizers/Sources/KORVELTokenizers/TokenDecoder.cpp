/*
 * Builds a chain of decoders from a JSON description and runs it over a token list, which each
 * step edits in place. Some steps keep one string per token, while others join the list or runs of
 * it, so the order of steps decides what a later step sees as a token. Bytes of a character cut
 * off at the end of the list are passed on raw rather than replaced. Decoders hold only their
 * settings, and `decode` keeps its working state in local variables.
 */
#include "KORVELTokenizers/TokenDecoder.h"

#include <optional>

#include "KORVELTokenizers/ByteLevelAlphabet.h"
#include "KORVELTokenizers/ConfigurationReading.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "KORVELTokenizers/RegexPattern.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers {

namespace {

constexpr std::string_view metaspaceDefault = "\xE2\x96\x81";  // ▁

// Every token to its bytes through the byte-level alphabet; a token with a character outside
// the alphabet (an added token written in plain text) keeps its own bytes. The whole list
// becomes one text, with invalid sequences replaced.
class ByteLevelDecoder final : public TokenDecoder {
public:
    // The bytes of all tokens are joined before any UTF-8 repair because one character may be
    // spread over several tokens; repairing token by token would turn each part into a replacement
    // character.
    void decode(std::vector<std::string>& tokens) const override {
        const ByteLevelAlphabet& alphabet = ByteLevelAlphabet::shared();
        std::string bytes;
        for (const std::string& token : tokens) {
            if (auto decoded = alphabet.decode(token)) {
                bytes.append(*decoded);
            } else {
                bytes.append(token);
            }
        }
        // An unfinished character at the end stays raw, so the caller can tell it from a fault.
        const std::size_t unfinished = incompleteTailLength(bytes);
        std::string text = lossyUTF8(std::string_view(bytes).substr(0, bytes.size() - unfinished));
        text.append(bytes, bytes.size() - unfinished);
        // The list always ends up with exactly one entry, even when it came in empty, so later
        // steps see the whole text as the first token.
        tokens.assign(1, std::move(text));
    }
};

// Replaces each occurrence of a literal or a regex match inside single tokens; an occurrence that
// spans two tokens is not found unless an earlier step has joined them.
class ReplaceDecoder final : public TokenDecoder {
public:
    ReplaceDecoder(const nlohmann::json& pattern, std::string content) : content_(std::move(content)) {
        // "String" wins when both keys are present. Exactly one of `literal_` and `regex_` is set,
        // and `decode` chooses its path by whether `regex_` is null.
        if (pattern.contains("String")) {
            literal_ = requiredString(pattern, "String", "Replace decoder pattern");
        } else if (pattern.contains("Regex")) {
            regex_ = std::make_unique<RegexPattern>(requiredString(pattern, "Regex", "Replace decoder pattern"));
        } else {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "a Replace decoder pattern is neither String nor Regex");
        }
    }

    void decode(std::vector<std::string>& tokens) const override {
        for (std::string& token : tokens) {
            std::string out;
            std::size_t last = 0;
            // Copies the untouched text since the previous match, then the replacement. With
            // "aXbX", literal "X" and content "-", the first call gives "a-" with `last` 2 and the
            // second "a-b-" with `last` 4.
            auto replaceSpan = [&](std::size_t start, std::size_t end) {
                out.append(token, last, start - last);
                out.append(content_);
                last = end;
            };
            if (regex_) {
                // A regex runs on text only; tokens with raw bytes are left as they are.
                if (validUTF8(token)) regex_->forEachMatch(token, replaceSpan);
            } else if (!literal_.empty()) {
                // The search resumes in the original token behind the last match, so inserted
                // content is never searched again, even if it contains the literal.
                for (std::size_t found = token.find(literal_); found != std::string::npos; found = token.find(literal_, last)) {
                    replaceSpan(found, found + literal_.size());
                }
            }
            // Reported spans are never empty, so `last` is still 0 only when nothing matched, and
            // the token can stay as it is.
            if (last == 0) continue;
            out.append(token, last, std::string::npos);
            token.swap(out);
        }
    }

private:
    // Guards the regex path: `RegexPattern` matches with PCRE2's UTF check turned off, and
    // ill-formed input would then be undefined behaviour.
    static bool validUTF8(const std::string& text) {
        for (std::size_t position = 0; position < text.size();) {
            const std::size_t length = validSequenceLength(text, position);
            if (length == 0) return false;
            position += length;
        }
        return true;
    }
    std::string literal_;
    std::unique_ptr<RegexPattern> regex_;
    std::string content_;
};

// Tokens "<0xNN>" become their byte; a run of them becomes its text, each maximal ill-formed
// subpart replaced by one U+FFFD, as the reference decoder does, except an unfinished character
// at the very end, left raw. Characters complete before a fault stay, so decoding more byte
// tokens never changes text that ended on a whole character.
class ByteFallbackDecoder final : public TokenDecoder {
public:
    // Collects consecutive byte tokens in `pending` and converts them together, so "<0xC3>",
    // "<0xA9>" become one "é" instead of two faults.
    void decode(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string pending;
        auto flush = [&] {
            if (pending.empty()) return;
            out.push_back(lossyUTF8(pending));
            pending.clear();
        };
        for (std::string& token : tokens) {
            if (auto byte = byteValue(token)) {
                pending.push_back(static_cast<char>(*byte));
            } else {
                // Flushing first keeps the output in token order. A character left unfinished
                // before an ordinary token can no longer be completed, so here it is replaced,
                // unlike one at the end of the list.
                flush();
                out.push_back(std::move(token));
            }
        }
        // A run at the very end may stop inside a character that later tokens complete; its
        // bytes stay as they are, so the caller can tell that from a fault and repair them.
        const std::size_t unfinished = incompleteTailLength(pending);
        // The tail must be copied before `resize` cuts it off, and pushed after `flush` so that it
        // follows the text it belongs to.
        std::string tail = pending.substr(pending.size() - unfinished);
        pending.resize(pending.size() - unfinished);
        flush();
        if (!tail.empty()) out.push_back(std::move(tail));
        tokens.swap(out);
    }

    // Accepts exactly six characters with two hex digits in either case: for "<0x4a>", 4 gives 4,
    // then shifting gives 64 and adding 10 gives 74. Anything else is an ordinary token.
    static std::optional<unsigned char> byteValue(const std::string& token) {
        if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 3; i < 5; ++i) {
            const char c = token[i];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else {
                return std::nullopt;
            }
        }
        return static_cast<unsigned char>(value);
    }
};

// Joins the list into one string, so that a following per-token step acts on the whole text; an
// empty list becomes one empty string.
class FuseDecoder final : public TokenDecoder {
public:
    void decode(std::vector<std::string>& tokens) const override {
        std::string joined;
        for (const std::string& token : tokens) joined.append(token);
        tokens.assign(1, std::move(joined));
    }
};

// Removes up to `start_` copies of the content from the front and up to `stop_` from the back of
// each token. With content " " and `start_` 1, "  a" becomes " a".
class StripDecoder final : public TokenDecoder {
public:
    StripDecoder(std::string content, std::size_t start, std::size_t stop) : content_(std::move(content)), start_(start), stop_(stop) {}
    void decode(std::vector<std::string>& tokens) const override {
        // Empty content would match on every pass without moving `begin` or `end`, so the loops
        // would only burn through their counts.
        if (content_.empty()) return;
        for (std::string& token : tokens) {
            std::size_t begin = 0;
            // `begin` grows only after a full match, so it never passes the token's size and
            // `compare` cannot throw; at the very end it compares an empty rest and stops.
            for (std::size_t i = 0; i < start_ && token.compare(begin, content_.size(), content_) == 0; ++i) begin += content_.size();
            std::size_t end = token.size();
            // The size check comes first: it keeps the subtraction from wrapping and stops the
            // back from eating into what the front removed. For " " with both counts 1, `begin`
            // and `end` are 1 and the result is empty.
            for (std::size_t i = 0; i < stop_ && end >= begin + content_.size() &&
                                    token.compare(end - content_.size(), content_.size(), content_) == 0;
                 ++i) {
                end -= content_.size();
            }
            token = token.substr(begin, end - begin);
        }
    }

private:
    std::string content_;
    std::size_t start_;
    std::size_t stop_;
};

// Turns the replacement mark into a space, except that the first token loses its marks entirely
// when `stripFirst_` is set: "▁Hello", "▁world" become "Hello", " world".
class MetaspaceDecoder final : public TokenDecoder {
public:
    MetaspaceDecoder(std::string replacement, bool stripFirst) : replacement_(std::move(replacement)), stripFirst_(stripFirst) {}
    void decode(std::vector<std::string>& tokens) const override {
        // An empty mark would be found at the same position again and again, and the loop below
        // would never end.
        if (replacement_.empty()) return;
        for (std::size_t index = 0; index < tokens.size(); ++index) {
            std::string& token = tokens[index];
            std::string out;
            std::size_t last = 0;
            for (std::size_t found = token.find(replacement_); found != std::string::npos; found = token.find(replacement_, last)) {
                out.append(token, last, found - last);
                // This applies to each mark in the first token, not just a leading one.
                if (!(index == 0 && stripFirst_)) out.push_back(' ');
                last = found + replacement_.size();
            }
            if (last == 0) continue;
            out.append(token, last, std::string::npos);
            token.swap(out);
        }
    }

private:
    std::string replacement_;
    bool stripFirst_;
};

class SequenceDecoder final : public TokenDecoder {
public:
    explicit SequenceDecoder(std::vector<std::unique_ptr<TokenDecoder>> steps) : steps_(std::move(steps)) {}
    void decode(std::vector<std::string>& tokens) const override {
        for (const auto& step : steps_) step->decode(tokens);
    }

private:
    std::vector<std::unique_ptr<TokenDecoder>> steps_;
};

}  // namespace

std::unique_ptr<TokenDecoder> makeTokenDecoder(const nlohmann::json& description, int depth) {
    if (description.is_null()) return nullptr;
    const std::string type = componentType(description, "decoder");
    if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    if (type == "Replace") {
        return std::make_unique<ReplaceDecoder>(requiredObject(description, "pattern", "Replace decoder"),
                                                requiredString(description, "content", "Replace decoder"));
    }
    if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (type == "Fuse") return std::make_unique<FuseDecoder>();
    if (type == "Strip") {
        // A missing, negative or non-integer count is read as 0, which strips nothing on that
        // side.
        auto count = [&](const char* key) -> std::size_t {
            const auto value = description.find(key);
            if (value == description.end() || !value->is_number_unsigned()) return 0;
            return value->get<std::size_t>();
        };
        return std::make_unique<StripDecoder>(requiredString(description, "content", "Strip decoder"), count("start"), count("stop"));
    }
    if (type == "Metaspace") {
        std::string replacement(metaspaceDefault);
        if (description.contains("replacement")) replacement = requiredString(description, "replacement", "Metaspace decoder");
        bool stripFirst = optionalBool(description, "add_prefix_space", true);
        // A string `prepend_scheme` overrides `add_prefix_space`: with true and "never" the result
        // is false, while any other scheme gives true even if the flag is false.
        if (const auto scheme = description.find("prepend_scheme"); scheme != description.end() && scheme->is_string()) {
            stripFirst = scheme->get<std::string>() != "never";
        }
        return std::make_unique<MetaspaceDecoder>(replacement, stripFirst);
    }
    if (type == "Sequence") {
        // Checked before the children are built, so the recursion is bounded by the nesting limit.
        checkNesting(depth, "decoder");
        std::vector<std::unique_ptr<TokenDecoder>> steps;
        for (const auto& step : requiredArray(description, "decoders", "Sequence decoder")) {
            // Null children are dropped here, which lets `SequenceDecoder` call each step without
            // a null check.
            if (auto decoder = makeTokenDecoder(step, depth + 1)) steps.push_back(std::move(decoder));
        }
        return std::make_unique<SequenceDecoder>(std::move(steps));
    }
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "decoder " + type);
}

}  // namespace korvel::tokenizers
