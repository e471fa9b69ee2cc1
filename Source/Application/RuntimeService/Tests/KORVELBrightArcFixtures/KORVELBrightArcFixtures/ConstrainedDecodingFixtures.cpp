/*
 * Supplies vocabularies, grammars, random documents and a slow reference answer for testing
 * constrained JSON decoding. Documents are written byte by byte from a seeded generator to fit one
 * of three grammars, and can then be split into tokens by a longest-match walk over the
 * vocabulary's trie. The reference answer runs the pieces of the vocabulary through the grammar
 * one byte at a time, from a state such as stateAfter returns. The schemas, the document writer
 * and the list of measured states repeat the same keys and tool names, so they have to change
 * together. Vocabularies and tokenizers are built once and shared.
 */
#include "KORVELBrightArcFixtures/ConstrainedDecodingFixtures.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"
#include "KORVELModelFixtures/SyntheticVocabulary.h"
#include "KORVELPlatform/UTF8.h"
#include "KORVELTokenizers/ByteLevelAlphabet.h"

namespace korvel::brightarc::fixtures {

namespace {

using utf8::appendUTF8;

// Writes documents piece by piece, with whitespace wherever JSON allows it.
class DocumentWriter {
public:
    // Keeps a reference to the caller's generator, which has to outlive the writer. Each choice
    // advances it, so a second document from the same generator differs from the first.
    explicit DocumentWriter(std::mt19937_64& random) : random_(random) {}

