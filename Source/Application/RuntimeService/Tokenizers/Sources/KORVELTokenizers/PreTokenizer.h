#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "KORVELTokenizers/PieceList.h"

// The "pre_tokenizer" stage of tokenizer.json: splits a normalized segment into the words the
// model tokenizes one by one, possibly rewriting them (byte-level alphabet, "▁" for spaces).
// Immutable after construction and safe to share between threads.
namespace korvel::tokenizers {

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Splits every piece of `input` into `output` (cleared first). `atTextStart` says that the
    // first input piece begins at the start of the caller's whole text (no added token before).
    virtual void apply(const PieceList& input, PieceList& output, bool atTextStart) const = 0;
};

// Split (String or Regex pattern, behaviours Removed, Isolated, MergedWithPrevious,
// MergedWithNext, Contiguous, invert), ByteLevel, Metaspace, Whitespace, WhitespaceSplit, Digits
// and Sequence. Null gives nullptr. Throws KORVELTokenizerError.
// `depth` counts the Sequences around this description; one nested deeper than
// `maximumComponentNesting` is refused as an invalid configuration.
std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& description, int depth = 0);

}  // namespace korvel::tokenizers
