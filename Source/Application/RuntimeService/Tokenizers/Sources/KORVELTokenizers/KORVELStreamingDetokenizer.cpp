#include "KORVELTokenizers/KORVELStreamingDetokenizer.h"

#include "KORVELTokenizers/UTF8.h"

namespace korvel {

namespace {
bool endsWithReplacement(const std::string& text) {
    const auto marker = tokenizers::replacementCharacter;
    return text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0;
}
}  // namespace

KORVELStreamingDetokenizer::KORVELStreamingDetokenizer(const KORVELTokenizer& tokenizer)
    : decode_([&tokenizer](std::span<const std::int32_t> ids) { return tokenizer.decode(ids); }) {}

std::string KORVELStreamingDetokenizer::append(std::int32_t id) {
    segment_.push_back(id);
    return release(false);
}

std::string KORVELStreamingDetokenizer::finish() {
    std::string out = release(true);
    segment_.clear();
    releasedBytes_ = 0;
    return out;
}

std::string KORVELStreamingDetokenizer::release(bool final) {
    const std::string text = decode_(segment_);
    // A trailing U+FFFD is how decoding marks bytes still waiting for the rest of their
    // character; hold everything back until the next token decides.
    if (!final && endsWithReplacement(text)) return {};
    std::string out;
    // Decoding is prefix-stable apart from a trailing U+FFFD (byte runs keep their whole
    // characters), so the released bytes are a prefix of `text` and end on a character boundary.
    // Should a decoder ever break that, the release starts at the next boundary rather than
    // inside a character: `text` is valid UTF-8, so what follows a boundary is too.
    std::size_t from = releasedBytes_;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    if (text.size() > from) out = text.substr(from);
    releasedBytes_ = text.size();
    // Start a new segment at the last token when it decodes the same alone as in context, so
    // the next decode covers a few tokens instead of the whole output. The token stays as
    // context because decoders may treat a segment's first token specially.
    if (!final && segment_.size() > 1) {
        const std::int32_t last = segment_.back();
        const std::vector<std::int32_t> alone = {last};
        const std::string lastText = decode_(alone);
        if (!lastText.empty() && !endsWithReplacement(lastText) && text.size() >= lastText.size() &&
            text.compare(text.size() - lastText.size(), lastText.size(), lastText) == 0) {
            segment_.assign(1, last);
            releasedBytes_ = lastText.size();
        }
    }
    return out;
}

}  // namespace korvel
