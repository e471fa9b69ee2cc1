/*
 * Reads JSON text byte by byte through the grammar and checks where a text is accepted, left
 * incomplete or refused, then checks limits, announced memory and cancellation. The grammar's
 * initial() gives a state, advance() gives the next state or nothing for a refused byte, and
 * accepting() says whether the text may end there. Tests of single limits hand small rule sets
 * straight to the state arena instead, where states are plain numbers and a refusal is a special
 * value. The callback given at construction receives byte counts and may throw to stop the work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "KORVELCore/StructuredOutput/JSONGrammarStateArena.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELPlatform/Cancellation.h"

using namespace korvel;
using Grammar = KORVELFlashJSONGrammar;
using Symbol = Grammar::Symbol;

namespace {

// What feeding a whole text gives: "accepted", "incomplete" (every byte taken, not accepting) or
// "refused at N" (0-based index of the refused byte).
std::string outcome(const Grammar& grammar, std::string_view text) {
    Grammar::State state = grammar.initial();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto next = grammar.advance(state, static_cast<std::uint8_t>(text[i]));
        // The state from before the refused byte is dropped here, so the index alone tells how far
        // the text was good: "{}{}" takes bytes 0 and 1 and gives "refused at 2".
        if (!next) return "refused at " + std::to_string(i);
        state = *next;
    }
    return grammar.accepting(state) ? "accepted" : "incomplete";
}

// Turns a run into its error code so that a table can hold the expected result as text. An
// exception of an unrelated type, such as the Refused structs below, passes through and fails the
// test instead of being taken for a code.
std::string stateComplexityCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const KORVELFlashError& error) {
        return error.code;
    }
    return "none";
}

// Both arguments are empty: no schema, which leaves the rule that the text must be an object, and
// no callback, so announced sizes go nowhere.
Grammar noSchemaGrammar() { return Grammar(std::nullopt, nullptr); }

}  // namespace

TEST(KORVELFlashJSONGrammar, NoSchemaAdmitsExactlyObjects) {
    const Grammar grammar = noSchemaGrammar();
    struct Case { std::string_view text; std::string_view expected; };
    // The expected index is that of the first byte that no continuation could save, not the start
    // of the faulty token. In {"a":01} the 0 at index 5 is a whole number, so the refusal falls on
    // the 1 at index 6; in {"a":tru} it falls on the brace at 8.
    const Case cases[] = {
        {"{}", "accepted"},
        {"{ \"a\" : [ 1 , true , null ] }", "accepted"},
        {" \t\r\n{\"a\":{\"b\":[{},[],-0.5e+3,\"x\",false]}}\n", "accepted"},
        {"[]", "refused at 0"},
        {"1", "refused at 0"},
        {"{\"a\":1,}", "refused at 7"},
        {"{\"a\" 1}", "refused at 5"},
        {"{\"a\":01}", "refused at 6"},
        {"{\"a\":tru}", "refused at 8"},
        {"{\"a\":1", "incomplete"},
        {"{}{}", "refused at 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(grammar, c.text), c.expected) << c.text;
}

TEST(KORVELFlashJSONGrammar, StringsHoldOnlyWellFormedUTF8AndPairedSurrogates) {
    const Grammar grammar = noSchemaGrammar();
    struct Case { std::string_view body; std::string_view expected; };
    // Each body sits in {"s":"<body>"}; the body starts at index 6.
    const Case cases[] = {
        {"\xC3\xA9", "accepted"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "accepted"},
        {"\\\" \\\\ \\/ \\b \\f \\n \\r \\t", "accepted"},
        {"\\uD83D\\uDE00", "accepted"},
        {"\\u00e9\\uFFFF\\ud7ff", "accepted"},
        {"\n", "refused at 6"},
        {"\x1F", "refused at 6"},
        {"\x7F", "accepted"},
        {"\xC0\x80", "refused at 6"},
        {"\xE0\x80\x80", "refused at 7"},
        {"\xED\xA0\x80", "refused at 7"},
        {"\xF4\x90\x80\x80", "refused at 7"},
        {"\xC3(", "refused at 7"},
        {"\\uD83D", "refused at 12"},
        {"\\uD83Dx", "refused at 12"},
        {"\\uDE00", "refused at 9"},
        {"\\x", "refused at 7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(grammar, "{\"s\":\"" + std::string(c.body) + "\"}"), c.expected) << c.body;
    }
}

TEST(KORVELFlashJSONGrammar, InitialIsNotAcceptingAndARefusedByteKeepsTheStateUsable) {
    const Grammar grammar = noSchemaGrammar();
    const Grammar::State start = grammar.initial();
    EXPECT_FALSE(grammar.accepting(start));
    // States compare equal by what they stand for within one grammar, so asking twice for the
    // start gives the same state.
    EXPECT_EQ(grammar.initial(), start);

    const auto open = grammar.advance(start, '{');
    ASSERT_TRUE(open);
    // A refusal gives an empty result and leaves *open untouched, which the closing brace further
    // down relies on. The same byte is asked twice because the second answer may come from the
    // remembered transition and must not differ.
    EXPECT_FALSE(grammar.advance(*open, ']'));
    EXPECT_FALSE(grammar.advance(*open, ']'));  // a remembered refusal
    const auto closed = grammar.advance(*open, '}');
    ASSERT_TRUE(closed);
    EXPECT_TRUE(grammar.accepting(*closed));
    EXPECT_EQ(grammar.advance(*open, '}'), closed);  // a remembered transition gives the same state

    // A state may be used with a copy of its grammar.
    const Grammar copy = grammar;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.advance(*closed, ' '), grammar.advance(*closed, ' '));
    // A state belongs to the grammar it came from and that grammar's copies. A second grammar
    // built from the same arguments still rejects it with an exception, not with an empty result,
    // so the mix-up can't pass for a refused byte.
    EXPECT_THROW(noSchemaGrammar().advance(start, '{'), std::invalid_argument);
}

TEST(KORVELFlashJSONGrammar, ThreadsSharingOneGrammarReachTheSameStates) {
    const Grammar grammar = noSchemaGrammar();
    const std::string text = "{\"k\":[1.5e3,{\"x\":\"\xC3\xA9\\u0041\"},null,[true,false]],\"m\":-0}";
    // All eight vectors exist before the first thread starts, so the references captured below
    // stay valid, and each thread appends to its own vector without a lock. The grammar is the one
    // object they share.
    std::vector<std::vector<Grammar::State>> paths(8);
    std::vector<std::thread> threads;
    for (auto& path : paths) {
        threads.emplace_back([&grammar, &text, &path] {
            Grammar::State state = grammar.initial();
            for (char c : text) {
                auto next = grammar.advance(state, static_cast<std::uint8_t>(c));
                // An early return leaves this path shorter than the text, which the size check
                // after the join reports.
                if (!next) return;
                state = *next;
                path.push_back(state);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& path : paths) {
        ASSERT_EQ(path.size(), text.size());
        // Which thread computes a transition first depends on timing, yet the states must compare
        // equal position by position.
        EXPECT_EQ(path, paths.front());
        EXPECT_TRUE(grammar.accepting(path.back()));
    }
}

TEST(KORVELFlashJSONGrammar, NoSchemaGrammarHasTheBaseRulesAndOneRoot) {
    const Grammar grammar = noSchemaGrammar();
    // The root is added after all other rules, so its index is the last one.
    EXPECT_EQ(grammar.root(), grammar.rules().size() - 1);
    EXPECT_TRUE(grammar.anyObject());
    EXPECT_EQ(grammar.rules()[grammar.root()].size(), 2u);
    EXPECT_EQ(grammar.compiledNodes(), 0);
    EXPECT_EQ(grammar.compiledDepth(), 0);
    EXPECT_EQ(grammar.compiledLiteralBytes(), 13);  // true, false, null
    // Counted again from the finished rules, independently of the totals the compiler kept while
    // it added them.
    std::int64_t symbols = 0, alternatives = 0;
    for (const auto& rule : grammar.rules()) {
        alternatives += static_cast<std::int64_t>(rule.size());
        for (const auto& alternative : rule) symbols += static_cast<std::int64_t>(alternative.size());
    }
    EXPECT_EQ(grammar.compiledSymbols(), symbols);
    EXPECT_EQ(grammar.compiledAlternatives(), alternatives);
    // Every rule charge costs its alternatives, symbols and one (the six placeholders were charged
    // once more when added empty); literals cost their bytes.
    EXPECT_EQ(grammar.compilerWork(), alternatives + symbols + static_cast<std::int64_t>(grammar.rules().size()) + 6 + 13);
}

TEST(KORVELFlashJSONGrammar, StorageEstimateCountsSymbolsAndStacks) {
    const Grammar grammar = noSchemaGrammar();
    // Every prefix here must be accepted byte by byte, since the results of advance() are
    // dereferenced without a check.
    for (std::string_view prefix : {"", "{", "{\"a\":", "{\"a\":[1"}) {
        Grammar::State state = grammar.initial();
        for (char c : prefix) state = *grammar.advance(state, static_cast<std::uint8_t>(c));
        std::uint64_t symbols = 0;
        const auto stacks = state.stacks();
        for (const auto& stack : stacks) {
            symbols += stack.size();
            if (!stack.empty()) {
                // A stack that still ended in a rule would be unfinished work: the closure has to
                // expand rules until each stack ends in a byte symbol or is empty.
                EXPECT_NE(stack.back().kind(), Symbol::Case::rule) << prefix;
            }
        }
        EXPECT_GT(stacks.size(), 1u) << prefix;
        // 64 bytes a symbol, 128 a stack and 256 for the state. Two stacks with three symbols
        // between them would give 192 + 256 + 256 = 704.
        EXPECT_EQ(state.estimatedStorageBytes(), 64 * symbols + 128 * stacks.size() + 256) << prefix;
    }
}

TEST(KORVELFlashJSONGrammar, ConstructionAnnouncesItsReservationAndChecksCancellationFirst) {
    std::vector<std::uint64_t> announced;
    const Grammar grammar(std::nullopt, [&](std::uint64_t bytes) { announced.push_back(bytes); });
    EXPECT_LT(grammar.compilerWork(), 4096);  // so no work reservation is due
    EXPECT_EQ(announced, std::vector<std::uint64_t>{16777216});

    std::stop_source source;
    source.request_stop();
    announced.clear();
    // The token is already stopped, so construction has to throw before its first announcement;
    // the empty list below shows that order.
    EXPECT_THROW(Grammar(std::nullopt, [&](std::uint64_t bytes) { announced.push_back(bytes); }, source.get_token()),
                 CancellationError);
    EXPECT_TRUE(announced.empty());

    struct Refused {};
    // What the callback throws reaches the caller as it is, not wrapped in a KORVELFlashError, so
    // callers can tell their own refusal from a fault in the schema.
    EXPECT_THROW(Grammar(std::nullopt, [](std::uint64_t) { throw Refused{}; }), Refused);
}

TEST(KORVELFlashJSONGrammar, RecognitionChecksCancellationAtEveryByte) {
    const Grammar grammar = noSchemaGrammar();
    const Grammar::State start = grammar.initial();
    // Makes the transition on the opening brace a remembered one, so that the stopped token is
    // tried below on a stored transition and on one not yet computed.
    ASSERT_TRUE(grammar.advance(start, '{'));
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(grammar.initial(source.get_token()), CancellationError);
    EXPECT_THROW(grammar.advance(start, '{', source.get_token()), CancellationError);  // remembered or not
    EXPECT_THROW(grammar.advance(start, ' ', source.get_token()), CancellationError);
    // Without the token the same state still advances: the cancelled attempts left nothing behind
    // that blocks it.
    EXPECT_TRUE(grammar.advance(start, ' '));
}

TEST(KORVELFlashJSONGrammar, DeepNestingEndsAtTheStackDepthLimit) {
    const Grammar grammar = noSchemaGrammar();
    Grammar::State state = grammar.initial();
    for (char c : std::string_view("{\"a\":")) state = *grammar.advance(state, static_cast<std::uint8_t>(c));
    std::size_t levels = 0;
    const std::string code = stateComplexityCode([&] {
        // The loop has no exit of its own and ends when advance() throws. The throw comes before
        // the assignment, so state keeps the last level that fitted, and levels counts completed
        // steps only.
        for (;;) {
            state = *grammar.advance(state, '[');
            ++levels;
        }
    });
    EXPECT_EQ(code, "schema_state_complexity_exceeded");
    EXPECT_GT(levels, 1000u);
    EXPECT_TRUE(grammar.advance(state, ']'));  // the last good state is intact
}

// The closure's bounds, shown on hand-made rules so each bound is reached alone.
namespace {

using Rule = Grammar::Rule;
using Alternative = Grammar::Alternative;

// The differing first byte keeps alternatives of equal length distinct; equal ones would merge
// into one stack. The count must be at least 1, because front() needs an element.
Alternative bytes(std::size_t count, std::uint8_t first) {
    Alternative out(count, Symbol::byte('x'));
    out.front() = Symbol::byte(first);
    return out;
}

// Runs a single closure, the one behind the initial state, which starts from rule 0; the rule sets
// below therefore put their root first.
std::string closureOutcome(std::vector<Rule> rules, std::vector<std::uint64_t>* announced = nullptr) {
    JSONGrammarStateArena arena(std::move(rules), {}, 0, [&](std::uint64_t size) {
        if (announced) announced->push_back(size);
    });
    return stateComplexityCode([&] { arena.initial({}); });
}

// A root whose alternatives are `count` distinct two-byte stacks.
std::vector<Rule> wideRoot(std::size_t count) {
    Rule root;
    // The two bytes are the low and high part of i, which keeps up to 65,536 stacks apart: i = 300
    // gives 44 and 1.
    for (std::size_t i = 0; i < count; ++i) root.push_back({Symbol::byte(i % 256), Symbol::byte(i / 256)});
    return {root};
}

// A root of `count` distinct deep stacks of `length` symbols each.
std::vector<Rule> deepRoot(std::size_t count, std::size_t length) {
    Rule root;
    for (std::size_t i = 0; i < count; ++i) root.push_back(bytes(length, static_cast<std::uint8_t>(i)));
    return {root};
}

// A root of `count` alternatives, each expanding a rule of 4,000 empty alternatives: few stacks,
// many repeated visits.
std::vector<Rule> busyRoot(std::size_t count) {
    Rule root;
    // The byte after the rule keeps the root's alternatives apart, while the 4,000 empty
    // expansions of each one all fall back to the same stack. Repeats therefore cost iterations
    // but add no stacks.
    for (std::size_t i = 0; i < count; ++i) root.push_back({Symbol::rule(1), Symbol::byte(static_cast<std::uint8_t>(i))});
    return {root, Rule(4000, Alternative{})};
}

}  // namespace

TEST(KORVELFlashJSONGrammar, ClosureLimits) {
    struct Case { const char* name; std::vector<Rule> rules; std::string_view expected; };
    // The root's own stack counts too, which is why 4,095 alternatives pass and 4,096 do not. The
    // symbol total is 1 + 63 × 4,096 = 258,049 in the passing case and 262,145 in the refused one.
    // For iterations each alternative costs 1 + 4,000, so 65 of them need 1 + 65 × 4,001 = 260,066
    // and 66 need 264,067.
    const Case cases[] = {
        {"4,095 stacks", wideRoot(4095), "none"},
        {"4,096 stacks visited", wideRoot(4096), "schema_state_complexity_exceeded"},
        {"4,097 stacks pending", wideRoot(4097), "schema_state_complexity_exceeded"},
        {"stack of 4,096", deepRoot(1, 4096), "none"},
        {"stack of 4,097", deepRoot(1, 4097), "schema_state_complexity_exceeded"},
        {"1 + 63 × 4,096 symbols", deepRoot(63, 4096), "none"},
        {"1 + 64 × 4,096 symbols", deepRoot(64, 4096), "schema_state_complexity_exceeded"},
        {"260,066 iterations", busyRoot(65), "none"},
        {"264,067 iterations", busyRoot(66), "schema_state_complexity_exceeded"},
    };
    for (const auto& c : cases) EXPECT_EQ(closureOutcome(c.rules, nullptr), c.expected) << c.name;
}

TEST(KORVELFlashJSONGrammar, ClosureAnnouncesEvery1024NewSymbols) {
    // The first closure also grows the store, which announces itself; a second closure over the
    // stacks and state already interned announces only its footprints.
    const auto footprints = [](std::vector<Rule> rules) {
        std::vector<std::uint64_t> announced;
        bool recording = false;
        JSONGrammarStateArena arena(std::move(rules), {}, 0, [&](std::uint64_t bytes) {
            if (recording) announced.push_back(bytes);
        });
        arena.initial({});
        recording = true;
        arena.initial({});
        return announced;
    };
    std::vector<std::uint64_t> expected;
    // One symbol for the root and 4,096 for each stack added so far, at 64 bytes a symbol. Every
    // added stack is longer than 1,024 symbols, so each of the 63 steps is announced; the first is
    // 4,097 × 64 = 262,208.
    for (std::uint64_t k = 1; k <= 63; ++k) expected.push_back((1 + k * 4096) * 64);
    EXPECT_EQ(footprints(deepRoot(63, 4096)), expected);
    // Footprints 1 + 2k: the first announcement when it reaches 1,024 symbols, then every 1,024.
    EXPECT_EQ(footprints(wideRoot(600)), (std::vector<std::uint64_t>{1025 * 64}));
}

TEST(KORVELFlashJSONGrammar, ClosureChecksCancellationAtItsStartAndEvery64Iterations) {
    // The callback asks to stop during the first expansion; the closure notices only at its next
    // check, the 64th iteration. With 62 alternatives there are 63 iterations and no such check.
    for (std::size_t alternatives : {62, 63}) {
        std::stop_source source;
        // Stacks of 4,096 symbols make the first expansion large enough to be announced, which
        // gives the callback its moment to request the stop.
        JSONGrammarStateArena arena(deepRoot(alternatives, 4096), {}, 0, [&](std::uint64_t bytes) {
            if (bytes == 4097 * 64) source.request_stop();  // the first footprint of the closure
        });
        bool cancelled = false;
        try {
            arena.initial(source.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
        // The root takes one iteration and each alternative another, so 63 alternatives reach the
        // 64th and 62 stop one short and finish in spite of the request.
        EXPECT_EQ(cancelled, alternatives == 63) << alternatives;
        EXPECT_THROW(arena.initial(source.get_token()), CancellationError);  // checked at the start
    }
}

TEST(KORVELFlashJSONGrammar, AFailedCallbackLeavesNoTransitionBehind) {
    bool refuse = false;
    struct Refused {};
    Rule root;
    for (int i = 0; i < 600; ++i) root.push_back({Symbol::byte(static_cast<std::uint8_t>(i % 256)), Symbol::byte(i / 256)});
    // Rule 0 reads "a" and goes on with rule 1, whose 600 two-byte stacks hold 1,200 symbols. That
    // is past the 1,024 at which a closure announces itself, so the advance on "a" is sure to call
    // the callback.
    JSONGrammarStateArena arena({{Alternative{Symbol::byte('a'), Symbol::rule(1)}}, root}, {}, 0,
                                [&](std::uint64_t) {
                                    if (refuse) throw Refused{};
                                });
    const std::uint32_t start = arena.initial({});
    refuse = true;
    EXPECT_THROW(arena.advance(start, 'a', {}), Refused);
    refuse = false;
    // The same byte must now be computed afresh: a refusal or a half-filled state remembered from
    // the failed attempt would show as a wrong result here or as fewer than 600 stacks.
    const std::uint32_t next = arena.advance(start, 'a', {});
    ASSERT_NE(next, JSONGrammarStateArena::refused);
    EXPECT_EQ(arena.stacks(next).size(), 600u);
    EXPECT_EQ(arena.advance(start, 'b', {}), JSONGrammarStateArena::refused);
}

TEST(KORVELFlashJSONGrammar, CheckInputBoundsNodesDepthAndText) {
    auto nested = [](std::size_t depth) {
        KORVELFlashJSON value = KORVELFlashJSON::makeNull();
        for (std::size_t i = 0; i < depth; ++i) value = KORVELFlashJSON::makeArray({value});
        return value;
    };
    // The array itself counts as a value, so 131,071 elements make 131,072 values.
    auto wide = [](std::size_t count) { return KORVELFlashJSON::makeArray(KORVELFlashJSON::Array(count)); };
    // The length counts the content without its quotes: exactly 8,388,608 bytes still pass.
    auto text = [](std::size_t bytes) { return KORVELFlashJSON::makeString(std::string(bytes, 'x')); };
    struct Case { const char* name; KORVELFlashJSON input; std::string_view expected; };
    const Case cases[] = {
        {"depth 96", nested(96), "none"},
        {"depth 97", nested(97), "schema_complexity_exceeded"},
        {"131,072 values", wide(131071), "none"},
        {"131,073 values", wide(131072), "schema_complexity_exceeded"},
        {"8 MiB of text", text(8388608), "none"},
        {"8 MiB and one byte", text(8388609), "schema_complexity_exceeded"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stateComplexityCode([&] { Grammar::checkInput(c.input); }), c.expected) << c.name;
    }
}

TEST(KORVELFlashJSONGrammar, StoreGrowsPastAQuarterMillionStatesWithEveryGrowthAnnounced) {
    // Rule p reads one "a" and goes on with rule p + 1, so every byte reaches a new state.
    constexpr std::uint32_t length = 300000;
    std::vector<Rule> rules(length + 1);
    for (std::uint32_t p = 0; p < length; ++p) rules[p] = {{Symbol::byte('a'), Symbol::rule(p + 1)}};
    // The one alternative is empty, so the last state accepts and has no byte left to take.
    rules[length] = {Alternative{}};
    std::uint64_t announced = 0;
    JSONGrammarStateArena arena(std::move(rules), {}, 0, [&](std::uint64_t bytes) { announced += bytes; }, 16);

    // Keeps every state number, since the end of the test goes back to states whose tables were
    // given up long before.
    std::vector<std::uint32_t> path{arena.initial({})};
    for (std::uint32_t p = 0; p < length; ++p) {
        const std::uint32_t next = arena.advance(path.back(), 'a', {});
        ASSERT_NE(next, JSONGrammarStateArena::refused) << p;
        path.push_back(next);
    }
    EXPECT_TRUE(arena.accepting(path.back()));
    EXPECT_EQ(arena.advance(path.back(), 'a', {}), JSONGrammarStateArena::refused);

    const auto usage = arena.usage();
    EXPECT_EQ(usage.states, length + 1);
    // The last constructor argument caps the transition tables at 16, however many states there
    // are; the states themselves are all kept.
    EXPECT_EQ(usage.transitionTables, 16u);
    EXPECT_LE(usage.bytes, announced);
    // Early states lost their tables long ago; their transitions are computed again, to the same
    // states, and the store does not grow for it.
    for (std::uint32_t p : {0u, 1u, 150000u}) EXPECT_EQ(arena.advance(path[p], 'a', {}), path[p + 1]) << p;
    EXPECT_EQ(arena.usage().states, length + 1);
}

TEST(KORVELFlashJSONGrammar, StatesStayUsableWhileTheirTablesAreTakenOverByOtherThreads) {
    // The text below fills the array to its maxItems, so each thread walks the whole chain of item
    // positions, about 6,000 bytes.
    const Grammar grammar(KORVELFlashJSON::parse(R"({"type":"array","items":{"type":"integer"},"maxItems":3000})"), nullptr);
    std::string text = "[";
    for (int i = 0; i < 3000; ++i) text += (i ? "," : "") + std::to_string(i % 10);
    text += "]";
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            Grammar::State state = grammar.initial();
            for (char c : text) {
                const auto next = grammar.advance(state, static_cast<std::uint8_t>(c));
                // A thread that meets a refusal ends without counting itself, so a wrong
                // transition shows as fewer than six.
                if (!next) return;
                state = *next;
            }
            if (grammar.accepting(state)) ++accepted;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 6);
}
