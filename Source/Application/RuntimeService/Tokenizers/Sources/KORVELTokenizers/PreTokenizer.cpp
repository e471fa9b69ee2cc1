/*
 * Cuts a text segment into the words that are later encoded one by one, in some steps rewriting
 * their bytes as well. A step reads one PieceList and fills another, clearing it first, so input
 * and output must be different objects. Splitting has two halves: a search marks the whole piece
 * as a row of delimiter and non-delimiter spans, then emitSplits keeps, drops or joins them by the
 * chosen behaviour. The factory at the end builds the steps from JSON, and a Sequence passes lists
 * from step to step. Working lists are local to each call, so apply changes no member.
 */
#include "KORVELTokenizers/PreTokenizer.h"

#include <vector>

#include "KORVELTokenizers/ByteLevelAlphabet.h"
#include "KORVELTokenizers/ConfigurationReading.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "KORVELTokenizers/RegexPattern.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers {

namespace {

// The split of GPT-2 style byte-level tokenizers that do not bring their own Split step.
constexpr std::string_view byteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// Names are matched exactly, including case; an unknown one stops loading instead of falling back
// to a default.
Behavior parseBehavior(const std::string& name) {
    if (name == "Removed") return Behavior::removed;
    if (name == "Isolated") return Behavior::isolated;
    if (name == "MergedWithPrevious") return Behavior::mergedWithPrevious;
    if (name == "MergedWithNext") return Behavior::mergedWithNext;
    if (name == "Contiguous") return Behavior::contiguous;
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "split behavior " + name);
}

// A byte range of one piece, end exclusive. The spans of a piece are in order and touch each
// other, which lets a merge just move one end. isMatch says whether the range acts as a delimiter,
// which under invert is the opposite of what the pattern matched.
struct Span {
    std::size_t start;
    std::size_t end;
    bool isMatch;
};

// Turns the delimiter matches of one piece into the pieces a behaviour keeps, the way the
// reference tokenizer library folds them (a delimiter right after another one is not merged).
void emitSplits(std::string_view piece, std::vector<Span>& spans, Behavior behavior, PieceList& output) {
    switch (behavior) {
    // With delimiter "-", "a--b" gives "a" and "b".
    case Behavior::removed:
        for (const Span& span : spans) {
            if (!span.isMatch) output.add(piece.substr(span.start, span.end - span.start));
        }
        return;
    // With delimiter "-", "a--b" gives "a", "-", "-" and "b"; nothing is lost.
    case Behavior::isolated:
        for (const Span& span : spans) output.add(piece.substr(span.start, span.end - span.start));
        return;
    // With delimiter "-", "a--b" gives "a-", "-" and "b": only the first delimiter of a run joins
    // the text before it. A delimiter at the start of the piece has nothing to join and stands
    // alone.
    case Behavior::mergedWithPrevious: {
        std::vector<Span> merged;
        bool previousMatch = false;
        for (const Span& span : spans) {
            if (span.isMatch && !previousMatch && !merged.empty()) {
                merged.back().end = span.end;
            } else {
                merged.push_back(span);
            }
            previousMatch = span.isMatch;
        }
        for (const Span& span : merged) output.add(piece.substr(span.start, span.end - span.start));
        return;
    }
    // The mirror image, so the spans are walked backwards: "a--b" gives "a", "-" and "-b".
    case Behavior::mergedWithNext: {
        std::vector<Span> merged;
        bool previousMatch = false;
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (it->isMatch && !previousMatch && !merged.empty()) {
                merged.back().start = it->start;
            } else {
                merged.push_back(*it);
            }
            previousMatch = it->isMatch;
        }
        // merged was filled from the back, so it is read in reverse to restore text order.
        for (auto it = merged.rbegin(); it != merged.rend(); ++it) output.add(piece.substr(it->start, it->end - it->start));
        return;
    }
    // With delimiter "-", "a--b" gives "a", "--" and "b": neighbouring delimiters form one piece
    // and the text around them stays apart.
    case Behavior::contiguous: {
        std::vector<Span> merged;
        bool previousMatch = false;
        for (const Span& span : spans) {
            if (span.isMatch && previousMatch && !merged.empty()) {
                merged.back().end = span.end;
            } else {
                merged.push_back(span);
            }
            previousMatch = span.isMatch;
        }
        for (const Span& span : merged) output.add(piece.substr(span.start, span.end - span.start));
        return;
    }
    }
}

