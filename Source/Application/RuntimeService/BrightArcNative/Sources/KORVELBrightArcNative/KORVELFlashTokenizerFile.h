#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::brightarc {

// The check the executor makes on the checkpoint's tokenizer.json before any weight is read, and
// the bound it derives: the most bytes one token can decode to.
struct KORVELFlashTokenizerFile {
    // Three times the longest UTF-8 byte length among the "vocab" keys and the "content" strings
    // of "added_tokens" (items without a string "content" skipped; a missing or non-array
    // "added_tokens" counts as none). The file must be an object whose "model" is a "BPE" model
    // with a non-empty "vocab" object and whose "decoder" is "ByteLevel": KORVELFlashError
    // "tokenizer_configuration" otherwise; "tokenizer_byte_bound" when no length is positive or
    // the product overflows. Text that is not JSON throws the JSON reader's error.
    static std::int64_t maximumDecodedTokenBytes(std::string_view tokenizerJSON);
};

}  // namespace korvel::brightarc