    // The argument must not be zero, because it is the divisor; results run from 0 to n - 1.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    void whitespace() {
        // Seven times in ten nothing is written; otherwise one to three characters follow, drawn
        // from the four that JSON counts as whitespace.
        if (!chance(0.3)) return;
        static constexpr char spaces[] = {' ', '\n', '\t', '\r'};
        for (std::size_t n = 1 + pick(3); n > 0; --n) out += spaces[pick(4)];
    }
    void hex(unsigned value, int digits) {
        static constexpr char lower[] = "0123456789abcdef";
        static constexpr char upper[] = "0123456789ABCDEF";
        // The letter case is chosen once per call, so the digits of one escape do not mix cases.
        const char* const table = chance(0.5) ? upper : lower;
        // Works from the highest digit down: 0xE9 with four digits is written as 00e9 or 00E9.
        for (int place = digits - 1; place >= 0; --place) out.push_back(table[(value >> (4 * place)) & 0xFu]);
    }
    void character() {
        const std::size_t kind = pick(100);
        if (kind < 50) {
            // The quote and the backslash are left out, since either one would need escaping
            // inside a string.
            static constexpr std::string_view plain =
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,.;:!?'-_()[]{}<>=+*&%$#@~|/";
            out += plain[pick(plain.size())];
        } else if (kind < 60) {
            static constexpr std::string_view escaped = "\"\\/bfnrt";
            out += '\\';
            out += escaped[pick(escaped.size())];
        } else if (kind < 68) {
            out += "\\u";
            unsigned code = static_cast<unsigned>(pick(0xF800));
            // The draw covers 0 to 0xF7FF, and the upper part is moved past the surrogate block:
            // 0xD7FF stays as it is, 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF.
            if (code >= 0xD800) code += 0x800;  // no lone surrogates
            hex(code, 4);
        } else if (kind < 71) {
            out += "\\u";
            // A high surrogate from D800 to DBFF, directly followed by a low one from DC00 to
            // DFFF, so that the two escapes together name one code point above 0xFFFF.
            hex(0xD800 + static_cast<unsigned>(pick(0x400)), 4);
            out += "\\u";
            hex(0xDC00 + static_cast<unsigned>(pick(0x400)), 4);
        } else if (kind < 88) {
            // The first four ranges cover the code points from 0x80 up without the surrogates. The
            // last two lie inside earlier ones and make those characters more frequent.
            static constexpr char32_t ranges[][2] = {{0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF},
                                                     {0x4E00, 0x9FFF}, {0xC0, 0x24F}};
            const auto& range = ranges[pick(6)];
            // The added 1 makes the upper end of the range reachable.
            appendUTF8(out, range[0] + static_cast<char32_t>(pick(range[1] - range[0] + 1)));
        } else {
            // A run of two to nine letters gives multi-letter tokens something to match.
            for (std::size_t n = 2 + pick(8); n > 0; --n) out += static_cast<char>('a' + pick(26));
        }
    }
    void string(std::size_t characters) {
        out += '"';
        for (std::size_t i = 0; i < characters; ++i) character();
        out += '"';
    }
    void number(bool integer) {
        if (chance(0.3)) out += '-';
        if (chance(0.2)) {
            out += '0';
        } else {
            // JSON allows no leading zero, so the integer part is either a lone 0 or a digit from
            // 1 to 9 with up to five more.
            out += static_cast<char>('1' + pick(9));
            for (std::size_t n = pick(6); n > 0; --n) out += static_cast<char>('0' + pick(10));
        }
        if (integer) return;
        if (chance(0.4)) {
            out += '.';
            for (std::size_t n = 1 + pick(5); n > 0; --n) out += static_cast<char>('0' + pick(10));
        }
        // Exponents the number rules take: any negative one of up to three digits, a positive one
        // that keeps the value below 10^15 (at most seven integer digits here, so at most 7).
        if (chance(0.2)) {
            out += chance(0.5) ? 'e' : 'E';
            if (chance(0.5)) {
                out += '-';
                for (std::size_t n = 1 + pick(3); n > 0; --n) out += static_cast<char>('0' + pick(10));
            } else {
                if (chance(0.5)) out += '+';
                if (chance(0.3)) out += '0';
                out += static_cast<char>('0' + pick(8));
            }
        }
    }
    // Picks strings, numbers, literals, objects and arrays with weights 3, 2, 1, 2 and 1. Beyond
    // depth 3 the last two drop out, which ends the recursion: a value started at depth 0 can nest
    // at most four containers.
    void value(int depth) {
        const std::size_t kind = pick(depth > 3 ? 6 : 9);
        if (kind < 3) {
            string(pick(24));
        } else if (kind < 5) {
            number(false);
        } else if (kind < 6) {
            static constexpr const char* literals[] = {"true", "false", "null"};
            out += literals[pick(3)];
        } else if (kind < 8) {
            object(depth + 1, 1 + pick(4));
        } else {
            out += '[';
            whitespace();
            // Zero is a possible count, so empty arrays occur too, with or without whitespace
            // between the brackets.
            const std::size_t count = pick(5);
            for (std::size_t i = 0; i < count; ++i) {
                if (i > 0) {
                    out += ',';
                    whitespace();
                }
                value(depth + 1);
                whitespace();
            }
            out += ']';
        }
    }
    // Ends with optional whitespace, so callers can put a comma or the closing brace straight
    // after it. Keys are drawn without comparing them, and an object may therefore hold the same
    // key twice.
    void member(int depth) {
        string(1 + pick(8));
        whitespace();
        out += ':';
        whitespace();
        value(depth);
        whitespace();
    }
    void object(int depth, std::size_t members) {
        out += '{';
        whitespace();
        for (std::size_t i = 0; i < members; ++i) {
            if (i > 0) {
                out += ',';
                whitespace();
            }
            member(depth);
        }
        out += '}';
    }
    // "key": with whitespace around the colon.
    void key(std::string_view name) {
        out += '"';
        out += name;
        out += '"';
        whitespace();
        out += ':';
        whitespace();
    }
    void separator() {
        whitespace();
        out += ',';
        whitespace();
    }

    std::string out;

private:
    std::mt19937_64& random_;
};

KORVELFlashJSON parse(std::string_view text) { return KORVELFlashJSON::parse(text); }

}  // namespace

