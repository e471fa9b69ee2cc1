#include "KORVELBrightArcNative/KORVELFlashConstrainedDecoder.h"

#include <algorithm>
#include <array>
#include <list>
#include <string_view>
#include <unordered_map>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"

namespace korvel::brightarc {

namespace {

using Grammar = KORVELFlashJSONGrammar;
using State = Grammar::State;
using Classes = KORVELFlashTokenClasses;

constexpr std::string_view endThinking = "</think>";

std::size_t track(std::size_t suffix, std::uint8_t byte) {
    if (byte == static_cast<std::uint8_t>(endThinking[suffix])) return suffix + 1;
    return byte == '<' ? 1 : 0;
}

// The state after `byte`, or nothing when the grammar refuses the byte or its state would pass
// the grammar's per-closure limits. The mask never lets the model into such a state, so a model
// that keeps opening brackets must close them, and every document the mask lets it write stays
// completable instead of failing a step later.
std::optional<State> advanceWithinLimits(const Grammar& grammar, const State& state, std::uint8_t byte, const std::stop_token& stop) {
    try {
        return grammar.advance(state, byte, stop);
    } catch (const KORVELFlashError& error) {
        if (error.code == "schema_state_complexity_exceeded") return std::nullopt;
        throw;
    }
}

void setBit(std::vector<std::uint64_t>& words, std::int32_t id) {
    words[static_cast<std::size_t>(id) >> 6] |= std::uint64_t{1} << (id & 63);
}

// The first bytes of each well-formed multi-byte UTF-8 character and what they still need.
struct Lead {
    std::uint8_t first;
    std::uint8_t last;
    std::uint8_t remaining;
    std::uint8_t low;
    std::uint8_t high;
};
constexpr Lead leads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

}  // namespace

struct KORVELFlashConstrainedDecoder::Caches {
    // Masks by grammar state, most recently used first. The grammar's states keep their identity
    // for the grammar's life, so a state never meets another's mask.
    std::list<std::pair<State, std::shared_ptr<const KORVELFlashTokenMask>>> order;
    std::unordered_map<State, decltype(order)::iterator> byState;
    std::uint64_t bytes = 0;
    std::array<std::shared_ptr<const KORVELFlashTokenMask>, 8> thinking;
    // Whether a state is a string body (every plain character leads back to it).
    std::unordered_map<State, bool> bodies;
    // Whether an accepting state takes nothing but whitespace.
    std::unordered_map<State, bool> finished;
    // The tokens whose piece holds a quotation mark, the only ones that can close a key; found
    // when first needed.
    std::optional<std::vector<std::int32_t>> quoting;

    // Scratch of one computation, kept to be reused: the mask's words, and every state the walk
    // met with the transitions it asked of it, so that a transition asked again costs one read.
    struct Row {
        State state;
        std::uint64_t estimate;
        std::int8_t body;                      // −1 not yet known
        std::array<std::uint32_t, 256> next;  // 0 not asked, 1 refused, else 2 + the next row
    };
    std::vector<std::uint64_t> words;
    std::vector<Row> rows;
    std::vector<std::uint32_t> rowSlots;  // open addressing by state hash: 0 free, else 1 + row

    // A walk meets some tens of states; room for them is made with the decoder.
    Caches() {
        rows.reserve(128);
        rowSlots.reserve(512);
    }
};

class KORVELFlashConstrainedDecoder::Walk {
public:
    Walk(const KORVELFlashConstrainedDecoder& decoder, Caches& caches)
        : decoder_(decoder), caches_(caches), vocabulary_(*decoder.vocabulary_), classes_(vocabulary_.classes()),
          grammar_(decoder.grammar_) {
        caches_.rows.clear();
        caches_.rowSlots.assign(256, 0);
    }

