#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"

namespace korvel {

// The recognition side of a KORVELFlashJSONGrammar: its rules in a flat form, every stack and
// state reached so far, and the transitions between states. Shared by all copies of a grammar.
//
// Stacks are hash-consed cons cells (top symbol, rest), so equal stacks share one id and a stack
// of any depth is one word. States are sorted lists of stack ids, interned the same way. Each
// state carries a 256-entry transition table, filled entry by entry on first use, so a known
// transition costs two dependent loads.
//
// Reading a filled transition takes no lock and allocates nothing: nodes live in chunks that never
// move and are published with release stores. Everything else (closure, interning, filling
// a table entry) runs under one mutex.
class JSONGrammarStateArena final {
public:
    using Grammar = KORVELFlashJSONGrammar;

    JSONGrammarStateArena(std::vector<Grammar::Rule> rules, std::vector<std::vector<Grammar::ByteRange>> rangeLists,
                          std::uint32_t root, BeforeAllocation beforeAllocation);
    ~JSONGrammarStateArena();
    JSONGrammarStateArena(const JSONGrammarStateArena&) = delete;
    JSONGrammarStateArena& operator=(const JSONGrammarStateArena&) = delete;

    static constexpr std::uint32_t refused = 0xFFFF'FFFFu;

    std::uint32_t initial(const std::stop_token& stop);
    // The next state's id, or `refused`.
    std::uint32_t advance(std::uint32_t state, std::uint8_t byte, const std::stop_token& stop) {
        const std::uint32_t entry = stateNode(state).transitions[byte].load(std::memory_order_acquire);
        return entry != unknownTransition ? entry : advanceSlowly(state, byte, stop);
    }
    bool accepting(std::uint32_t state) const { return stateNode(state).accepting; }
    std::uint64_t estimatedStorageBytes(std::uint32_t state) const { return stateNode(state).storageBytes; }
    std::vector<std::vector<Grammar::Symbol>> stacks(std::uint32_t state) const;

    const std::vector<Grammar::Rule>& rules() const { return rules_; }
    const std::vector<std::vector<Grammar::ByteRange>>& rangeLists() const { return rangeLists_; }
    std::uint32_t root() const { return root_; }

    // Bounds on what one grammar may intern over its life, beyond the per-closure limits: about
    // 200 MiB of stacks and tables at the worst. Reaching them fails with
    // "schema_state_complexity_exceeded".
    static constexpr std::uint32_t maximumStacks = 1u << 22;
    static constexpr std::uint32_t stateChunkSize = 256;
    static constexpr std::uint32_t maximumStateChunks = 1024;

private:
    static constexpr std::uint32_t unknownTransition = 0xFFFF'FFFEu;

    struct StackNode {
        std::uint32_t top;     // symbol code; unused for the empty stack
        std::uint32_t rest;    // id of the stack below the top
        std::uint32_t length;  // symbols in the stack
    };
    struct StateNode {
        std::array<std::atomic<std::uint32_t>, 256> transitions;  // next state id, `refused` or unknown
        std::uint32_t firstStack = 0;                              // into stateStacks_
        std::uint32_t stackCount = 0;
        bool accepting = false;
        std::uint64_t storageBytes = 0;
    };
    struct Alternative {
        std::uint32_t first;  // into alternativeSymbols_
        std::uint32_t count;
    };
    struct RuleSpan {
        std::uint32_t first;  // into alternatives_
        std::uint32_t count;
    };
    struct VectorHash {
        std::size_t operator()(const std::vector<std::uint32_t>& ids) const;
    };

    const StateNode& stateNode(std::uint32_t id) const {
        return stateChunks_[id / stateChunkSize].load(std::memory_order_acquire)[id % stateChunkSize];
    }
    std::uint32_t advanceSlowly(std::uint32_t state, std::uint8_t byte, const std::stop_token& stop);
    // Completes `work_` (the stacks to start from) into a state, following the closure's limits.
    std::uint32_t closure(const std::stop_token& stop);
    std::uint32_t push(std::uint32_t symbol, std::uint32_t rest);
    std::uint32_t internState(std::vector<std::uint32_t>& sortedStacks);
    bool matches(std::uint32_t symbol, std::uint8_t byte) const;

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
    std::unordered_map<std::uint64_t, std::uint32_t> stackIndex_;
    std::vector<std::uint32_t> stateStacks_;
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, VectorHash> stateIndex_;
    std::uint32_t stateCount_ = 0;
    std::array<std::atomic<StateNode*>, maximumStateChunks> stateChunks_{};
    std::vector<std::unique_ptr<StateNode[]>> ownedChunks_;

    // Scratch of the closure, reused so that it allocates only when it grows.
    std::vector<std::uint32_t> work_;
    std::vector<std::uint32_t> result_;
    std::vector<std::uint32_t> visitedMark_;  // per stack id: the closure generation that visited it
    std::uint32_t generation_ = 0;
};

}  // namespace korvel