// Pieces that cut the end tag at different places or run past it into the document. A token can
// thus finish the thinking part and start the JSON at once, as "ink>{" does after "</th". Some go
// on with a byte that cannot start a JSON value, such as "ink>x".
const std::vector<std::string>& thinkingPieces() {
    static const std::vector<std::string> pieces = {
        "</think>", "</think>{", "</think>[", "</think>\n{", "</think>\"", "</th", "ink>", "ink>{", "ink>x",
        ">{", ">\n\n{", ">[", "k>{\"", "nk>}", "hink>{ ", "think>{\"a", "/think>{\"", "</think>{\"",
        "</thi", "</t", "</", "x</think>{"};
    return pieces;
}

std::shared_ptr<const KORVELFlashVocabulary> syntheticVocabulary() {
    static const std::shared_ptr<const KORVELFlashVocabulary> vocabulary = [] {
        // Room for the thinking pieces is held back here, so adding them cannot push the total
        // above the vocabulary size.
        std::vector<std::string> pieces =
            models::fixtures::syntheticVocabulary(static_cast<std::size_t>(vocabularySize) - thinkingPieces().size());
        std::unordered_set<std::string> seen(pieces.begin(), pieces.end());
        for (const auto& piece : thinkingPieces()) {
            // A piece that is already in the vocabulary is skipped, which can leave fewer entries
            // than the vocabulary size; the lookup below answers such ids with nullopt.
            if (seen.insert(piece).second) pieces.push_back(piece);
        }
        std::vector<std::string> entries;
        entries.reserve(pieces.size());
        for (const auto& piece : pieces) {
            std::string entry;
            // The vocabulary is created with the byte-level model, so the raw bytes are first
            // rewritten in that alphabet's characters.
            tokenizers::ByteLevelAlphabet::shared().encode(piece, entry);
            entries.push_back(std::move(entry));
        }
        // The raw bytes 0 and 1, which documents never hold, end generation.
        const std::set<std::int32_t> eos{0, 1};
        return std::make_shared<const KORVELFlashVocabulary>(
            vocabularySize, KORVELFlashVocabularyModel::byteLevel, eos,
            [&entries](std::int32_t id) -> std::optional<std::string> {
                // A negative id turns into a huge unsigned number, so this one test rejects it
                // too.
                if (static_cast<std::size_t>(id) >= entries.size()) return std::nullopt;
                return entries[static_cast<std::size_t>(id)];
            },
            nullptr);
    }();
    return vocabulary;
}

// The lock is held during loading, so threads asking for the same folder wait and do not load it
// twice. Paths are compared as written, which means that two spellings of one folder get separate
// tokenizers.
const KORVELTokenizer& qwen3Tokenizer(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<KORVELTokenizer>> tokenizers;
    const std::lock_guard lock(mutex);
    // Creates an empty slot for a new folder. If loading throws, the slot stays null and the next
    // call tries again.
    auto& tokenizer = tokenizers[folder];
    if (!tokenizer) tokenizer = std::make_unique<KORVELTokenizer>(KORVELTokenizer::load(folder));
    return *tokenizer;
}

std::shared_ptr<const KORVELFlashVocabulary> qwen3Vocabulary(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<const KORVELFlashVocabulary>> vocabularies;
    // Fetched before this function takes its own lock, so the two mutexes are not held together.
    // The tokenizer stays in its cache for the rest of the process.
    const KORVELTokenizer& tokenizer = qwen3Tokenizer(folder);
    const std::lock_guard lock(mutex);
    auto& vocabulary = vocabularies[folder];
    if (!vocabulary) {
        std::set<std::int32_t> eos;
        for (const char* marker : {"<|im_end|>", "<|endoftext|>"}) {
            // A marker that the tokenizer lacks is left out, so the set may hold fewer than two
            // ids.
            if (const auto id = tokenizer.tokenToID(marker)) eos.insert(*id);
        }
        vocabulary = std::make_shared<const KORVELFlashVocabulary>(tokenizer, vocabularySize, KORVELFlashVocabularyModel::byteLevel,
                                                                   eos, nullptr);
    }
    return vocabulary;
}