    // Adds to `words` every token whose piece the grammar accepts from `from`.
    void run(const State& from) {
        const std::uint32_t first = rowOf(from);
        accounted_ = live_;
        stack_.push_back({0, first, false});
        while (!stack_.empty()) {
            const Entry entry = stack_.back();
            stack_.pop_back();
            if (++pops_ % 1024 == 0) {
                checkCancellation(decoder_.stop_);
                if (decoder_.guard_) decoder_.guard_(walkHeadroomBytes);
            }
            if (entry.rest) {
                const auto& node = classes_.restNodes[entry.node];
                for (std::uint32_t i = 0; i < node.tokenCount; ++i) setBit(caches_.words, classes_.restTokens[node.firstToken + i]);
                for (std::uint32_t child = node.firstChild; child < node.firstChild + node.childCount; ++child) {
                    if (const std::uint32_t next = step(entry.row, classes_.restNodes[child].byte); next != refused) {
                        push(child, next, true);
                    }
                }
                continue;
            }
            const auto& node = vocabulary_.nodes()[entry.node];
            if (worthClassifying(entry.node, entry.row) && isBody(entry.row)) {
                takeBody(entry.node, entry.row);
                continue;
            }
            for (const std::int32_t id : vocabulary_.tokensAt(node)) setBit(caches_.words, id);
            for (std::uint32_t child = node.firstChild; child < node.firstChild + node.childCount; ++child) {
                if (const std::uint32_t next = step(entry.row, vocabulary_.byteOf(child)); next != refused) {
                    push(child, next, false);
                }
            }
        }
    }

private:
    static constexpr std::uint32_t refused = 0xFFFF'FFFFu;

    struct Entry {
        std::uint32_t node;
        std::uint32_t row;
        bool rest;  // a node of the rest trie rather than of the vocabulary's trie
    };

    // The row of `state`, added when new.
    std::uint32_t rowOf(const State& state) {
        auto& slots = caches_.rowSlots;
        std::size_t mask = slots.size() - 1;
        std::size_t at = state.hash() & mask;
        while (slots[at] != 0) {
            if (caches_.rows[slots[at] - 1].state == state) return slots[at] - 1;
            at = (at + 1) & mask;
        }
        const auto row = static_cast<std::uint32_t>(caches_.rows.size());
        const std::uint64_t estimate = state.estimatedStorageBytes();
        hold(estimate);
        caches_.rows.push_back({state, estimate, -1, {}});
        slots[at] = row + 1;
        if (2 * caches_.rows.size() > slots.size()) {
            slots.assign(2 * slots.size(), 0);
            mask = slots.size() - 1;
            for (std::uint32_t r = 0; r < caches_.rows.size(); ++r) {
                std::size_t free = caches_.rows[r].state.hash() & mask;
                while (slots[free] != 0) free = (free + 1) & mask;
                slots[free] = r + 1;
            }
        }
        return row;
    }

    // The row after `byte`, or `refused`.
    std::uint32_t step(std::uint32_t row, std::uint8_t byte) {
        const std::uint32_t known = caches_.rows[row].next[byte];
        if (known != 0) return known == 1 ? refused : known - 2;
        const auto next = advanceWithinLimits(grammar_, caches_.rows[row].state, byte, decoder_.stop_);
        const std::uint32_t result = next ? rowOf(*next) : refused;
        caches_.rows[row].next[byte] = next ? result + 2 : 1;
        return result;
    }

    void push(std::uint32_t node, std::uint32_t row, bool rest) { stack_.push_back({node, row, rest}); }

    // The walk holds every state it meets, once, until it ends (however many branches of the
    // trie stand on it), so each distinct state is charged once, when it is first met.
    void hold(std::uint64_t bytes) {
        live_ += bytes;
        if (live_ > maximumLiveStateBytes) throw KORVELFlashError("schema_state_complexity_exceeded");
        if (live_ > accounted_ + walkHeadroomBytes) {
            if (decoder_.guard_) decoder_.guard_(live_ - accounted_);
            accounted_ = live_;
        }
    }

    // Whether to ask if the walk stands in a string body here: at a boundary node, unless the
    // answer is not yet known and the node's plain subtree is smaller than the check would cost.
    bool worthClassifying(std::uint32_t node, std::uint32_t row) const {
        const auto& range = classes_.nodes[node];
        if (range.plainBegin == Classes::none) return false;
        if (caches_.rows[row].body >= 0) return true;
        return (range.plainEnd - range.plainBegin) + (range.exitEnd - range.exitBegin) >= smallSubtree;
    }
    static constexpr std::uint32_t smallSubtree = 48;

    // A string body: every plain character leads from the state back to it, checked on the
    // grammar's own transitions (each printable byte, then every well-formed multi-byte
    // character through the states its first bytes reach).
    bool isBody(std::uint32_t row) {
        if (step(row, 'a') != row) return false;
        if (caches_.rows[row].body >= 0) return caches_.rows[row].body != 0;
        bool body;
        const auto known = caches_.bodies.find(caches_.rows[row].state);
        if (known != caches_.bodies.end()) {
            body = known->second;
        } else {
            body = checkBody(row);
            caches_.bodies.emplace(caches_.rows[row].state, body);
        }
        caches_.rows[row].body = body ? 1 : 0;
        return body;
    }

