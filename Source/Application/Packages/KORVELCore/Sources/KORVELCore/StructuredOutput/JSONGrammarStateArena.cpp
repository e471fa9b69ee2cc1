/*
 * Runs a grammar as a set of stacks that a byte advances together. A step pops each stack whose
 * top symbol accepts the byte, and closure() expands rule symbols until each resulting stack is
 * empty or has a byte or range symbol on top. push() and internState() turn equal stacks and equal
 * states into equal ids, so remember() can store a step as a single number. The public entry
 * points here take mutex_, which also guards the scratch members work_, result_ and generation_;
 * the private helpers expect it to be held already.
 */
#include "KORVELCore/StructuredOutput/JSONGrammarStateArena.h"

#include <algorithm>
#include <bit>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel {

namespace {

using Limits = KORVELFlashJSONGrammar::Limits;
using Symbol = KORVELFlashJSONGrammar::Symbol;

// Id 0 doubles as the free-slot mark of stackIndex_, which works because the empty stack is never
// entered there: push() only creates ids from 1 up.
constexpr std::uint32_t emptyStack = 0;
// Ids stop below the two markers of a transition entry.
constexpr std::uint64_t maximumIds = 0xFFFF'FFFEull;

[[noreturn]] void failStateComplexity() { throw KORVELFlashError("schema_state_complexity_exceeded"); }

bool isRule(std::uint32_t code) { return Symbol::fromCode(code).kind() == Symbol::Case::rule; }

// The indexes keep only the low bits of a hash, so the high bits, where stackKeyHash() puts the
// top symbol, have to be folded down into them.
std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    value ^= value >> 33;
    return value;
}

std::uint64_t stackKeyHash(std::uint32_t top, std::uint32_t rest) { return mix((std::uint64_t{top} << 32) | rest); }

// The result depends on the order of the ids, so equal sets of stacks hash alike only when both
// lists are sorted.
std::uint64_t listHash(const std::uint32_t* ids, std::size_t count) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < count; ++i) hash = (hash ^ ids[i]) * 0x100000001b3ull;
    return mix(hash);
}

}  // namespace

// Flattens the nested rules into three arrays linked by first/count pairs, so that closure() walks
// plain indexes. At least one transition table is kept even when 0 is asked for, since takeTable()
// must have one to hand out and takes a remainder by the capacity.
JSONGrammarStateArena::JSONGrammarStateArena(std::vector<Grammar::Rule> rules,
                                             std::vector<std::vector<Grammar::ByteRange>> rangeLists,
                                             std::uint32_t root, BeforeAllocation beforeAllocation,
                                             std::uint32_t transitionTables)
    : rules_(std::move(rules)), rangeLists_(std::move(rangeLists)), root_(root),
      beforeAllocation_(std::move(beforeAllocation)), tableCapacity_(std::max<std::uint32_t>(transitionTables, 1)) {
    ruleSpans_.reserve(rules_.size());
    for (const auto& rule : rules_) {
        ruleSpans_.push_back({static_cast<std::uint32_t>(alternatives_.size()), static_cast<std::uint32_t>(rule.size())});
        for (const auto& alternative : rule) {
            alternatives_.push_back(
                {static_cast<std::uint32_t>(alternativeSymbols_.size()), static_cast<std::uint32_t>(alternative.size())});
            for (Symbol symbol : alternative) alternativeSymbols_.push_back(symbol.code());
        }
    }
    // Each range list becomes a 256-bit set, so matches() tests one bit however many ranges there
    // are. The range 0x30 to 0x39 sets bits 48 to 57 of word 0. The unsigned counter lets a range
    // ending at 255 finish.
    rangeMasks_.reserve(rangeLists_.size());
    for (const auto& list : rangeLists_) {
        std::array<std::uint64_t, 4> mask{};
        for (auto range : list) {
            for (unsigned b = range.low; b <= range.high; ++b) mask[b / 64] |= std::uint64_t{1} << (b % 64);
        }
        rangeMasks_.push_back(mask);
    }
    stackNodes_.push_back({0, 0, 0, 0});  // the empty stack
}

JSONGrammarStateArena::~JSONGrammarStateArena() = default;

