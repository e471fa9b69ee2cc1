#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "KORVELTokenizers/KORVELTokenizer.h"

namespace korvel {

// Turns generated token ids into text as they arrive. Text is released only when it ends on a
// complete character, so a character split over several byte tokens is never emitted in pieces
// and no released text is ever taken back: whatever the ids, every release is valid UTF-8 and
// all of them together are a prefix of the decoding of the ids so far. Only the tokens since the last safe point are
// re-decoded, so the work per token stays small. One instance per generation, used from one
// thread; the tokenizer must outlive it.
//
// Any tokenizer serves whose decoding is prefix-stable (once a prefix of the ids decodes to text
// that does not end in U+FFFD, more ids only append) and marks an unfinished character at the
// end with U+FFFD.
class KORVELStreamingDetokenizer final {
public:
    using Decode = std::function<std::string(std::span<const std::int32_t>)>;

    explicit KORVELStreamingDetokenizer(const KORVELTokenizer& tokenizer);
    explicit KORVELStreamingDetokenizer(Decode decode) : decode_(std::move(decode)) {}

    // Adds one token and returns the text it completes (possibly empty).
    std::string append(std::int32_t id);
    // Releases whatever is held back at the end of the generation; an incomplete character
    // becomes U+FFFD.
    std::string finish();

private:
    std::string release(bool final);

    Decode decode_;
    std::vector<std::int32_t> segment_;  // tokens since the last safe point
    std::size_t releasedBytes_ = 0;      // bytes of decode(segment_) already released or context
};

}  // namespace korvel
