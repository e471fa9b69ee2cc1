#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

class JSONGrammarStateArena;

// A context-free grammar over bytes that admits the JSON texts of one schema (or, without a
// schema, any JSON object), and recognises text one byte at a time. A recognition state is the
// set of parse stacks the bytes read so far leave open.
//
// Construction is bounded by `Limits` and fails with KORVELFlashError ("schema_complexity_exceeded"
// and the schema codes), the callback's own error, or CancellationError. A schema whose
// alternatives at one byte (an enumeration's values, the properties that may come next, a union's
// branches, after expansion) could pass the per-closure limits (`stateStacks`, `closureSymbols`)
// fails here with "schema_state_complexity_exceeded", before any text is read. After construction the
// grammar is an immutable value; copies share their rules and one internally synchronised table
// of interned stacks and states, so states reached through any copy may be used with every other
// copy, from any thread.
//
// `advance` remembers the transitions it has computed in a bounded cache: feeding a byte to a
// state a second time is usually a table lookup that allocates nothing and calls no callback. A
// (state, byte) pair met for the first time, or whose transition was since dropped from the
// cache, runs the closure, announces its memory and may fail. The store of states grows with the
// distinct states a text passes through, with no limit of its own: every growth is announced to
// the callback, which decides how much memory recognition may take.
class KORVELFlashJSONGrammar final {
public:
    struct Limits {
        static constexpr std::int64_t rules = 65536;
        static constexpr std::int64_t symbols = 1048576;
        static constexpr std::int64_t alternatives = 131072;
        static constexpr std::int64_t expandedNodes = 16384;
        static constexpr std::int64_t nestingDepth = 96;
        static constexpr std::int64_t literalBytes = 1048576;
        static constexpr std::int64_t compilerWork = 2097152;
        static constexpr std::int64_t inputNodes = 131072;
        static constexpr std::int64_t stateStacks = 4096;
        static constexpr std::int64_t stateStackDepth = 4096;
        static constexpr std::int64_t closureSymbols = 262144;
        static constexpr std::int64_t closureWork = 262144;
    };

    struct ByteRange {
        std::uint8_t low;
        std::uint8_t high;
        friend bool operator==(ByteRange, ByteRange) = default;
        friend auto operator<=>(ByteRange, ByteRange) = default;
    };

    // A rule reference, one byte, or a list of byte ranges. Range lists are interned per grammar,
    // so a `ranges` symbol carries the index of its list (see `ranges(_:)`) and two symbols of one
    // grammar are equal exactly when case and payload are.
    class Symbol {
    public:
        enum class Case : std::uint8_t { rule, byte, ranges };

        static Symbol rule(std::uint32_t index) { return Symbol(index); }
        static Symbol byte(std::uint8_t value) { return Symbol(byteTag | value); }
        static Symbol rangesAt(std::uint32_t listIndex) { return Symbol(rangesTag | listIndex); }
        static Symbol fromCode(std::uint32_t code) { return Symbol(code); }

        Case kind() const {
            return (code_ & tagMask) == 0 ? Case::rule : (code_ & tagMask) == byteTag ? Case::byte : Case::ranges;
        }
        // The payload of the symbol's case: rule index, byte value or range-list index.
        std::uint32_t payload() const { return code_ & ~tagMask; }
        // Case and payload packed in one word; equal symbols have equal codes.
        std::uint32_t code() const { return code_; }

        friend bool operator==(Symbol, Symbol) = default;

    private:
        static constexpr std::uint32_t tagMask = 0xC000'0000u;
        static constexpr std::uint32_t byteTag = 0x4000'0000u;
        static constexpr std::uint32_t rangesTag = 0x8000'0000u;
        explicit Symbol(std::uint32_t code) : code_(code) {}
        std::uint32_t code_;
    };

    using Alternative = std::vector<Symbol>;  // empty: derives the empty text
    using Rule = std::vector<Alternative>;    // no alternatives: a placeholder that derives nothing

    // A handle to one interned state. Cheap to copy; valid while any copy of the grammar that
    // produced it lives. Two states of one grammar are equal exactly when their stack sets are.
    class State {
    public:
        // 64 × the symbols in all stacks + 128 × the stacks + 256.
        std::uint64_t estimatedStorageBytes() const;
        // The stacks, each listed bottom first (the last symbol is the top). For inspection.
        std::vector<std::vector<Symbol>> stacks() const;

        friend bool operator==(const State& a, const State& b) { return a.arena_ == b.arena_ && a.id_ == b.id_; }
        std::size_t hash() const { return std::hash<std::uint64_t>{}((std::uint64_t(reinterpret_cast<std::uintptr_t>(arena_)) << 20) ^ id_); }