// Searches with either a literal or a regex; regex_ is null exactly when the literal is used. Each
// input piece is searched on its own, so no match crosses a boundary made by an earlier step.
class SplitPreTokenizer final : public PreTokenizer {
public:
    SplitPreTokenizer(const nlohmann::json& pattern, Behavior behavior, bool invert) : behavior_(behavior), invert_(invert) {
        if (pattern.contains("String")) {
            literal_ = requiredString(pattern, "String", "Split pattern");
        } else if (pattern.contains("Regex")) {
            regex_ = std::make_unique<RegexPattern>(requiredString(pattern, "Regex", "Split pattern"));
        } else {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "a Split pattern is neither String nor Regex");
        }
    }

    // For the fixed patterns in this file, which are plain regexes and need no inversion.
    SplitPreTokenizer(std::string_view regex, Behavior behavior)
        : regex_(std::make_unique<RegexPattern>(regex)), behavior_(behavior), invert_(false) {}

    void apply(const PieceList& input, PieceList& output, bool) const override {
        output.clear();
        std::vector<Span> spans;
        for (std::size_t index = 0; index < input.size(); ++index) {
            const std::string_view piece = input[index];
            spans.clear();
            std::size_t last = 0;
            // Records the gap before a match and then the match, so the spans cover the piece
            // without holes. With pattern \d+ on "ab12" they are 0-2 as text and 2-4 as delimiter;
            // invert swaps the two flags, and Removed then keeps "12" instead of "ab".
            auto onMatch = [&](std::size_t start, std::size_t end) {
                if (start > last) spans.push_back({last, start, invert_});
                spans.push_back({start, end, !invert_});
                last = end;
            };
            if (regex_) {
                // The callback takes byte offsets within this piece, not within the storage of the
                // whole list.
                regex_->forEachMatch(piece, onMatch);
            } else if (!literal_.empty()) {
                for (std::size_t found = piece.find(literal_); found != std::string_view::npos; found = piece.find(literal_, last)) {
                    onMatch(found, found + literal_.size());
                }
            }
            // Also covers a piece without any match, which becomes one span. With invert and
            // Removed that span is a delimiter, so the whole piece disappears.
            if (last < piece.size()) spans.push_back({last, piece.size(), invert_});
            emitSplits(piece, spans, behavior_, output);
        }
    }

private:
    std::string literal_;
    std::unique_ptr<RegexPattern> regex_;
    Behavior behavior_;
    bool invert_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
    ByteLevelPreTokenizer(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
        // Without the regex split_ stays null and the pieces are encoded as they arrive, as when a
        // Split step has already cut them.
        if (useRegex) split_ = std::make_unique<SplitPreTokenizer>(byteLevelPattern, Behavior::isolated);
    }

    void apply(const PieceList& input, PieceList& output, bool atTextStart) const override {
        const PieceList* source = &input;
        PieceList prefixed;
        // Applies to each incoming piece, not only to the first of the text: "hi" becomes " hi",
        // while " hi" is unchanged.
        if (addPrefixSpace_) {
            for (std::size_t index = 0; index < input.size(); ++index) {
                const std::string_view piece = input[index];
                const std::size_t start = prefixed.storage.size();
                // front() needs a non-empty piece, which PieceList ensures as long as pieces are
                // added through add or closePiece.
                if (piece.front() != ' ') prefixed.storage.push_back(' ');
                prefixed.storage.append(piece);
                prefixed.closePiece(start);
            }
            source = &prefixed;
        }
        PieceList words;
        if (split_) {
            split_->apply(*source, words, atTextStart);
            source = &words;
        }
        output.clear();
        const ByteLevelAlphabet& alphabet = ByteLevelAlphabet::shared();
        for (std::size_t index = 0; index < source->size(); ++index) {
            const std::size_t start = output.storage.size();
            // Encodes straight into the output buffer; closePiece then records whatever was
            // appended since start, which may be longer than the source piece. A leading space,
            // for example, turns into the two-byte "Ġ".
            alphabet.encode((*source)[index], output.storage);
            output.closePiece(start);
        }
    }

