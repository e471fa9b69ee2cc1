#include "Reader/ReaderStreamingChunker.h"

#include <cstddef>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Reader/ReaderSpeechCharacters.h"

namespace korvel::ReaderStreamingChunker {

namespace {

using namespace ReaderSpeechCharacters;

// Each character is decided once the one after it is known (or known not to exist), because a
// boundary mark ends a piece only when whitespace follows it.
struct Walk {
    std::string_view text;
    bool isTerminal;
    long long maximum;
    long long minimum;

    std::string_view previous{};  // empty before the first character
    std::string_view current{};   // the character waiting for its decision
    long long position = 0;       // 1-based position of `current`
    std::optional<std::size_t> lastWordEnd{};
    std::optional<std::size_t> cut{};
    bool decided = false;         // a cut was made, or the piece is not finished yet

    std::size_t endOf(std::string_view cluster) const {
        return static_cast<std::size_t>(cluster.data() - text.data()) + cluster.size();
    }

    void decide(std::optional<std::string_view> following) {
        const std::string_view c = current;
        const std::size_t after = endOf(c);
        const bool whitespace = isWhitespace(c);
        if (whitespace) lastWordEnd = after;
        if (isBoundaryPunctuation(c)) {
            const bool endsSentence = following ? isWhitespace(*following)
                                                : (isTerminal || c != "." || previous.empty() || !isNumeric(previous));
            if (endsSentence) return cutAt(after);
        }
        if (isLineFeed(c)) return cutAt(after);
        if (whitespace && position >= minimum) return cutAt(after);
        if (!following) {
            if (position >= maximum) return cutAt(lastWordEnd.value_or(after));
            if (isTerminal) return cutAt(after);
            decided = true;  // not finished: wait for more text
            return;
        }
        if (position >= maximum) return cutAt(lastWordEnd.value_or(after));
    }

    void cutAt(std::size_t offset) {
        cut = offset;
        decided = true;
    }

    // False once decided, which ends the walk before the next character is read.
    bool visit(std::string_view cluster) {
        if (!current.empty()) {
            decide(cluster);
            if (decided) return false;
            previous = current;
        }
        current = cluster;
        ++position;
        return true;
    }
};

}  // namespace

std::optional<Piece> next(std::string_view text, bool isTerminal, int maximumCharacters,
                          int minimumWordBoundaryCharacters) {
    if (maximumCharacters < 1 || text.empty()) return std::nullopt;
    Walk walk{text, isTerminal, maximumCharacters, minimumWordBoundaryCharacters};
    unicode::forEachGraphemeWhile(text, [&walk](std::string_view cluster) { return walk.visit(cluster); });
    if (!walk.decided && !walk.current.empty()) walk.decide(std::nullopt);
    if (!walk.cut || *walk.cut == 0) return std::nullopt;
    return Piece{text.substr(0, *walk.cut), text.substr(*walk.cut)};
}

}  // namespace korvel::ReaderStreamingChunker
