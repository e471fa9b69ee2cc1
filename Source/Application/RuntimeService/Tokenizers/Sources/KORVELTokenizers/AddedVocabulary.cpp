/*
 * Finds added tokens in text with two byte tries, one for raw text and one for normalized text.
 * The constructor validates the list, stores each entry in tokens_ and files its index in exactly
 * one trie; split then walks the chosen trie from each scalar boundary and cuts the text into
 * plain stretches and token segments. Trie nodes and byID_ hold indexes into tokens_, so the order
 * of that vector must not change once entries are filed. Offsets in segments are byte offsets into
 * the text given to split.
 */
#include "KORVELTokenizers/AddedVocabulary.h"

#include <algorithm>

#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers {

namespace {

// Lenient on purpose of lookup: a missing key, a null or a value of another type all count as
// false, without an error.
bool flag(const nlohmann::json& entry, const char* key) {
    const auto value = entry.find(key);
    return value != entry.end() && value->is_boolean() && value->get<bool>();
}

// Outside ASCII, everything but whitespace counts as part of a word, punctuation included. An
// ASCII hyphen next to a single-word token therefore allows the match, while a non-ASCII dash
// prevents it.
bool isWordScalar(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return !isWhitespace(c);
}

}  // namespace

AddedVocabulary::AddedVocabulary(const nlohmann::json& addedTokens) {
    if (addedTokens.is_null()) return;
    if (!addedTokens.is_array()) {
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "\"added_tokens\" is not a list");
    }
    for (const auto& entry : addedTokens) {
        const auto content = entry.find("content");
        const auto id = entry.find("id");
        // Ids stay below the largest int32, as the vocabulary's size is one past its largest id.
        if (!entry.is_object() || content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer() ||
            id->get<std::int64_t>() < 0 || id->get<std::int64_t>() >= 0x7FFFFFFF) {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "an added token lacks its content or id");
        }
        Token token;
        token.content = content->get<std::string>();
        token.id = static_cast<std::int32_t>(id->get<std::int64_t>());
        token.special = flag(entry, "special");
        token.normalized = flag(entry, "normalized");
        token.leftStrip = flag(entry, "lstrip");
        token.rightStrip = flag(entry, "rstrip");
        token.singleWord = flag(entry, "single_word");
        // An empty content would put a token on the trie's root, which consumes no bytes, so such
        // an entry is dropped after its validation.
        if (token.content.empty()) continue;
        // Taken before the push_back below, so it is the position the token is about to get. Both
        // emplace calls leave an existing entry alone, so the first token with a given content or
        // id wins the lookup.
        const auto index = static_cast<std::int32_t>(tokens_.size());
        byContent_.emplace(token.content, token.id);
        byID_.emplace(token.id, tokens_.size());
        insert(token.normalized ? normalizedTrie_ : rawTrie_, token.content, index);
        tokens_.push_back(std::move(token));
    }
}

void AddedVocabulary::insert(std::vector<Node>& trie, std::string_view content, std::int32_t tokenIndex) {
    if (trie.empty()) trie.emplace_back();
    std::int32_t node = 0;
    for (const char c : content) {
        const auto byte = static_cast<unsigned char>(c);
        auto& children = trie[static_cast<std::size_t>(node)].children;
        auto found = std::lower_bound(children.begin(), children.end(), byte,
                                      [](const auto& entry, unsigned char value) { return entry.first < value; });
        if (found != children.end() && found->first == byte) {
            node = found->second;
            continue;
        }
        const auto created = static_cast<std::int32_t>(trie.size());
        // Inserting at the lower bound keeps the children sorted, which the binary search here and
        // in child relies on. This must come before emplace_back, which may reallocate the trie
        // and invalidate the children reference.
        children.insert(found, {byte, created});
        trie.emplace_back();
        node = created;
    }
    // Two entries with the same content: the first keeps the match, as it keeps the id.
    if (trie[static_cast<std::size_t>(node)].token < 0) trie[static_cast<std::size_t>(node)].token = tokenIndex;
}