private:
    bool addPrefixSpace_;
    std::unique_ptr<SplitPreTokenizer> split_;
};

constexpr std::string_view metaspaceDefault = "\xE2\x96\x81";  // ▁

// Writes a visible marker for each space and then cuts before the markers. With the default marker
// and prepending, "a b" becomes "▁a▁b" and gives "▁a" and "▁b".
class MetaspacePreTokenizer final : public PreTokenizer {
public:
    enum class Prepend { always, first, never };
    MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool split)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}

    void apply(const PieceList& input, PieceList& output, bool atTextStart) const override {
        output.clear();
        std::string rewritten;
        std::vector<Span> spans;
        for (std::size_t index = 0; index < input.size(); ++index) {
            const std::string_view piece = input[index];
            rewritten.clear();
            // Going byte by byte is correct for UTF-8, since the value of a space never occurs
            // inside a multi-byte sequence.
            for (const char c : piece) {
                if (c == ' ') {
                    rewritten.append(replacement_);
                } else {
                    rewritten.push_back(c);
                }
            }
            const bool startsWithReplacement = rewritten.compare(0, replacement_.size(), replacement_) == 0;
            // A piece that already begins with the marker, perhaps from a space of its own, does
            // not get a second one. The scheme first adds it only to piece 0 of a segment at the
            // start of the text, so a later segment stays unmarked.
            if (!startsWithReplacement &&
                (prepend_ == Prepend::always || (prepend_ == Prepend::first && atTextStart && index == 0))) {
                rewritten.insert(0, replacement_);
            }
            if (!split_) {
                // add copies the bytes, so rewritten can be reused for the next piece.
                output.add(rewritten);
                continue;
            }
            spans.clear();
            std::size_t last = 0;
            for (std::size_t found = rewritten.find(replacement_); found != std::string::npos; found = rewritten.find(replacement_, last)) {
                if (found > last) spans.push_back({last, found, false});
                spans.push_back({found, found + replacement_.size(), true});
                last = found + replacement_.size();
            }
            if (last < rewritten.size()) spans.push_back({last, rewritten.size(), false});
            // Each marker joins the text after it. Of two markers in a row only the second does:
            // "a▁▁b" gives "a", "▁" and "▁b".
            emitSplits(rewritten, spans, Behavior::mergedWithNext, output);
        }
    }

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
};

