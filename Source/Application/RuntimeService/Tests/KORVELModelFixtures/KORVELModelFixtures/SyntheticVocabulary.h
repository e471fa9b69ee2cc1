#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvel::models::fixtures {

// A stand-in for a large byte-level BPE vocabulary, as raw token bytes: all 256 single bytes,
// then words with and without a leading space, digit runs, JSON punctuation runs, whitespace
// runs, multi-byte UTF-8 text and raw byte strings, all distinct. The same `size` always gives
// the same list.
std::vector<std::string> syntheticVocabulary(std::size_t size);

}  // namespace korvel::models::fixtures