    bool checkBody(std::uint32_t row) {
        for (unsigned byte = 0x20; byte <= 0x7E; ++byte) {
            if (Classes::plainASCII(static_cast<std::uint8_t>(byte)) && step(row, static_cast<std::uint8_t>(byte)) != row) {
                return false;
            }
        }
        struct Pending {
            std::uint8_t remaining, low, high;
            std::uint32_t row;
        };
        std::vector<Pending> pending;
        std::vector<Pending> seen;
        const auto visit = [&](const Pending& item) {
            const auto same = [&](const Pending& other) {
                return other.remaining == item.remaining && other.low == item.low && other.high == item.high &&
                       other.row == item.row;
            };
            if (std::any_of(seen.begin(), seen.end(), same)) return;
            seen.push_back(item);
            pending.push_back(item);
        };
        for (const Lead& lead : leads) {
            for (unsigned byte = lead.first; byte <= lead.last; ++byte) {
                const std::uint32_t next = step(row, static_cast<std::uint8_t>(byte));
                if (next == refused) return false;
                visit({lead.remaining, lead.low, lead.high, next});
            }
        }
        while (!pending.empty()) {
            const Pending item = pending.back();
            pending.pop_back();
            for (unsigned byte = item.low; byte <= item.high; ++byte) {
                const std::uint32_t next = step(item.row, static_cast<std::uint8_t>(byte));
                if (next == refused) return false;
                if (item.remaining == 1) {
                    if (next != row) return false;
                } else {
                    visit({static_cast<std::uint8_t>(item.remaining - 1), 0x80, 0xBF, next});
                }
            }
        }
        return true;
    }

    // Standing in a string body at a boundary node: its plain tokens are accepted as they are,
    // and only the edges leaving plain text below it are walked on.
    void takeBody(std::uint32_t node, std::uint32_t body) {
        if (node == 0) {
            auto& words = caches_.words;
            for (std::size_t w = 0; w < words.size(); ++w) words[w] |= classes_.rootPlainMask[w];
            const auto& root = classes_.restNodes[0];
            for (std::uint32_t child = root.firstChild; child < root.firstChild + root.childCount; ++child) {
                if (const std::uint32_t next = step(body, classes_.restNodes[child].byte); next != refused) push(child, next, true);
            }
            return;
        }
        const auto& range = classes_.nodes[node];
        for (std::uint32_t i = range.plainBegin; i < range.plainEnd; ++i) setBit(caches_.words, classes_.plainOrder[i]);
        if (range.groupBegin != Classes::none) {
            for (std::uint32_t g = range.groupBegin; g < range.groupEnd; ++g) {
                const auto& group = classes_.exitGroups[g];
                const std::uint32_t first = step(body, group.byte);
                if (first == refused) continue;
                for (std::uint32_t i = group.begin; i < group.end; ++i) leave(classes_.groupedExits[i], first);
            }
            return;
        }
        for (std::uint32_t i = range.exitBegin; i < range.exitEnd; ++i) {
            const auto& exit = classes_.exits[i];
            const std::uint32_t first = step(body, static_cast<std::uint8_t>(exit.path & 0xFF));
            if (first != refused) leave(exit, first);
        }
    }

    // Follows an exit whose first byte led to `row`.
    void leave(const Classes::Exit& exit, std::uint32_t row) {
        for (std::uint8_t k = 1; row != refused && k < exit.length; ++k) {
            row = step(row, static_cast<std::uint8_t>((exit.path >> (8 * k)) & 0xFF));
        }
        if (row != refused) push(exit.node, row, false);
    }