    private:
        friend class KORVELFlashJSONGrammar;
        State(const JSONGrammarStateArena* arena, std::uint32_t id) : arena_(arena), id_(id) {}
        const JSONGrammarStateArena* arena_;
        std::uint32_t id_;
    };

    // Builds the grammar of `schema`, or of any JSON object when there is none. `beforeAllocation`
    // receives a byte count before each large growth, here and in every later `initial` and
    // `advance`, and may throw to abort; it may be called from any thread.
    KORVELFlashJSONGrammar(const std::optional<KORVELFlashJSON>& schema, BeforeAllocation beforeAllocation,
                           const std::stop_token& stop = {});

    const std::vector<Rule>& rules() const;
    std::uint32_t root() const;
    // Built without a schema: admits any JSON object. Its rules cannot see the keys an object
    // already holds, so a key may repeat; whoever needs unique keys tracks them beside the state.
    bool anyObject() const { return anyObject_; }
    const std::vector<ByteRange>& ranges(std::uint32_t listIndex) const;
    std::int64_t compiledNodes() const { return compiledNodes_; }
    std::int64_t compiledDepth() const { return compiledDepth_; }
    std::int64_t compiledSymbols() const { return compiledSymbols_; }
    std::int64_t compiledAlternatives() const { return compiledAlternatives_; }
    std::int64_t compiledLiteralBytes() const { return compiledLiteralBytes_; }
    std::int64_t compilerWork() const { return compilerWork_; }

    // The start state. Fails with "schema_state_complexity_exceeded", the callback's error or
    // CancellationError.
    State initial(const std::stop_token& stop = {}) const;
    // The state after `byte`, or nothing when the byte is refused. `state` stays valid either way.
    // Checks cancellation at every byte; fails like `initial`.
    std::optional<State> advance(const State& state, std::uint8_t byte, const std::stop_token& stop = {}) const;
    // True when the bytes read so far form a complete text.
    bool accepting(const State& state) const;

    // Bounds a schema input before any work on it: at most `inputNodes` values, nesting at most
    // `nestingDepth`, at most 8 MiB of key and string bytes; else "schema_complexity_exceeded".
    static void checkInput(const KORVELFlashJSON& input, const std::stop_token& stop = {});

private:
    // Construction-time accounting; each test fails with "schema_complexity_exceeded" and then
    // changes nothing.
    void checkExpansion(std::int64_t rules, std::int64_t symbols, std::int64_t alternatives, std::int64_t nodes,
                        std::int64_t work) const;
    void chargeWork(std::int64_t amount);
    void chargeRule(const Rule& rule);
    std::uint32_t addRule(Rule rule);
    void fillRule(std::uint32_t index, Rule rule);
    Alternative literal(std::string_view text);
    Symbol rangesSymbol(std::vector<ByteRange> list);
    bool countersWithinLimits() const;
    // Refuses ("schema_state_complexity_exceeded") rules whose alternatives at one byte could pass
    // the per-closure limits, so that no state the schema alone decides fails during recognition.
    void checkClosureBounds() const;

    struct BaseRules {
        std::uint32_t ws, string, integer, number, value, members;
    };
    BaseRules addBaseRules();
    std::uint32_t addNumber(bool integer);

    // Compiles a schema, as its own document root, into the rule that derives what it admits.
    std::uint32_t compileRoot(const KORVELFlashJSON& schema, const BaseRules& base);
    struct CompileContext;
    std::uint32_t compile(const KORVELFlashJSON& schema, CompileContext& context);
    std::uint32_t compileObject(const KORVELFlashJSON::Object& schema, CompileContext& context, std::int64_t rulesAtEntry);
    std::uint32_t compileArray(const KORVELFlashJSON::Object& schema, CompileContext& context, std::int64_t rulesAtEntry);

    std::vector<Rule> rules_;
    std::vector<std::vector<ByteRange>> rangeLists_;
    std::uint32_t root_ = 0;
    bool anyObject_ = false;
    BeforeAllocation beforeAllocation_;
    std::int64_t compiledNodes_ = 0;
    std::int64_t compiledDepth_ = 0;
    std::int64_t compiledSymbols_ = 0;
    std::int64_t compiledAlternatives_ = 0;
    std::int64_t compiledLiteralBytes_ = 0;
    std::int64_t compilerWork_ = 0;
    const std::stop_token* stop_ = nullptr;  // the constructing task's token, during construction only

    std::shared_ptr<JSONGrammarStateArena> arena_;
};

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELFlashJSONGrammar::State> {
    std::size_t operator()(const korvel::KORVELFlashJSONGrammar::State& state) const { return state.hash(); }
};