std::int32_t AddedVocabulary::child(const std::vector<Node>& trie, std::int32_t node, unsigned char byte) {
    const auto& children = trie[static_cast<std::size_t>(node)].children;
    auto found = std::lower_bound(children.begin(), children.end(), byte,
                                  [](const auto& entry, unsigned char value) { return entry.first < value; });
    return found != children.end() && found->first == byte ? found->second : -1;
}

// Segments come out in text order and never overlap. From plainStart up to position lies plain
// text that has not been emitted yet; it is written out only when a token is accepted or the text
// ends.
void AddedVocabulary::split(std::string_view text, bool normalizedTokens, std::vector<Segment>& out) const {
    const std::vector<Node>& trie = normalizedTokens ? normalizedTrie_ : rawTrie_;
    if (trie.empty()) {
        if (!text.empty()) out.push_back({0, text.size(), -1});
        return;
    }
    std::size_t plainStart = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::int32_t node = child(trie, 0, static_cast<unsigned char>(text[position]));
        std::int32_t matched = -1;
        std::size_t matchEnd = 0;
        // Remembers the last node that completes a token and keeps going, which gives the longest
        // match. With tokens "ab" and "abcd", the text "abcx" passes "ab" at cursor 2, fails at
        // "x", and keeps matchEnd at 2.
        for (std::size_t cursor = position + 1; node >= 0; ++cursor) {
            if (trie[static_cast<std::size_t>(node)].token >= 0) {
                matched = trie[static_cast<std::size_t>(node)].token;
                matchEnd = cursor;
            }
            if (cursor >= text.size()) break;
            node = child(trie, node, static_cast<unsigned char>(text[cursor]));
        }
        if (matched >= 0) {
            const Token& token = tokens_[static_cast<std::size_t>(matched)];
            bool accepted = true;
            // A word scalar on either side rejects the match: "cat" is refused in "cats" because
            // of the "s". The refused characters stay in the pending plain text.
            if (token.singleWord) {
                if (position > 0 && isWordScalar(scalarWithLength(text, previousScalarStart(text, position)).first)) accepted = false;
                if (matchEnd < text.size() && isWordScalar(scalarWithLength(text, matchEnd).first)) accepted = false;
            }
            if (accepted) {
                std::size_t start = position;
                std::size_t end = matchEnd;
                // Stops at plainStart, so it cannot take back an earlier token or whitespace that
                // token has already stripped.
                if (token.leftStrip) {
                    while (start > plainStart) {
                        const std::size_t previous = previousScalarStart(text, start);
                        if (!isWhitespace(scalarWithLength(text, previous).first)) break;
                        start = previous;
                    }
                }
                if (token.rightStrip) {
                    while (end < text.size()) {
                        const auto [scalar, length] = scalarWithLength(text, end);
                        if (!isWhitespace(scalar)) break;
                        end += length;
                    }
                }
                if (start > plainStart) out.push_back({plainStart, start, -1});
                // The segment covers the token's own bytes, not the stripped whitespace. For "a
                // <t> b" with both strips set, the output is 0–1 plain, 3–6 token, and the next
                // plain stretch starts at 7.
                out.push_back({position, matchEnd, token.id});
                plainStart = end;
                position = end;
                continue;
            }
        }
        // Moving by whole scalars keeps a match from starting inside a multi-byte character; the
        // minimum of 1 guarantees that the loop advances.
        position += std::max<std::size_t>(1, scalarWithLength(text, position).second);
    }
    if (plainStart < text.size()) out.push_back({plainStart, text.size(), -1});
}

std::optional<std::int32_t> AddedVocabulary::tokenToID(std::string_view content) const {
    const auto found = byContent_.find(content);
    if (found == byContent_.end()) return std::nullopt;
    return found->second;
}

// The pointer leads into tokens_ and is valid only as long as this object lives.
const AddedVocabulary::Token* AddedVocabulary::token(std::int32_t id) const {
    const auto found = byID_.find(id);
    return found == byID_.end() ? nullptr : &tokens_[found->second];
}

}  // namespace korvel::tokenizers