// A rule symbol matches no byte itself; closure() has replaced such tops before a state is stored.
bool JSONGrammarStateArena::matches(std::uint32_t code, std::uint8_t byte) const {
    const Symbol symbol = Symbol::fromCode(code);
    switch (symbol.kind()) {
        case Symbol::Case::byte: return symbol.payload() == byte;
        case Symbol::Case::ranges: {
            const auto& mask = rangeMasks_[symbol.payload()];
            return ((mask[byte / 64] >> (byte % 64)) & 1u) != 0;
        }
        case Symbol::Case::rule: break;
    }
    return false;
}

// MARK: - Growth

void JSONGrammarStateArena::announce(std::uint64_t bytes) {
    if (beforeAllocation_) beforeAllocation_(bytes);
}

template <class T>
void JSONGrammarStateArena::reserveFor(std::vector<T>& storage, std::size_t extra) {
    // Capacity at least doubles, and the whole new block is announced, not just the increase. A
    // full vector of 1024 stack nodes that needs one more goes to 2048 and announces 2048 * 16 =
    // 32768 bytes.
    const std::size_t needed = storage.size() + extra;
    if (needed <= storage.capacity()) return;
    const std::size_t capacity = std::max({needed, storage.capacity() * 2, std::size_t{1024}});
    announce(static_cast<std::uint64_t>(capacity) * sizeof(T));
    storage.reserve(capacity);
}

void JSONGrammarStateArena::growStackIndex() {
    // The size stays a power of two, because slots are picked with capacity - 1 as a bit mask. The
    // new index is filled separately and swapped in last, so a refused announcement leaves the old
    // one usable.
    const std::size_t capacity = std::max<std::size_t>(stackIndex_.size() * 2, 2048);
    announce(static_cast<std::uint64_t>(capacity) * sizeof(std::uint32_t));
    std::vector<std::uint32_t> index(capacity, emptyStack);
    const std::size_t mask = capacity - 1;
    for (std::uint32_t id = 1; id < stackNodes_.size(); ++id) {
        std::size_t slot = stackKeyHash(stackNodes_[id].top, stackNodes_[id].rest) & mask;
        while (index[slot] != emptyStack) slot = (slot + 1) & mask;
        index[slot] = id;
    }
    stackIndex_.swap(index);
}

void JSONGrammarStateArena::growStateIndex() {
    const std::size_t capacity = std::max<std::size_t>(stateIndex_.size() * 2, 1024);
    announce(static_cast<std::uint64_t>(capacity) * sizeof(std::uint32_t));
    std::vector<std::uint32_t> index(capacity, refused);
    const std::size_t mask = capacity - 1;
    for (std::uint32_t id = 0; id < stateCount_; ++id) {
        // stateHash() must give the same value that internState() computes from its argument, or
        // states would no longer be found after a growth.
        std::size_t slot = stateHash(id) & mask;
        while (index[slot] != refused) slot = (slot + 1) & mask;
        index[slot] = id;
    }
    stateIndex_.swap(index);
}

// MARK: - Stacks and states

std::uint32_t JSONGrammarStateArena::push(std::uint32_t symbol, std::uint32_t rest) {
    if (stackIndex_.empty()) growStackIndex();
    std::size_t mask = stackIndex_.size() - 1;
    std::size_t slot = stackKeyHash(symbol, rest) & mask;
    // Linear probing ends at the first free slot, and one exists because the index is kept at most
    // half full. Entries are never removed, so a free slot proves that the pair is new.
    for (std::uint32_t id = stackIndex_[slot]; id != emptyStack; id = stackIndex_[slot]) {
        if (stackNodes_[id].top == symbol && stackNodes_[id].rest == rest) return id;
        slot = (slot + 1) & mask;
    }
    if (stackNodes_.size() >= maximumIds) failStateComplexity();
    // Both growths come before the insertion, so a refusal leaves the store as it was.
    reserveFor(stackNodes_, 1);
    // With 2048 slots, growth comes when 1024 nodes exist, as 1025 * 2 exceeds 2048. Growing moves
    // every entry, so the slot found above no longer counts and is searched for again.
    if ((stackNodes_.size() + 1) * 2 > stackIndex_.size()) {
        growStackIndex();
        mask = stackIndex_.size() - 1;
        slot = stackKeyHash(symbol, rest) & mask;
        while (stackIndex_[slot] != emptyStack) slot = (slot + 1) & mask;
    }
    const auto id = static_cast<std::uint32_t>(stackNodes_.size());
    // A visited mark of 0 means not yet visited, since closure() never runs with generation 0.
    stackNodes_.push_back({symbol, rest, stackNodes_[rest].length + 1, 0});
    stackIndex_[slot] = id;
    return id;
}