    const KORVELFlashConstrainedDecoder& decoder_;
    Caches& caches_;
    const KORVELFlashVocabulary& vocabulary_;
    const Classes& classes_;
    const Grammar& grammar_;
    std::vector<Entry> stack_;
    std::uint64_t live_ = 0;
    std::uint64_t accounted_ = 0;
    std::uint64_t pops_ = 0;
};

KORVELFlashConstrainedDecoder::Constraint KORVELFlashConstrainedDecoder::schema(const KORVELFlashRequest& request,
                                                                               const BeforeAllocation& guard,
                                                                               const std::stop_token& stop) {
    const std::string choice = toolChoiceOf(request);
    const std::vector<KORVELFlashFunction> active = request.activeTools();
    const bool strict = std::any_of(active.begin(), active.end(), [](const auto& tool) { return tool.strict == true; });
    const auto& format = request.generation ? request.generation->responseFormat : std::nullopt;
    if (format && strict) throw KORVELFlashError("conflicting_output_constraints");
    if (format) {
        if (format->kind == "json_object") return {true, std::nullopt};
        return {true, format->schema};
    }
    if (strict) {
        const bool parallel = request.generation ? request.generation->parallelToolCalls : true;
        return {true, KORVELFlashJSONSchema::toolEnvelope(active, choice, parallel, guard, stop)};
    }
    return {false, std::nullopt};
}

std::optional<KORVELFlashConstrainedDecoder> KORVELFlashConstrainedDecoder::make(
    const KORVELFlashRequest& request, std::shared_ptr<const KORVELFlashVocabulary> vocabulary, BeforeAllocation guard,
    std::stop_token stop) {
    const Constraint constraint = schema(request, guard, stop);
    if (!constraint.needed) return std::nullopt;
    Grammar grammar(constraint.schema, guard, stop);
    const bool thinking = request.generation ? request.generation->enableThinking : false;
    Start start;
    start.thinking = thinking;
    return KORVELFlashConstrainedDecoder(std::move(vocabulary), std::move(grammar), start, std::move(guard), std::move(stop));
}

KORVELFlashConstrainedDecoder::KORVELFlashConstrainedDecoder(std::shared_ptr<const KORVELFlashVocabulary> vocabulary,
                                                             KORVELFlashJSONGrammar grammar, Start start,
                                                             BeforeAllocation guard, std::stop_token stop)
    : vocabulary_(std::move(vocabulary)),
      grammar_(std::move(grammar)),
      state_(start.state ? *start.state : grammar_.initial(stop)),
      thinking_(start.thinking),
      thinkingSuffix_(start.thinking ? start.thinkingSuffix % endThinking.size() : 0),
      cacheBytes_(start.cacheBytes),
      guard_(std::move(guard)),
      stop_(std::move(stop)),
      caches_(std::make_shared<Caches>()) {
    // A decoder started part-way through a text has not read the keys written before it.
    if (grammar_.anyObject() && !start.state) keys_.emplace();
}

std::shared_ptr<const KORVELFlashTokenMask> KORVELFlashConstrainedDecoder::allowedTokenMask() {
    Caches& caches = *caches_;
    if (thinking_) {
        auto& cached = caches.thinking[thinkingSuffix_];
        if (!cached) cached = computeThinkingMask();
        return cached;
    }
    if (const auto found = caches.byState.find(state_); found != caches.byState.end()) {
        caches.order.splice(caches.order.begin(), caches.order, found->second);
        return withoutRepeatedKeys(found->second->second);
    }
    auto mask = computeMask();
    const std::uint64_t maskBytes = KORVELFlashTokenMask::storageBytes(vocabulary_->size());
    while (!caches.order.empty() && caches.bytes + maskBytes > cacheBytes_) {
        caches.byState.erase(caches.order.back().first);
        caches.order.pop_back();
        caches.bytes -= maskBytes;
    }
    caches.order.emplace_front(state_, mask);
    caches.byState.emplace(state_, caches.order.begin());
    caches.bytes += maskBytes;
    return withoutRepeatedKeys(std::move(mask));
}

// The grammar's mask less the tokens that would close a key its object already holds. Only
// tokens with a quotation mark can, so only those are read.
std::shared_ptr<const KORVELFlashTokenMask> KORVELFlashConstrainedDecoder::withoutRepeatedKeys(
    std::shared_ptr<const KORVELFlashTokenMask> mask) {
    if (!keys_) return mask;
    Caches& caches = *caches_;
    if (!caches.quoting) {
        std::vector<std::int32_t> quoting;
        for (std::size_t id = 0; id < vocabulary_->size(); ++id) {
            const auto piece = vocabulary_->piece(static_cast<std::int64_t>(id));
            if (piece && piece->find('"') != std::string_view::npos) quoting.push_back(static_cast<std::int32_t>(id));
        }
        caches.quoting = std::move(quoting);
    }
    std::vector<std::uint64_t> words;
    for (const std::int32_t id : *caches.quoting) {
        if (!mask->contains(id) || !keys_->wouldRepeatKey(*vocabulary_->piece(id))) continue;
        if (words.empty()) words.assign(mask->words().begin(), mask->words().end());
        words[static_cast<std::size_t>(id) >> 6] &= ~(std::uint64_t{1} << (id & 63));
    }
    if (words.empty()) return mask;
    if (guard_) guard_(KORVELFlashTokenMask::storageBytes(vocabulary_->size()));
    auto filtered = std::make_shared<const KORVELFlashTokenMask>(vocabulary_->size(), std::move(words));
    if (filtered->empty()) throw KORVELFlashError("structured_output_no_valid_token");
    return filtered;
}

// One request to the guard covers the walk's headroom and the mask the cache is about to keep.
void KORVELFlashConstrainedDecoder::beforeComputing() const {
    checkCancellation(stop_);
    if (guard_) guard_(walkHeadroomBytes + KORVELFlashTokenMask::storageBytes(vocabulary_->size()));
}

std::shared_ptr<const KORVELFlashTokenMask> KORVELFlashConstrainedDecoder::computeMask() {
    beforeComputing();
    Caches& caches = *caches_;
    caches.words.assign(KORVELFlashTokenMask::wordCount(vocabulary_->size()), 0);
    Walk(*this, caches).run(state_);
    if (grammar_.accepting(state_)) {
        for (const std::int32_t id : vocabulary_->eosIDs()) {
            if (id >= 0 && static_cast<std::size_t>(id) < vocabulary_->size()) setBit(caches.words, id);
        }
    }
    auto mask = std::make_shared<const KORVELFlashTokenMask>(vocabulary_->size(), std::move(caches.words));
    if (mask->empty()) throw KORVELFlashError("structured_output_no_valid_token");
    return mask;
}

// Every token with a piece, less those that finish "</think>" early and continue with bytes the
// grammar refuses from its state.
std::shared_ptr<const KORVELFlashTokenMask> KORVELFlashConstrainedDecoder::computeThinkingMask() {
    beforeComputing();
    const auto& classes = vocabulary_->classes();
    std::vector<std::uint64_t> words = classes.piecesMask;
    std::uint64_t steps = 0;
    for (const auto& completion : classes.earlyCompletions[thinkingSuffix_]) {
        if (++steps % 1024 == 0) {
            checkCancellation(stop_);
            if (guard_) guard_(walkHeadroomBytes);
        }
        const std::string_view rest = vocabulary_->piece(completion.token)->substr(completion.restOffset);
        std::optional<State> state = state_;
        for (std::size_t i = 0; state && i < rest.size(); ++i) {
            state = advanceWithinLimits(grammar_, *state, static_cast<std::uint8_t>(rest[i]), stop_);
        }
        if (!state) words[static_cast<std::size_t>(completion.token) >> 6] &= ~(std::uint64_t{1} << (completion.token & 63));
    }
    auto mask = std::make_shared<const KORVELFlashTokenMask>(vocabulary_->size(), std::move(words));
    if (mask->empty()) throw KORVELFlashError("structured_output_no_valid_token");
    return mask;
}

std::vector<std::int32_t> KORVELFlashConstrainedDecoder::allowedTokenIDs() { return allowedTokenMask()->ids(); }

bool KORVELFlashConstrainedDecoder::finished() {
    if (!accepting()) return false;
    auto& known = caches_->finished;
    if (const auto found = known.find(state_); found != known.end()) return found->second;
    bool onlyWhitespace = true;
    for (unsigned byte = 0; onlyWhitespace && byte < 256; ++byte) {
        if (byte == 0x09 || byte == 0x0A || byte == 0x0D || byte == 0x20) continue;
        onlyWhitespace = !advanceWithinLimits(grammar_, state_, static_cast<std::uint8_t>(byte), stop_);
    }
    known.emplace(state_, onlyWhitespace);
    return onlyWhitespace;
}

void KORVELFlashConstrainedDecoder::feed(std::uint8_t byte) {
    if (thinking_) {
        thinkingSuffix_ = track(thinkingSuffix_, byte);
        if (thinkingSuffix_ == endThinking.size()) {
            thinking_ = false;
            thinkingSuffix_ = 0;
        }
        return;
    }
    const auto next = advanceWithinLimits(grammar_, state_, byte, stop_);
    if (!next || (keys_ && !keys_->feed(byte))) throw KORVELFlashError("structured_output_token_invalid");
    state_ = *next;
}

void KORVELFlashConstrainedDecoder::observe(std::int32_t token) {
    if (vocabulary_->eosIDs().contains(token)) {
        if (!accepting()) throw KORVELFlashError("structured_output_incomplete");
        return;
    }
    const auto piece = vocabulary_->piece(token);
    if (!piece) throw KORVELFlashError("structured_output_token_unavailable");
    for (const char byte : *piece) feed(static_cast<std::uint8_t>(byte));
}

}  // namespace korvel::brightarc
