#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"

namespace korvel {

// The recognition side of a KORVELFlashJSONGrammar: its rules in a flat form, every stack and
// state reached so far, and a bounded cache of transitions between states. Shared by all copies
// of a grammar.
//
// Stacks are hash-consed cons cells (top symbol, rest), so equal stacks share one id and a stack
// of any depth is one word. States are sorted lists of stack ids, interned the same way; an id,
// once given out, names its state for the life of the arena. The store has no limit of its own
// beyond 32-bit ids: it grows with the distinct states a text passes through, and every growth
// (stacks, states, their indexes, transition tables) is announced to `beforeAllocation` first,
// which may refuse it.
//
// Transitions are remembered in at most `transitionTables` tables of 256 entries, one table per
// state that has been advanced from. When all are in use, the oldest table is taken over from its
// state, whose transitions are then computed again when asked for.
//
// Reading a remembered transition takes no lock and allocates nothing: tables and state records
// live in blocks that never move, and a table carries a version that its reader checks, so a
// table taken over meanwhile is noticed. Everything else (closure, interning, filling or taking
// over a table) runs under one mutex.
class JSONGrammarStateArena final {
public:
    using Grammar = KORVELFlashJSONGrammar;

    static constexpr std::uint32_t defaultTransitionTables = 4096;

    JSONGrammarStateArena(std::vector<Grammar::Rule> rules, std::vector<std::vector<Grammar::ByteRange>> rangeLists,
                          std::uint32_t root, BeforeAllocation beforeAllocation,
                          std::uint32_t transitionTables = defaultTransitionTables);
    ~JSONGrammarStateArena();
    JSONGrammarStateArena(const JSONGrammarStateArena&) = delete;
    JSONGrammarStateArena& operator=(const JSONGrammarStateArena&) = delete;

    static constexpr std::uint32_t refused = 0xFFFF'FFFFu;

    std::uint32_t initial(const std::stop_token& stop);
    // The next state's id, or `refused`.
    std::uint32_t advance(std::uint32_t state, std::uint8_t byte, const std::stop_token& stop) {
        const std::uint32_t known = rememberedTransition(state, byte);
        return known != unknownTransition ? known : advanceSlowly(state, byte, stop);
    }
    bool accepting(std::uint32_t state) const { return stateNode(state).accepting; }
    std::uint64_t estimatedStorageBytes(std::uint32_t state) const { return stateNode(state).storageBytes; }
    std::vector<std::vector<Grammar::Symbol>> stacks(std::uint32_t state) const;

    const std::vector<Grammar::Rule>& rules() const { return rules_; }
    const std::vector<std::vector<Grammar::ByteRange>>& rangeLists() const { return rangeLists_; }
    std::uint32_t root() const { return root_; }

    // What the store holds now: its bytes (every one of them announced before it was allocated),
    // the states and stacks interned, and the transition tables in use. For inspection.
    struct Usage {
        std::uint64_t bytes = 0;
        std::uint64_t states = 0;
        std::uint64_t stacks = 0;
        std::uint32_t transitionTables = 0;
    };
    Usage usage() const;

private:
    static constexpr std::uint32_t unknownTransition = 0xFFFF'FFFEu;
    static constexpr std::uint32_t firstSegmentStates = 256;  // segment k holds 256 << k states
    static constexpr std::uint32_t tablesPerBlock = 64;

    struct StackNode {
        std::uint32_t top;      // symbol code; unused for the empty stack
        std::uint32_t rest;     // id of the stack below the top
        std::uint32_t length;   // symbols in the stack
        std::uint32_t visited;  // the closure generation that last visited it
    };
    struct TransitionTable;
    struct StateNode {
        std::atomic<TransitionTable*> table{nullptr};  // its transition table, if it has one
        std::uint32_t firstStack = 0;                // into stateStacks_
        std::uint32_t stackCount = 0;
        bool accepting = false;
        std::uint64_t storageBytes = 0;
    };
    // Written only under the mutex. `tag` holds a version in its high half, odd while the table
    // changes owner, and the owning state's id in its low half.
    struct TransitionTable {
        std::atomic<std::uint64_t> tag{refused};
        std::array<std::atomic<std::uint32_t>, 256> next;
    };
    struct Alternative {
        std::uint32_t first;  // into alternativeSymbols_
        std::uint32_t count;
    };
    struct RuleSpan {
        std::uint32_t first;  // into alternatives_
        std::uint32_t count;
    };

