#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELTokenizers/KORVELTokenizer.h"

namespace korvel {

// Turns generated token ids into text as they arrive. Text is released only when it ends on a
// complete character, so a character split over several byte tokens is never emitted in pieces
// and no released text is ever taken back: whatever the ids, every release is valid UTF-8 and
// all of them together are a prefix of the decoding of the ids so far. Only the tokens since the last safe point are
// re-decoded, so the work per token stays small. One instance per generation, used from one
// thread; the tokenizer must outlive it.
class KORVELStreamingDetokenizer final {
public:
    explicit KORVELStreamingDetokenizer(const KORVELTokenizer& tokenizer) : tokenizer_(tokenizer) {}

    // Adds one token and returns the text it completes (possibly empty).
    std::string append(std::int32_t id);
    // Releases whatever is held back at the end of the generation; an incomplete character
    // becomes U+FFFD.
    std::string finish();

private:
    std::string release(bool final);

    const KORVELTokenizer& tokenizer_;
    std::vector<std::int32_t> segment_;  // tokens since the last safe point
    std::size_t releasedBytes_ = 0;      // bytes of decode(segment_) already released or context
};

}  // namespace korvel