std::uint64_t JSONGrammarStateArena::stateHash(std::uint32_t state) const {
    const StateNode& node = stateNode(state);
    return listHash(stateStacks_.data() + node.firstStack, node.stackCount);
}

// Expects the list sorted and without duplicates; otherwise the same set of stacks could get two
// ids.
std::uint32_t JSONGrammarStateArena::internState(const std::vector<std::uint32_t>& sortedStacks) {
    if (stateIndex_.empty()) growStateIndex();
    const std::uint64_t hash = listHash(sortedStacks.data(), sortedStacks.size());
    std::size_t mask = stateIndex_.size() - 1;
    std::size_t slot = hash & mask;
    for (std::uint32_t id = stateIndex_[slot]; id != refused; id = stateIndex_[slot]) {
        const StateNode& node = stateNode(id);
        if (node.stackCount == sortedStacks.size() &&
            std::equal(sortedStacks.begin(), sortedStacks.end(), stateStacks_.begin() + node.firstStack)) {
            return id;
        }
        slot = (slot + 1) & mask;
    }

    const std::uint32_t id = stateCount_;
    if (id >= maximumIds || stateStacks_.size() + sortedStacks.size() > maximumIds) failStateComplexity();
    // Every growth is announced and made before anything is changed, so a refusal leaves the
    // store as it was.
    reserveFor(stateStacks_, sortedStacks.size());
    const std::uint32_t segment = segmentOf(id);
    // A segment is created when the first id falls into it: ids 0 to 255 use segment 0, 256 to 767
    // segment 1. The release store pairs with the acquire load in stateNode(), so readers without
    // the lock see constructed nodes.
    if (stateSegments_[segment].load(std::memory_order_relaxed) == nullptr) {
        const std::uint64_t count = std::uint64_t{firstSegmentStates} << segment;
        announce(count * sizeof(StateNode));
        ownedSegments_.reserve(ownedSegments_.size() + 1);
        ownedSegments_.push_back(std::make_unique<StateNode[]>(count));
        segmentBytes_ += count * sizeof(StateNode);
        stateSegments_[segment].store(ownedSegments_.back().get(), std::memory_order_release);
    }
    if ((std::uint64_t{stateCount_} + 1) * 2 > stateIndex_.size()) {
        growStateIndex();
        mask = stateIndex_.size() - 1;
        slot = hash & mask;
        while (stateIndex_[slot] != refused) slot = (slot + 1) & mask;
    }

    // The node is filled in before its id leaves this function. Readers without the lock learn the
    // id only afterwards, so they never see it half written.
    StateNode& node = mutableStateNode(id);
    node.firstStack = static_cast<std::uint32_t>(stateStacks_.size());
    node.stackCount = static_cast<std::uint32_t>(sortedStacks.size());
    std::uint64_t symbols = 0;
    node.accepting = false;
    for (std::uint32_t stack : sortedStacks) {
        symbols += stackNodes_[stack].length;
        if (stack == emptyStack) node.accepting = true;
    }
    // An estimate by fixed weights, not a measurement. Two stacks of 3 and 0 symbols give 64 * 3 +
    // 128 * 2 + 256 = 704, and the empty one also makes the state accepting.
    node.storageBytes = 64 * symbols + 128 * std::uint64_t{node.stackCount} + 256;
    node.table.store(nullptr, std::memory_order_relaxed);
    stateStacks_.insert(stateStacks_.end(), sortedStacks.begin(), sortedStacks.end());
    stateIndex_[slot] = id;
    ++stateCount_;
    return id;
}

std::vector<std::vector<Symbol>> JSONGrammarStateArena::stacks(std::uint32_t state) const {
    std::lock_guard lock(mutex_);
    const StateNode& node = stateNode(state);
    std::vector<std::vector<Symbol>> out;
    for (std::uint32_t i = 0; i < node.stackCount; ++i) {
        std::vector<Symbol> symbols;
        for (std::uint32_t stack = stateStacks_[node.firstStack + i]; stack != emptyStack;
             stack = stackNodes_[stack].rest) {
            symbols.push_back(Symbol::fromCode(stackNodes_[stack].top));
        }
        // The walk follows rest from the top down, so reversing puts the bottom symbol first and
        // the top last.
        std::reverse(symbols.begin(), symbols.end());
        out.push_back(std::move(symbols));
    }
    return out;
}