// Takes the longest piece at each position. With the pieces "a", "ab", "abcd" and "c", the text
// "abc" gives "ab" and "c": the walk reaches the node for "abc", which has no token, and falls
// back to the last node that had one. The result need not match what BPE merging would give.
std::vector<std::int32_t> greedyTokens(const KORVELFlashVocabulary& vocabulary, std::string_view text) {
    std::vector<std::int32_t> tokens;
    const auto& nodes = vocabulary.nodes();
    std::size_t at = 0;
    while (at < text.size()) {
        // Node 0 is the root, and each new token starts there again.
        std::uint32_t node = 0;
        std::optional<std::int32_t> longest;
        std::size_t longestEnd = at;
        for (std::size_t i = at; i < text.size(); ++i) {
            const auto& current = nodes[node];
            std::optional<std::uint32_t> next;
            // A node's children lie next to each other, so the first index and the count describe
            // them all. The cast matters for bytes from 0x80 up, where a signed char would be
            // negative.
            for (std::uint32_t child = current.firstChild; child < current.firstChild + current.childCount; ++child) {
                if (vocabulary.byteOf(child) == static_cast<std::uint8_t>(text[i])) next = child;
            }
            if (!next) break;
            node = *next;
            if (nodes[node].tokenCount > 0) {
                // Several ids can share the same bytes; the first one is taken.
                longest = vocabulary.tokensAt(nodes[node])[0];
                longestEnd = i + 1;
            }
        }
        // No piece starts with the byte at this position. The tokens found so far are dropped, and
        // the empty result looks the same as the one for empty text.
        if (!longest) return {};
        tokens.push_back(*longest);
        at = longestEnd;
    }
    return tokens;
}

// randomDocument writes these four properties in the order e, items, n, s, and measuredStates
// holds prefixes of the same shape, so a change to the schema has to be repeated in both.
KORVELFlashJSON testSchema() {
    return parse(R"({"type":"object","additionalProperties":false,"required":["e","items","n","s"],"properties":{
        "e":{"enum":["red","green","blue"]},
        "items":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["k","v"],
                 "properties":{"k":{"type":"string"},"v":{"type":"integer"}}}},
        "n":{"type":"number"},
        "s":{"type":"string"}}})");
}

// The tool names and their argument keys are also spelled out in randomDocument's envelope case,
// and "query" in measuredStates.
std::vector<KORVELFlashFunction> envelopeTools() {
    return {
        {"lookup", "Finds a page.",
         parse(R"({"type":"object","additionalProperties":false,"required":["query"],"properties":{"query":{"type":"string"}}})"),
         true},
        {"compute", "Adds two numbers.",
         parse(R"({"type":"object","additionalProperties":false,"required":["x","y"],"properties":{"x":{"type":"number"},"y":{"type":"number"}}})"),
         true},
    };
}

KORVELFlashJSON envelopeSchema() { return KORVELFlashJSONSchema::toolEnvelope(envelopeTools(), "auto", true, nullptr); }

KORVELFlashJSONGrammar makeGrammar(GrammarKind kind) {
    switch (kind) {
    case GrammarKind::generic: return KORVELFlashJSONGrammar(std::nullopt, nullptr);
    case GrammarKind::schema: return KORVELFlashJSONGrammar(testSchema(), nullptr);
    case GrammarKind::envelope: return KORVELFlashJSONGrammar(envelopeSchema(), nullptr);
    }
    return KORVELFlashJSONGrammar(std::nullopt, nullptr);
}