    static std::uint32_t segmentOf(std::uint32_t id) {
        return static_cast<std::uint32_t>(std::bit_width(id / firstSegmentStates + 1)) - 1;
    }
    static std::uint32_t segmentStart(std::uint32_t segment) { return firstSegmentStates * ((1u << segment) - 1); }
    const StateNode& stateNode(std::uint32_t id) const {
        const std::uint32_t segment = segmentOf(id);
        return stateSegments_[segment].load(std::memory_order_acquire)[id - segmentStart(segment)];
    }
    StateNode& mutableStateNode(std::uint32_t id) { return const_cast<StateNode&>(stateNode(id)); }
    TransitionTable& table(std::uint32_t slot) { return ownedTableBlocks_[slot / tablesPerBlock][slot % tablesPerBlock]; }

    // The remembered transition, or `unknownTransition`. Takes no lock.
    std::uint32_t rememberedTransition(std::uint32_t state, std::uint8_t byte) const {
        const TransitionTable* entries = stateNode(state).table.load(std::memory_order_acquire);
        if (entries == nullptr) return unknownTransition;
        // A sequence lock: the table may change owner while it is read; the tags tell.
        const std::uint64_t before = entries->tag.load(std::memory_order_acquire);
        const std::uint32_t next = entries->next[byte].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t after = entries->tag.load(std::memory_order_relaxed);
        const bool steady = before == after && ((before >> 32) & 1) == 0 && static_cast<std::uint32_t>(before) == state;
        return steady ? next : unknownTransition;
    }
    std::uint32_t advanceSlowly(std::uint32_t state, std::uint8_t byte, const std::stop_token& stop);
    void remember(std::uint32_t state, std::uint8_t byte, std::uint32_t next);
    TransitionTable& takeTable();
    // Completes `work_` (the stacks to start from) into a state, following the closure's limits.
    std::uint32_t closure(const std::stop_token& stop);
    std::uint32_t push(std::uint32_t symbol, std::uint32_t rest);
    std::uint32_t internState(const std::vector<std::uint32_t>& sortedStacks);
    std::uint64_t stateHash(std::uint32_t state) const;
    bool matches(std::uint32_t symbol, std::uint8_t byte) const;

    // Growth of the store: announces the new allocation, then makes it.
    void announce(std::uint64_t bytes);
    template <class T>
    void reserveFor(std::vector<T>& storage, std::size_t extra);
    void growStackIndex();
    void growStateIndex();

    std::vector<Grammar::Rule> rules_;
    std::vector<std::vector<Grammar::ByteRange>> rangeLists_;
    std::uint32_t root_;
    BeforeAllocation beforeAllocation_;

    std::vector<RuleSpan> ruleSpans_;
    std::vector<Alternative> alternatives_;
    std::vector<std::uint32_t> alternativeSymbols_;
    std::vector<std::array<std::uint64_t, 4>> rangeMasks_;

    mutable std::mutex mutex_;
    std::vector<StackNode> stackNodes_;
    std::vector<std::uint32_t> stackIndex_;  // open addressing over stack ids; 0 (the empty stack) marks a free slot
    std::vector<std::uint32_t> stateStacks_;
    std::vector<std::uint32_t> stateIndex_;  // open addressing over state ids; `refused` marks a free slot
    std::uint32_t stateCount_ = 0;
    std::array<std::atomic<StateNode*>, 32> stateSegments_{};
    std::vector<std::unique_ptr<StateNode[]>> ownedSegments_;

    const std::uint32_t tableCapacity_;
    std::uint32_t tablesInUse_ = 0;
    std::uint32_t oldest_ = 0;  // the table taken over next once all are in use
    std::vector<std::unique_ptr<TransitionTable[]>> ownedTableBlocks_;

    std::uint64_t segmentBytes_ = 0;
    std::uint64_t tableBlockBytes_ = 0;

    // Scratch of the closure, reused so that it allocates only when it grows.
    std::vector<std::uint32_t> work_;
    std::vector<std::uint32_t> result_;
    std::uint32_t generation_ = 0;
};

}  // namespace korvel