// MARK: - Transitions

JSONGrammarStateArena::TransitionTable& JSONGrammarStateArena::takeTable() {
    if (tablesInUse_ < tableCapacity_) {
        const std::uint32_t slot = tablesInUse_;
        // Tables are allocated in blocks as slots are first used; a capacity of 100 gives blocks
        // of 64 and 36. The slot is counted only after its block exists, so a refusal here does
        // not use it up.
        if (slot % tablesPerBlock == 0) {
            const std::uint32_t count = std::min(tablesPerBlock, tableCapacity_ - slot);
            announce(std::uint64_t{count} * sizeof(TransitionTable));
            ownedTableBlocks_.reserve(ownedTableBlocks_.size() + 1);
            ownedTableBlocks_.push_back(std::make_unique<TransitionTable[]>(count));
            tableBlockBytes_ += std::uint64_t{count} * sizeof(TransitionTable);
        }
        ++tablesInUse_;
        return table(slot);
    }
    // Takeover goes round in the order tables were handed out, regardless of how recently they
    // were read. The former owner loses its pointer first; a reader already holding that pointer
    // is caught by the tag that remember() changes next.
    TransitionTable& oldest = table(oldest_);
    oldest_ = (oldest_ + 1) % tableCapacity_;
    const auto owner = static_cast<std::uint32_t>(oldest.tag.load(std::memory_order_relaxed));
    mutableStateNode(owner).table.store(nullptr, std::memory_order_release);
    return oldest;
}

void JSONGrammarStateArena::remember(std::uint32_t state, std::uint8_t byte, std::uint32_t next) {
    StateNode& node = mutableStateNode(state);
    TransitionTable* entries = node.table.load(std::memory_order_relaxed);
    if (entries == nullptr) {
        entries = &takeTable();
        // A fresh table goes from version 0 to 1 while it is cleared and to 2 once it belongs to
        // the state. The fence keeps the clearing from becoming visible ahead of the odd tag, so a
        // reader that meets a cleared or later entry also finds the tag changed.
        const std::uint64_t version = (entries->tag.load(std::memory_order_relaxed) >> 32) + 1;
        entries->tag.store((version << 32) | refused, std::memory_order_relaxed);  // odd: changing
        std::atomic_thread_fence(std::memory_order_release);
        // Without this, transitions of the former owner would be taken for those of the new one.
        for (auto& entry : entries->next) entry.store(unknownTransition, std::memory_order_relaxed);
        entries->tag.store(((version + 1) << 32) | state, std::memory_order_release);
        node.table.store(entries, std::memory_order_release);
    }
    // Release order matters here: a reader that obtains this id without the lock must also see the
    // state node it names. A refusal is remembered like any other result.
    entries->next[byte].store(next, std::memory_order_release);
}

std::uint32_t JSONGrammarStateArena::initial(const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    // An earlier closure that threw may have left stacks behind, so the scratch is cleared before
    // use and not after.
    work_.clear();
    work_.push_back(push(Symbol::rule(root_).code(), emptyStack));
    return closure(stop);
}

std::uint32_t JSONGrammarStateArena::advanceSlowly(std::uint32_t state, std::uint8_t byte, const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    // Another thread may have filled the entry while this one waited for the lock.
    const std::uint32_t known = rememberedTransition(state, byte);
    if (known != unknownTransition) return known;
    const StateNode& node = stateNode(state);
    work_.clear();
    for (std::uint32_t i = 0; i < node.stackCount; ++i) {
        const std::uint32_t stack = stateStacks_[node.firstStack + i];
        // An empty stack has nothing left to match, so it contributes no successor.
        if (stack == emptyStack) continue;
        const StackNode& top = stackNodes_[stack];
        // Matching consumes the top symbol, leaving the rest. Two stacks may leave the same rest;
        // closure() drops the repeat.
        if (matches(top.top, byte)) work_.push_back(top.rest);
    }
    const std::uint32_t next = work_.empty() ? refused : closure(stop);
    remember(state, byte, next);
    return next;
}