const char* name(GrammarKind kind) {
    switch (kind) {
    case GrammarKind::generic: return "generic";
    case GrammarKind::schema: return "schema";
    case GrammarKind::envelope: return "envelope";
    }
    return "";
}

// The size is a target and not a limit. At least one member, item or call is written even for a
// size of zero, and the last one added can overshoot.
std::string randomDocument(GrammarKind kind, std::mt19937_64& random, std::size_t bytes) {
    DocumentWriter w(random);
    w.whitespace();
    switch (kind) {
    case GrammarKind::generic: {
        w.out += '{';
        w.whitespace();
        bool first = true;
        // The size is checked between members, so the document ends only after a complete member.
        while (first || w.out.size() < bytes) {
            if (!first) {
                w.out += ',';
                w.whitespace();
            }
            first = false;
            w.member(0);
        }
        w.out += '}';
        break;
    }
    case GrammarKind::schema: {
        w.out += '{';
        w.whitespace();
        w.key("e");
        static constexpr const char* colours[] = {"\"red\"", "\"green\"", "\"blue\""};
        w.out += colours[w.pick(3)];
        w.separator();
        w.key("items");
        w.out += '[';
        w.whitespace();
        bool first = true;
        // Stops about 64 bytes early to leave room for what follows the list. Adding to the left
        // side, and not subtracting from the size, avoids unsigned wrap-around for sizes below 64:
        // for 200 bytes, items are added while fewer than 136 are written.
        while (first || w.out.size() + 64 < bytes) {
            if (!first) w.separator();
            first = false;
            w.out += '{';
            w.whitespace();
            w.key("k");
            w.string(w.pick(40));
            w.separator();
            w.key("v");
            w.number(true);
            w.whitespace();
            w.out += '}';
        }
        w.whitespace();
        w.out += ']';
        w.separator();
        w.key("n");
        w.number(false);
        w.separator();
        w.key("s");
        w.string(w.pick(60));
        w.whitespace();
        w.out += '}';
        break;
    }
    case GrammarKind::envelope: {
        w.out += '{';
        w.whitespace();
        // One document in four is a plain response, the others are lists of tool calls.
        if (w.chance(0.25)) {
            w.key("response");
            // The argument counts units of about 2.7 bytes, hence the division: 300 bytes ask for
            // 100 units, or roughly 270 bytes.
            w.string(bytes / 3);
        } else {
            w.key("tool_calls");
            w.out += '[';
            w.whitespace();
            bool first = true;
            while (first || w.out.size() + 64 < bytes) {
                if (!first) w.separator();
                first = false;
                w.out += '{';
                w.whitespace();
                w.key("arguments");
                w.out += '{';
                w.whitespace();
                // Drawn once and used twice, because the arguments written first have to belong to
                // the name written after them.
                const bool lookup = w.chance(0.5);
                if (lookup) {
                    w.key("query");
                    w.string(w.pick(80));
                } else {
                    w.key("x");
                    w.number(false);
                    w.separator();
                    w.key("y");
                    w.number(false);
                }
                w.whitespace();
                w.out += '}';
                w.separator();
                w.key("name");
                w.out += lookup ? "\"lookup\"" : "\"compute\"";
                w.whitespace();
                w.out += '}';
            }
            w.whitespace();
            w.out += ']';
        }
        w.whitespace();
        w.out += '}';
        break;
    }
    }
    w.whitespace();
    return w.out;
}

// Feeds the bytes to the grammar and stops at the first one it rejects, returning nullopt. Empty
// input returns the initial state.
std::optional<KORVELFlashJSONGrammar::State> stateAfter(const KORVELFlashJSONGrammar& grammar, std::string_view bytes) {
    std::optional<KORVELFlashJSONGrammar::State> state = grammar.initial();
    for (std::size_t i = 0; state && i < bytes.size(); ++i) state = grammar.advance(*state, static_cast<std::uint8_t>(bytes[i]));
    return state;
}

