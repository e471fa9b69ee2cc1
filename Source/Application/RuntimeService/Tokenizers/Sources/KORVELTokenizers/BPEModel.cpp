/*
 * Turns one word into vocabulary ids by byte-pair merging. The constructor loads the vocabulary
 * first, because the byte and ASCII tables, the unknown token and the merges are all resolved
 * through tokenToID. For each word, addInitialSymbols fills a linked list of symbols, and tokenize
 * merges neighbours in rank order from a heap until no candidate is left. The model is only read
 * at that point; all changing state sits in the caller's Scratch, so concurrent calls each need
 * their own.
 */
#include "KORVELTokenizers/BPEModel.h"

#include <algorithm>
#include <cstdio>

#include "KORVELTokenizers/ConfigurationReading.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers {

namespace {

[[noreturn]] void malformed(const std::string& what) {
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, what);
}

// A value that is neither null nor a string, such as a number, counts as set, so the constructor
// rejects it.
bool emptyOrNull(const nlohmann::json& object, const char* key) {
    const auto value = object.find(key);
    return value == object.end() || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// Min-heap order: lowest rank first, then leftmost, as the reference implementation merges.
bool later(const BPEModel::Scratch::Candidate& a, const BPEModel::Scratch::Candidate& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.position > b.position;
}

}  // namespace

BPEModel::BPEModel(const nlohmann::json& description, Vocabulary vocabulary, bool hasVocabulary, const Merges& merges, bool hasMerges) {
    if (componentType(description, "model") != "BPE") {
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "model " + componentType(description, "model"));
    }
    if (!emptyOrNull(description, "continuing_subword_prefix") || !emptyOrNull(description, "end_of_word_suffix")) {
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "BPE subword prefixes or suffixes");
    }
    // Absent, null and numeric zero all mean no dropout. Anything else is refused, as tokenize has
    // no random skipping of merges.
    if (const auto dropout = description.find("dropout"); dropout != description.end() && !dropout->is_null() &&
                                                          !(dropout->is_number() && dropout->get<double>() == 0.0)) {
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "BPE dropout");
    }
    fuseUnknown_ = optionalBool(description, "fuse_unk", false);
    byteFallback_ = optionalBool(description, "byte_fallback", false);
    ignoreMerges_ = optionalBool(description, "ignore_merges", false);

    if (!hasVocabulary) malformed("the BPE model has no object \"vocab\"");
    if (!hasMerges) malformed("the BPE model has no list \"merges\"");
    if (vocabulary.empty()) malformed("the BPE vocabulary is empty");
    vocabulary_.reserve(vocabulary.size());
    // Ids index a table, so a file may not claim ids far beyond its entries: one id of 2^31
    // would otherwise cost gigabytes.
    const auto largestAllowed = static_cast<std::int64_t>(vocabulary.size()) + (1 << 20);
    for (auto& [token, value] : vocabulary) {
        if (value < 0 || value > largestAllowed) malformed("the vocabulary entry \"" + token + "\" has no valid id");
        const auto id = static_cast<std::int32_t>(value);
        // A repeated key keeps its last id, as JSON readers do.
        auto [entry, inserted] = vocabulary_.insert_or_assign(std::move(token), id);
        if (static_cast<std::size_t>(id) >= tokens_.size()) tokens_.resize(static_cast<std::size_t>(id) + 1, nullptr);
        // Pointing at the key is sound because an unordered_map does not move its elements when it
        // grows.
        tokens_[static_cast<std::size_t>(id)] = &entry->first;
        (void)inserted;
    }

    byteTokens_.fill(-1);
    asciiTokens_.fill(-1);
    // Looked up once here so that addInitialSymbols needs no hashing for ASCII characters and no
    // name formatting for fallback bytes. Byte 10, for example, is searched as "<0x0A>", with
    // uppercase digits.
    for (unsigned byte = 0; byte < 256; ++byte) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        if (auto id = tokenToID(name)) byteTokens_[byte] = *id;
        if (byte < 128) {
            const char character = static_cast<char>(byte);
            if (auto id = tokenToID(std::string_view(&character, 1))) asciiTokens_[byte] = *id;
        }
    }

    if (const auto unknown = description.find("unk_token"); unknown != description.end() && unknown->is_string()) {
        unknownToken_ = unknown->get<std::string>();
        // Stays empty when the vocabulary lacks the token, even though unknownToken_ then still
        // holds its text.
        unknownID_ = tokenToID(*unknownToken_);
    }

    merges_.reserve(merges.size());
    std::int32_t rank = 0;
    std::string joined;
    // The rank is the position in the list, so the order of the file decides which pair merges
    // first. Both halves and their concatenation must already be vocabulary entries, since merging
    // works on ids alone.
    for (const auto& [left, right] : merges) {
        joined.assign(left);
        joined.append(right);
        const auto leftID = tokenToID(left);
        const auto rightID = tokenToID(right);
        const auto resultID = tokenToID(joined);
        if (!leftID || !rightID || !resultID) malformed("the merge of \"" + left + "\" and \"" + right + "\" leaves the vocabulary");
        // The first occurrence of a pair wins, as in the reference implementation.
        merges_.emplace(pairKey(*leftID, *rightID), Merge{rank, *resultID});
        // Repeated pairs use up a rank too; only the relative order matters, so the gap is
        // harmless.
        ++rank;
    }
}