// Works depth first through work_. Throughout, pending is the symbol total of the stacks still
// waiting and visitedSymbols that of the stacks already taken, so their sum can be held against
// the limit before more is built.
std::uint32_t JSONGrammarStateArena::closure(const std::stop_token& stop) {
    checkCancellation(stop);
    // When the counter wraps to 0, old marks could equal a new generation, so all of them are
    // reset and counting restarts at 1.
    if (++generation_ == 0) {
        for (auto& node : stackNodes_) node.visited = 0;
        generation_ = 1;
    }
    result_.clear();
    std::int64_t pending = 0;
    for (std::uint32_t stack : work_) pending += stackNodes_[stack].length;
    std::int64_t visitedSymbols = 0;
    std::int64_t visitedCount = 0;
    std::int64_t charged = 0;
    std::int64_t iterations = 0;
    while (!work_.empty()) {
        const std::uint32_t stack = work_.back();
        work_.pop_back();
        const std::int64_t length = stackNodes_[stack].length;
        pending -= length;
        ++iterations;
        if (iterations > Limits::closureWork || length > Limits::stateStackDepth || visitedCount >= Limits::stateStacks ||
            static_cast<std::int64_t>(work_.size()) > Limits::stateStacks) {
            failStateComplexity();
        }
        if (iterations % 64 == 0) checkCancellation(stop);
        // This check ends cycles such as two rules that expand to each other, and keeps result_
        // free of duplicates. Repeats still count as iterations above.
        if (stackNodes_[stack].visited == generation_) continue;
        stackNodes_[stack].visited = generation_;
        ++visitedCount;
        visitedSymbols += length;
        if (visitedSymbols + pending > Limits::closureSymbols) failStateComplexity();

        // A copy, because push() below may reallocate stackNodes_ and leave a reference dangling.
        const StackNode node = stackNodes_[stack];
        if (stack == emptyStack || !isRule(node.top)) {
            result_.push_back(stack);
            continue;
        }
        // The symbol code itself serves as the index, which relies on a rule's code being equal to
        // its position in rules_.
        const RuleSpan rule = ruleSpans_[node.top];
        const std::int64_t restLength = stackNodes_[node.rest].length;
        for (std::uint32_t a = 0; a < rule.count; ++a) {
            const Alternative alternative = alternatives_[rule.first + a];
            const std::int64_t newLength = restLength + alternative.count;
            if (newLength > Limits::stateStackDepth || static_cast<std::int64_t>(work_.size()) >= Limits::stateStacks) {
                failStateComplexity();
            }
            const std::int64_t footprint = visitedSymbols + pending + newLength;
            if (footprint > Limits::closureSymbols) failStateComplexity();
            // Announces the whole footprint, but only after it has grown by 1024 symbols since the
            // last time. Footprints of 1000, 1500, 2000 and 2600 announce at 1500 (96000 bytes)
            // and at 2600 (166400 bytes).
            if (footprint - charged >= 1024) {
                announce(static_cast<std::uint64_t>(footprint) * 64);
                charged = footprint;
            }
            // Symbols are pushed last to first so that the first one ends on top. Alternatives
            // share the stack below, and an empty alternative just leaves that stack, with the
            // rule removed.
            std::uint32_t built = node.rest;
            for (std::uint32_t i = alternative.count; i-- > 0;) {
                built = push(alternativeSymbols_[alternative.first + i], built);
            }
            work_.push_back(built);
            pending += newLength;
        }
    }
    // Sorting makes the outcome independent of the order of expansion, as internState() requires.
    std::sort(result_.begin(), result_.end());
    return internState(result_);
}

JSONGrammarStateArena::Usage JSONGrammarStateArena::usage() const {
    std::lock_guard lock(mutex_);
    Usage usage;
    // Counts reserved capacity, not filled entries; the scratch vectors and the flattened rules
    // are left out.
    usage.bytes = stackNodes_.capacity() * sizeof(StackNode) + stackIndex_.capacity() * sizeof(std::uint32_t) +
                  stateStacks_.capacity() * sizeof(std::uint32_t) + stateIndex_.capacity() * sizeof(std::uint32_t) +
                  segmentBytes_ + tableBlockBytes_;
    usage.states = stateCount_;
    usage.stacks = stackNodes_.size();
    usage.transitionTables = tablesInUse_;
    return usage;
}

}  // namespace korvel
