#include "Reader/ReaderChunker.h"

#include <cstddef>
#include <optional>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Reader/ReaderSpeechCharacters.h"

namespace korvel::ReaderChunker {

namespace {

// The chunk being gathered. Once it holds the maximum and another character arrives, more than the
// maximum remains, so it is cut: after its last separator when that lies within the look-back
// window before the limit, else at the limit. The characters after such a separator hold no other
// separator, so they open the next chunk with none remembered.
struct Cutter {
    std::string_view text;
    std::size_t maximum;
    std::size_t window;
    std::vector<std::string>& out;
    std::size_t start = 0;                        // byte offset of the chunk
    std::size_t count = 0;                        // its characters so far
    std::optional<std::size_t> separatorIndex{};  // 0-based character index of its last separator
    std::size_t separatorEnd = 0;                 // byte offset just after that separator

    void visit(std::string_view cluster) {
        const auto begin = static_cast<std::size_t>(cluster.data() - text.data());
        if (count == maximum) {
            if (separatorIndex && *separatorIndex >= maximum - window) {
                out.emplace_back(text.substr(start, separatorEnd - start));
                start = separatorEnd;
                count = maximum - 1 - *separatorIndex;
            } else {
                out.emplace_back(text.substr(start, begin - start));
                start = begin;
                count = 0;
            }
            separatorIndex.reset();
        }
        if (ReaderSpeechCharacters::isWhitespace(cluster) || ReaderSpeechCharacters::isBoundaryPunctuation(cluster)) {
            separatorIndex = count;
            separatorEnd = begin + cluster.size();
        }
        ++count;
    }
};

}  // namespace

std::vector<std::string> chunks(std::string_view text, int maximumCharacters) {
    std::vector<std::string> out;
    if (maximumCharacters < 1 || text.empty()) return out;
    const auto maximum = static_cast<std::size_t>(maximumCharacters);
    Cutter cutter{text, maximum, maximum == 1 ? std::size_t{1} : maximum / 2, out};
    unicode::forEachGrapheme(text, [&cutter](std::string_view cluster) { cutter.visit(cluster); });
    if (cutter.count > 0) out.emplace_back(text.substr(cutter.start));
    return out;
}

}  // namespace korvel::ReaderChunker