std::optional<std::int32_t> BPEModel::tokenToID(std::string_view token) const {
    const auto found = vocabulary_.find(token);
    if (found == vocabulary_.end()) return std::nullopt;
    return found->second;
}

const std::string* BPEModel::idToToken(std::int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size()) return nullptr;
    return tokens_[static_cast<std::size_t>(id)];
}

const BPEModel::Merge* BPEModel::findMerge(std::int32_t left, std::int32_t right) const {
    const auto found = merges_.find(pairKey(left, right));
    return found == merges_.end() ? nullptr : &found->second;
}

// Expects scratch.symbols to be empty, as the links are computed from its size. A character with
// no entry, no complete byte fallback and no unknown token adds no symbol, so the list may stay
// empty for a non-empty word.
void BPEModel::addInitialSymbols(std::string_view word, Scratch& scratch) const {
    auto& symbols = scratch.symbols;
    bool previousUnknown = false;
    auto push = [&](std::int32_t id) {
        const auto index = static_cast<std::int32_t>(symbols.size());
        // Links to index + 1 before that symbol exists; the end of the function corrects the last
        // one to -1. The first symbol gets previous = -1 by the same arithmetic.
        symbols.push_back({id, index - 1, index + 1});
    };
    std::size_t position = 0;
    while (position < word.size()) {
        const auto lead = static_cast<unsigned char>(word[position]);
        std::size_t length = lead < 0x80 ? 1 : validSequenceLength(word, position);
        if (length == 0) length = 1;  // the caller guarantees valid UTF-8; stay total anyway
        std::int32_t id = -1;
        if (length == 1 && lead < 0x80) {
            id = asciiTokens_[lead];
        } else if (auto found = tokenToID(word.substr(position, length))) {
            id = *found;
        }
        if (id >= 0) {
            push(id);
            previousUnknown = false;
        } else {
            bool handled = false;
            if (byteFallback_) {
                handled = true;
                // Fallback is all or nothing per character. A missing "é" (bytes C3 A9) becomes
                // "<0xC3>", "<0xA9>" only if both exist; otherwise the unknown token is tried.
                // Checking before pushing avoids leaving half a character in the list.
                for (std::size_t i = 0; i < length; ++i) {
                    if (byteTokens_[static_cast<unsigned char>(word[position + i])] < 0) handled = false;
                }
                if (handled) {
                    for (std::size_t i = 0; i < length; ++i) push(byteTokens_[static_cast<unsigned char>(word[position + i])]);
                    previousUnknown = false;
                }
            }
            if (!handled && unknownID_) {
                // With fusing on, a run of unknown characters yields one id; a known character or
                // a byte fallback in between starts a new run.
                if (!(fuseUnknown_ && previousUnknown)) push(*unknownID_);
                previousUnknown = true;
            }
        }
        position += length;
    }
    if (!symbols.empty()) symbols.back().next = -1;
}

void BPEModel::tokenize(std::string_view word, std::vector<std::int32_t>& out, Scratch& scratch) const {
    if (word.empty()) return;
    // A whole-word hit skips merging; a word that is not an entry still takes the normal path
    // below.
    if (ignoreMerges_) {
        if (auto id = tokenToID(word)) {
            out.push_back(*id);
            return;
        }
    }
    auto& symbols = scratch.symbols;
    auto& heap = scratch.heap;
    symbols.clear();
    heap.clear();
    addInitialSymbols(word, scratch);
    if (symbols.empty()) return;

    // Queues the pair that starts at this position, if a merge exists for it. The ids are stored
    // along with the position so that a later change to either side can be detected.
    auto offer = [&](std::int32_t position) {
        const std::int32_t next = symbols[static_cast<std::size_t>(position)].next;
        if (position < 0 || next < 0) return;
        const std::int32_t left = symbols[static_cast<std::size_t>(position)].id;
        const std::int32_t right = symbols[static_cast<std::size_t>(next)].id;
        if (const Merge* merge = findMerge(left, right)) {
            heap.push_back({merge->rank, position, left, right});
            std::push_heap(heap.begin(), heap.end(), later);
        }
    };
    for (std::int32_t position = 0; position + 1 < static_cast<std::int32_t>(symbols.size()); ++position) offer(position);

    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const Scratch::Candidate candidate = heap.back();
        heap.pop_back();
        auto& left = symbols[static_cast<std::size_t>(candidate.position)];
        // A candidate is stale when either side was merged away or changed since it was queued.
        if (left.id != candidate.left || left.next < 0) continue;
        auto& right = symbols[static_cast<std::size_t>(left.next)];
        if (right.id != candidate.right) continue;
        // Cannot be null: offer queued this candidate only after finding the merge for the same
        // two ids.
        const Merge* merge = findMerge(left.id, right.id);
        // The left symbol takes over the result and the right one is unlinked, so indexes stay
        // stable and no elements move.
        left.id = merge->result;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].previous = candidate.position;
        right.id = -1;  // marks the symbol as merged away
        right.next = -1;
        // Only the pairs on either side of the new symbol have changed, so only these two are
        // offered again.
        if (left.previous >= 0) offer(left.previous);
        offer(candidate.position);
    }
    // Position 0 always survives, because a merge keeps its left symbol, so the walk can start
    // there.
    for (std::int32_t position = 0; position >= 0; position = symbols[static_cast<std::size_t>(position)].next) {
        out.push_back(symbols[static_cast<std::size_t>(position)].id);
    }
}

}  // namespace korvel::tokenizers