class DigitsPreTokenizer final : public PreTokenizer {
public:
    // Isolated keeps the text between the numbers too: "a12" gives "a", "1", "2" with individual
    // digits and "a", "12" without. \p{Nd} covers the decimal digits of all scripts, not just 0 to
    // 9.
    explicit DigitsPreTokenizer(bool individual) : split_(individual ? R"(\p{Nd})" : R"(\p{Nd}+)", Behavior::isolated) {}
    void apply(const PieceList& input, PieceList& output, bool atTextStart) const override { split_.apply(input, output, atTextStart); }

private:
    SplitPreTokenizer split_;
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    void apply(const PieceList& input, PieceList& output, bool atTextStart) const override {
        // Without steps the pieces pass through unchanged; the loop below would leave output
        // untouched, with whatever it held before.
        if (steps_.empty()) {
            output = input;
            return;
        }
        // Two buffers are enough because a step needs only the result of the one before it. With
        // three steps the data goes from input to buffers[0], to buffers[1], to output.
        PieceList buffers[2];
        const PieceList* source = &input;
        for (std::size_t step = 0; step < steps_.size(); ++step) {
            // The last step writes directly to output, which saves a copy. Alternating by step % 2
            // keeps source and target distinct, as each step clears its target before reading.
            PieceList& target = step + 1 == steps_.size() ? output : buffers[step % 2];
            steps_[step]->apply(*source, target, atTextStart);
            source = &target;
        }
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& description, int depth) {
    if (description.is_null()) return nullptr;
    const std::string type = componentType(description, "pre-tokenizer");
    if (type == "Split") {
        // An unknown behaviour or a pattern of the wrong shape throws here, before any text is
        // processed.
        return std::make_unique<SplitPreTokenizer>(requiredObject(description, "pattern", "Split pre-tokenizer"),
                                                   parseBehavior(requiredString(description, "behavior", "Split pre-tokenizer")),
                                                   optionalBool(description, "invert", false));
    }
    if (type == "ByteLevel") {
        // Both options count as true when the description leaves them out.
        return std::make_unique<ByteLevelPreTokenizer>(optionalBool(description, "add_prefix_space", true),
                                                       optionalBool(description, "use_regex", true));
    }
    if (type == "Metaspace") {
        std::string replacement(metaspaceDefault);
        if (description.contains("replacement")) replacement = requiredString(description, "replacement", "Metaspace pre-tokenizer");
        auto prepend = MetaspacePreTokenizer::Prepend::always;
        // prepend_scheme takes precedence; add_prefix_space is consulted only when it is absent,
        // where false means never and true or a missing value leaves always.
        if (description.contains("prepend_scheme")) {
            const std::string scheme = requiredString(description, "prepend_scheme", "Metaspace pre-tokenizer");
            if (scheme == "first") {
                prepend = MetaspacePreTokenizer::Prepend::first;
            } else if (scheme == "never") {
                prepend = MetaspacePreTokenizer::Prepend::never;
            } else if (scheme != "always") {
                throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "Metaspace prepend scheme " + scheme);
            }
        } else if (!optionalBool(description, "add_prefix_space", true)) {
            prepend = MetaspacePreTokenizer::Prepend::never;
        }
        return std::make_unique<MetaspacePreTokenizer>(replacement, prepend, optionalBool(description, "split", true));
    }
    if (type == "Whitespace") return std::make_unique<SplitPreTokenizer>(R"(\w+|[^\w\s]+)", Behavior::isolated);
    if (type == "WhitespaceSplit") {
        // The nested braces build the object {"Regex": "\\s+"}, the same shape as a Split pattern
        // in the configuration. Runs of whitespace are dropped, so "a  b" gives "a" and "b".
        nlohmann::json pattern = {{"Regex", "\\s+"}};
        return std::make_unique<SplitPreTokenizer>(pattern, Behavior::removed, false);
    }
    if (type == "Digits") return std::make_unique<DigitsPreTokenizer>(optionalBool(description, "individual_digits", false));
    if (type == "Sequence") {
        // Checked before the steps are built, so the recursion stops at the nesting limit.
        checkNesting(depth, "pre-tokenizer");
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (const auto& step : requiredArray(description, "pretokenizers", "Sequence pre-tokenizer")) {
            // Null steps are skipped here, which is what allows SequencePreTokenizer to call its
            // steps unchecked and to pick the last one by index.
            if (auto preTokenizer = makePreTokenizer(step, depth + 1)) steps.push_back(std::move(preTokenizer));
        }
        return std::make_unique<SequencePreTokenizer>(std::move(steps));
    }
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "pre-tokenizer " + type);
}

}  // namespace korvel::tokenizers