// Tests each piece on its own, without the trie, to give a reference for faster methods. The
// suffix is the number of "</think>" bytes already matched and counts only while thinking. Ids
// come back in ascending order.
std::vector<std::int32_t> bruteForceAllowed(const KORVELFlashVocabulary& vocabulary, const KORVELFlashJSONGrammar& grammar,
                                             const KORVELFlashJSONGrammar::State& state, bool thinking,
                                             std::size_t thinkingSuffix) {
    static constexpr std::string_view end = "</think>";
    std::vector<std::int32_t> allowed;
    for (std::size_t id = 0; id < vocabulary.size(); ++id) {
        const auto piece = vocabulary.piece(static_cast<std::int64_t>(id));
        if (!piece) continue;
        bool inThinking = thinking;
        std::size_t suffix = thinkingSuffix;
        // Each piece starts from the same given state, so nothing carries over from one candidate
        // to the next.
        std::optional<KORVELFlashJSONGrammar::State> current = state;
        for (const char c : *piece) {
            const auto byte = static_cast<std::uint8_t>(c);
            if (inThinking) {
                // The tracker as the Part states it: append, then drop from the front until the
                // text is a beginning of "</think>".
                std::string text(end.substr(0, suffix));
                // With 4 bytes matched the text is "</th". An 'i' extends it to 5, while a '<'
                // gives "</th<", which is cut down to "<" and leaves a suffix of 1.
                text += c;
                if (text == end) {
                    // The tag's last byte belongs to the thinking part; the bytes after it in the
                    // same piece go to the grammar.
                    inThinking = false;
                    suffix = 0;
                    continue;
                }
                while (!text.empty() && !end.starts_with(text)) text.erase(0, 1);
                suffix = text.size();
                continue;
            }
            current = grammar.advance(*current, byte);
            if (!current) break;
        }
        // A piece that ends while still thinking never reached the grammar, so its state is still
        // set and the piece is allowed.
        if (current) allowed.push_back(static_cast<std::int32_t>(id));
    }
    // End tokens are added only when the document may stop here, and not during thinking. They are
    // appended after the loop, so the sort is needed to restore ascending order.
    if (!thinking && grammar.accepting(state)) {
        for (const std::int32_t id : vocabulary.eosIDs()) allowed.push_back(id);
        std::sort(allowed.begin(), allowed.end());
    }
    return allowed;
}

std::vector<MeasuredState> measuredStates() {
    using G = GrammarKind;
    // The prefixes stop at points where different rules decide the next byte: inside an escape,
    // after the first byte of a two-byte UTF-8 character, or after a digit, where the number may
    // go on or end. The last two entries have no document yet; the 4 means that "</th" has been
    // seen.
    return {
        {"open", G::generic, "{"},
        {"value", G::generic, "{\"a\":"},
        {"string", G::generic, "{\"a\":\""},
        {"string_abc", G::generic, "{\"a\":\"abc"},
        {"escape", G::generic, "{\"a\":\"x\\"},
        {"unicode_escape", G::generic, "{\"a\":\"\\u00"},
        {"utf8_lead", G::generic, "{\"a\":\"\xC3"},
        {"number", G::generic, "{\"a\":1"},
        {"array_number", G::generic, "{\"a\":[1"},
        {"literal", G::generic, "{\"a\":t"},
        {"nested_string", G::generic, "{\"a\":{\"b\":\""},
        {"schema_enum", G::schema, "{\"e\":\"gr"},
        {"schema_string", G::schema, "{\"e\":\"red\",\"items\":[{\"k\":\"a\",\"v\":1}],\"n\":2.5,\"s\":\""},
        {"envelope_string", G::envelope, "{\"tool_calls\":[{\"arguments\":{\"query\":\""},
        {"thinking", G::generic, "", true, 0},
        {"thinking_suffix", G::generic, "", true, 4},
    };
}

}  // namespace korvel::brightarc::fixtures
