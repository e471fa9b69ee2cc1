#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "KORVELCore/StructuredOutput/JSONGrammarStateArena.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

using Grammar = KORVELFlashJSONGrammar;
using Limits = Grammar::Limits;
using Symbol = Grammar::Symbol;
using Alternative = Grammar::Alternative;
using Rule = Grammar::Rule;
using ByteRange = Grammar::ByteRange;

constexpr std::uint64_t grammarReservation = 16777216;
constexpr std::uint64_t workReservation = 1048576;
constexpr std::int64_t workPerReservation = 4096;
constexpr std::uint64_t maximumInputTextBytes = 8388608;

[[noreturn]] void failComplexity() { throw KORVELFlashError("schema_complexity_exceeded"); }

Symbol byteSymbol(char c) { return Symbol::byte(static_cast<std::uint8_t>(c)); }

}  // namespace

// MARK: - Accounting

bool Grammar::countersWithinLimits() const {
    return static_cast<std::int64_t>(rules_.size()) <= Limits::rules && compiledSymbols_ <= Limits::symbols &&
           compiledAlternatives_ <= Limits::alternatives && compiledNodes_ <= Limits::expandedNodes &&
           compilerWork_ <= Limits::compilerWork;
}

void Grammar::checkExpansion(std::int64_t rules, std::int64_t symbols, std::int64_t alternatives, std::int64_t nodes,
                             std::int64_t work) const {
    if (rules < 0 || symbols < 0 || alternatives < 0 || nodes < 0 || work < 0) failComplexity();
    if (rules > Limits::rules - static_cast<std::int64_t>(rules_.size()) ||
        symbols > Limits::symbols - compiledSymbols_ || alternatives > Limits::alternatives - compiledAlternatives_ ||
        nodes > Limits::expandedNodes - compiledNodes_ || work > Limits::compilerWork - compilerWork_) {
        failComplexity();
    }
}

void Grammar::chargeWork(std::int64_t amount) {
    if (!countersWithinLimits() || amount < 0 || amount > Limits::compilerWork - compilerWork_) failComplexity();
    const std::int64_t before = compilerWork_ / workPerReservation;
    compilerWork_ += amount;
    if (compilerWork_ / workPerReservation != before) {
        checkCancellation(*stop_);
        if (beforeAllocation_) beforeAllocation_(workReservation);
    }
}

void Grammar::chargeRule(const Rule& rule) {
    const auto alternatives = static_cast<std::int64_t>(rule.size());
    if (alternatives > Limits::alternatives - compiledAlternatives_) failComplexity();
    std::int64_t symbols = 0;
    for (const auto& alternative : rule) {
        symbols += static_cast<std::int64_t>(alternative.size());
        if (symbols > Limits::symbols - compiledSymbols_) failComplexity();
    }
    if (static_cast<std::int64_t>(rules_.size()) > Limits::rules || compiledNodes_ > Limits::expandedNodes ||
        compilerWork_ > Limits::compilerWork) {
        failComplexity();
    }
    chargeWork(alternatives + symbols + 1);
    compiledSymbols_ += symbols;
    compiledAlternatives_ += alternatives;
}

std::uint32_t Grammar::addRule(Rule rule) {
    if (static_cast<std::int64_t>(rules_.size()) >= Limits::rules || !countersWithinLimits()) failComplexity();
    chargeRule(rule);
    rules_.push_back(std::move(rule));
    return static_cast<std::uint32_t>(rules_.size() - 1);
}

void Grammar::fillRule(std::uint32_t index, Rule rule) {
    chargeRule(rule);
    rules_[index] = std::move(rule);
}

Alternative Grammar::literal(std::string_view text) {
    const auto n = static_cast<std::int64_t>(text.size());
    if (n > Limits::literalBytes - compiledLiteralBytes_ || n > Limits::symbols - compiledSymbols_ ||
        !countersWithinLimits()) {
        failComplexity();
    }
    chargeWork(n);
    compiledLiteralBytes_ += n;
    Alternative out;
    out.reserve(text.size());
    for (char c : text) out.push_back(byteSymbol(c));
    return out;
}

Symbol Grammar::rangesSymbol(std::vector<ByteRange> list) {
    auto found = std::find(rangeLists_.begin(), rangeLists_.end(), list);
    if (found != rangeLists_.end()) return Symbol::rangesAt(static_cast<std::uint32_t>(found - rangeLists_.begin()));
    rangeLists_.push_back(std::move(list));
    return Symbol::rangesAt(static_cast<std::uint32_t>(rangeLists_.size() - 1));
}

// MARK: - Base rules

// Numbers are bounded byte by byte, so that every literal the rules let through reads as a finite
// double of magnitude at most 2^53 - 1 (what a JSON value may hold), while every integer in that
// range, and the shortest text of every other value in it, still passes:
// - the integer part has at most 15 digits, or 16 digits no greater than 9007199254740991;
// - a positive exponent keeps the value below 10^15: with k integer digits (or "0"), at most
//   15 - k, written with at most two digits; a 16-digit integer part takes only exponent 0;
// - a negative exponent has one to three digits; the largest integer part takes no fraction.
std::uint32_t Grammar::addNumber(bool integer) {
    constexpr std::string_view bound = "9007199254740991";
    constexpr int freeDigits = 15;
    const Symbol digit = rangesSymbol({{'0', '9'}});
    const Symbol nonZero = rangesSymbol({{'1', '9'}});
    const auto below = [&](char c) { return rangesSymbol({{'0', static_cast<std::uint8_t>(c - 1)}}); };

    if (integer) {
        // exact[n]: exactly n more digits; upTo[n]: at most n more digits.
        std::vector<std::uint32_t> exact{addRule({{}})};
        for (int n = 1; n <= freeDigits; ++n) exact.push_back(addRule({{digit, Symbol::rule(exact.back())}}));
        std::vector<std::uint32_t> upTo{addRule({{}})};
        for (int n = 1; n < freeDigits; ++n) upTo.push_back(addRule({{}, {digit, Symbol::rule(upTo.back())}}));
        // tight[i]: i digits read, all equal to the bound's.
        std::vector<std::uint32_t> tight(bound.size() + 1);
        tight[bound.size()] = addRule({{}});
        for (std::size_t i = bound.size() - 1; i >= 1; --i) {
            Rule rule{{byteSymbol(bound[i]), Symbol::rule(tight[i + 1])}};
            if (bound[i] > '0') rule.push_back({below(bound[i]), Symbol::rule(exact[bound.size() - 1 - i])});
            tight[i] = addRule(std::move(rule));
        }
        const std::uint32_t integerPart = addRule({
            {byteSymbol('0')},
            {nonZero, Symbol::rule(upTo.back())},
            {byteSymbol(bound[0]), Symbol::rule(tight[1])},
            {rangesSymbol({{'1', static_cast<std::uint8_t>(bound[0] - 1)}}), Symbol::rule(exact[freeDigits])},
        });
        return addRule({{Symbol::rule(integerPart)}, {byteSymbol('-'), Symbol::rule(integerPart)}});
    }

    const std::uint32_t digits = addRule({});
    fillRule(digits, {{}, {digit, Symbol::rule(digits)}});
    const std::uint32_t oneOrMore = addRule({{digit, Symbol::rule(digits)}});
    const Symbol e = rangesSymbol({{'E', 'E'}, {'e', 'e'}});
    const std::uint32_t negative = addRule({{digit}, {digit, digit}, {digit, digit, digit}});
    // exponent[r] and tail[r]: the value's integer part may still grow by r decimal places.
    std::vector<std::uint32_t> exponent, tail;
    for (int r = 0; r <= freeDigits; ++r) {
        const Symbol small = rangesSymbol({{'0', static_cast<std::uint8_t>('0' + std::min(r, 9))}});
        Rule positive{{small}, {byteSymbol('0'), small}};
        if (r >= 10) positive.push_back({byteSymbol('1'), rangesSymbol({{'0', static_cast<std::uint8_t>('0' + r - 10)}})});
        const std::uint32_t positiveRule = addRule(std::move(positive));
        exponent.push_back(addRule({{},
                                    {e, byteSymbol('-'), Symbol::rule(negative)},
                                    {e, Symbol::rule(positiveRule)},
                                    {e, byteSymbol('+'), Symbol::rule(positiveRule)}}));
        tail.push_back(addRule({{Symbol::rule(exponent.back())},
                                {byteSymbol('.'), Symbol::rule(oneOrMore), Symbol::rule(exponent.back())}}));
    }
    // free[k]: k integer digits read (the first not 0), k at most 15.
    std::vector<std::uint32_t> free(freeDigits + 1);
    free[freeDigits] = addRule({{Symbol::rule(tail[0])}});
    for (int k = freeDigits - 1; k >= 1; --k) {
        free[k] = addRule({{Symbol::rule(tail[freeDigits - k])}, {digit, Symbol::rule(free[k + 1])}});
    }
    // Sixteen digits: less[i] once below the bound's first i digits, tight[i] while equal to them.
    std::vector<std::uint32_t> less(bound.size() + 1), tight(bound.size() + 1);
    less[bound.size()] = addRule({{Symbol::rule(tail[0])}});
    tight[bound.size()] = addRule({{Symbol::rule(exponent[0])}});
    for (std::size_t i = bound.size() - 1; i >= 1; --i) {
        less[i] = addRule({{digit, Symbol::rule(less[i + 1])}});
        Rule rule{{byteSymbol(bound[i]), Symbol::rule(tight[i + 1])}};
        if (bound[i] > '0') rule.push_back({below(bound[i]), Symbol::rule(less[i + 1])});
        tight[i] = addRule(std::move(rule));
    }
    const std::uint32_t integerPart = addRule({
        {byteSymbol('0'), Symbol::rule(tail[freeDigits])},
        {nonZero, Symbol::rule(free[1])},
        {byteSymbol(bound[0]), Symbol::rule(tight[1])},
        {rangesSymbol({{'1', static_cast<std::uint8_t>(bound[0] - 1)}}), Symbol::rule(less[1])},
    });
    return addRule({{Symbol::rule(integerPart)}, {byteSymbol('-'), Symbol::rule(integerPart)}});
}

Grammar::BaseRules Grammar::addBaseRules() {
    BaseRules base{};
    base.ws = addRule({});
    fillRule(base.ws, {{}, {rangesSymbol({{0x09, 0x0A}, {0x0D, 0x0D}, {0x20, 0x20}}), Symbol::rule(base.ws)}});

    const Symbol hex = rangesSymbol({{'0', '9'}, {'A', 'F'}, {'a', 'f'}});
    const Symbol d = rangesSymbol({{'D', 'D'}, {'d', 'd'}});
    const Symbol backslash = Symbol::byte(0x5C);
    const std::uint32_t escapeDigits = addRule({
        {rangesSymbol({{'0', '9'}, {'A', 'C'}, {'E', 'F'}, {'a', 'c'}, {'e', 'f'}}), hex, hex, hex},
        {d, rangesSymbol({{'0', '7'}}), hex, hex},
        {d, rangesSymbol({{'8', '9'}, {'A', 'B'}, {'a', 'b'}}), hex, hex, backslash, byteSymbol('u'), d,
         rangesSymbol({{'C', 'F'}, {'c', 'f'}}), hex, hex},
    });
    const std::uint32_t body = addRule({});
    const Symbol rest = Symbol::rule(body);
    const Symbol continuation = rangesSymbol({{0x80, 0xBF}});
    fillRule(body, {
        {Symbol::byte(0x22)},
        // DEL (0x7F) is no control character to JSON, and canonical text writes it raw.
        {rangesSymbol({{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x7F}}), rest},
        {backslash, rangesSymbol({{0x22, 0x22}, {0x2F, 0x2F}, {0x5C, 0x5C}, {'b', 'b'}, {'f', 'f'}, {'n', 'n'},
                                  {'r', 'r'}, {'t', 't'}}),
         rest},
        {backslash, byteSymbol('u'), Symbol::rule(escapeDigits), rest},
        {rangesSymbol({{0xC2, 0xDF}}), continuation, rest},
        {Symbol::byte(0xE0), rangesSymbol({{0xA0, 0xBF}}), continuation, rest},
        {rangesSymbol({{0xE1, 0xEC}, {0xEE, 0xEF}}), continuation, continuation, rest},
        {Symbol::byte(0xED), rangesSymbol({{0x80, 0x9F}}), continuation, rest},
        {Symbol::byte(0xF0), rangesSymbol({{0x90, 0xBF}}), continuation, continuation, rest},
        {rangesSymbol({{0xF1, 0xF3}}), continuation, continuation, continuation, rest},
        {Symbol::byte(0xF4), rangesSymbol({{0x80, 0x8F}}), continuation, continuation, rest},
    });
    base.string = addRule({{Symbol::byte(0x22), rest}});

    base.integer = addNumber(true);
    base.number = addNumber(false);

    const Alternative trueLiteral = literal("true");
    const Alternative falseLiteral = literal("false");
    const Alternative nullLiteral = literal("null");
    const Symbol ws = Symbol::rule(base.ws);
    base.value = addRule({});
    base.members = addRule({});
    const std::uint32_t elements = addRule({});
    const Symbol value = Symbol::rule(base.value);
    const std::uint32_t memberTail = addRule({{}, {byteSymbol(','), ws, Symbol::rule(base.members)}});
    const std::uint32_t elementTail = addRule({{}, {byteSymbol(','), ws, Symbol::rule(elements)}});
    fillRule(base.members, {{Symbol::rule(base.string), ws, byteSymbol(':'), ws, value, ws, Symbol::rule(memberTail)}});
    fillRule(elements, {{value, ws, Symbol::rule(elementTail)}});
    fillRule(base.value, {
        {Symbol::rule(base.string)},
        {Symbol::rule(base.number)},
        trueLiteral,
        falseLiteral,
        nullLiteral,
        {byteSymbol('{'), ws, byteSymbol('}')},
        {byteSymbol('{'), ws, Symbol::rule(base.members), byteSymbol('}')},
        {byteSymbol('['), ws, byteSymbol(']')},
        {byteSymbol('['), ws, Symbol::rule(elements), byteSymbol(']')},
    });
    return base;
}

// MARK: - Construction

Grammar::KORVELFlashJSONGrammar(const std::optional<KORVELFlashJSON>& schema, BeforeAllocation beforeAllocation,
                                const std::stop_token& stop)
    : beforeAllocation_(std::move(beforeAllocation)), stop_(&stop) {
    checkCancellation(stop);
    if (beforeAllocation_) beforeAllocation_(grammarReservation);
    if (schema) {
        checkInput(*schema, stop);
        const std::uint64_t textBytes = schema->json().size();
        const auto reservation = checkedMultiply(textBytes, std::uint64_t{64});
        if (!reservation) throw KORVELFlashError("schema_memory_unavailable");
        if (beforeAllocation_) beforeAllocation_(*reservation);
    }
    const BaseRules base = addBaseRules();
    const Symbol ws = Symbol::rule(base.ws);
    if (schema) {
        const std::uint32_t start = compileRoot(*schema, base);
        root_ = addRule({{ws, Symbol::rule(start), ws}});
        checkClosureBounds();
    } else {
        anyObject_ = true;
        root_ = addRule({
            {ws, byteSymbol('{'), ws, byteSymbol('}'), ws},
            {ws, byteSymbol('{'), ws, Symbol::rule(base.members), byteSymbol('}'), ws},
        });
    }
    stop_ = nullptr;
    arena_ = std::make_shared<JSONGrammarStateArena>(std::move(rules_), std::move(rangeLists_), root_, beforeAllocation_);
    rules_.clear();
    rangeLists_.clear();
}

const std::vector<Rule>& Grammar::rules() const { return arena_->rules(); }
std::uint32_t Grammar::root() const { return root_; }
const std::vector<ByteRange>& Grammar::ranges(std::uint32_t listIndex) const {
    return arena_->rangeLists().at(listIndex);
}

// MARK: - Closure bounds

// The closure of a stack whose top is rule R visits R's stack, then for each alternative the
// stacks its leading symbols open: a terminal's one, a rule's own closure (each of its stacks
// above the alternative's remaining symbols), and past a rule that derives the empty text, the
// closure of what follows it. An alternative that derives the empty text reaches the stack below,
// which is counted once, by whoever owns it. The byte after such a closure is read by every
// stack of it whose terminal takes the byte, and each goes on to the closure of what follows its
// terminal: that sum, taken over all the closure's terminals whatever their bytes, bounds the
// next closure. The counts follow each path without merging the stacks that paths share, so they
// bound from above what recognition meets at one byte (but for the few stacks of the context
// around R); symbols are counted above the stack below R.
void Grammar::checkClosureBounds() const {
    // Counts stop growing here, far past every limit and far from overflowing.
    static constexpr std::int64_t cap = std::int64_t{1} << 40;
    const auto add = [](std::int64_t a, std::int64_t b) { return std::min<std::int64_t>(cap, a + b); };
    const auto multiply = [](std::int64_t a, std::int64_t b) {
        return b != 0 && a > cap / b ? cap : std::min<std::int64_t>(cap, a * b);
    };
    const std::size_t count = rules_.size();

    // Which rules derive the empty text: passes in index order, as rules mostly lead with the
    // rules made before them.
    std::vector<bool> nullable(count, false);
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t r = 0; r < count; ++r) {
            if (nullable[r]) continue;
            for (const Alternative& alternative : rules_[r]) {
                const bool empty = std::all_of(alternative.begin(), alternative.end(), [&](Symbol symbol) {
                    return symbol.kind() == Symbol::Case::rule && nullable[symbol.payload()];
                });
                if (empty) {
                    nullable[r] = true;
                    changed = true;
                    break;
                }
            }
        }
        if (stop_) checkCancellation(*stop_);
    }

    struct Bound {
        std::int64_t stacks = 0;   // visited by the closure
        std::int64_t symbols = 0;  // in those stacks, above the stack below
        std::int64_t next = 0;     // visited by the closure after any one byte
    };
    std::vector<Bound> bounds(count);
    enum : std::uint8_t { unvisited, open, done };
    std::vector<std::uint8_t> mark(count, unvisited);
    // A rule met again on its own path adds its one stack.
    const auto ruleBound = [&](std::uint32_t rule) { return mark[rule] == done ? bounds[rule] : Bound{1, 1, 0}; };
    // The closure of the symbols of `alternative` from `from` on, above the stack below.
    const auto sequenceBound = [&](const Alternative& alternative, std::size_t from) {
        Bound total;
        const std::size_t length = alternative.size();
        for (std::size_t j = from; j < length; ++j) {
            const Symbol symbol = alternative[j];
            const auto above = static_cast<std::int64_t>(length - j - 1);
            if (symbol.kind() != Symbol::Case::rule) {
                total.stacks = add(total.stacks, 1);
                total.symbols = add(total.symbols, above + 1);
                break;
            }
            const Bound inner = ruleBound(symbol.payload());
            total.stacks = add(total.stacks, inner.stacks);
            total.symbols = add(total.symbols, add(inner.symbols, multiply(inner.stacks, above)));
            total.next = add(total.next, inner.next);
            if (!nullable[symbol.payload()]) break;
        }
        return total;
    };
    const auto boundOf = [&](std::uint32_t r) {
        Bound total{1, 1, 0};
        for (const Alternative& alternative : rules_[r]) {
            const Bound leading = sequenceBound(alternative, 0);
            total.stacks = add(total.stacks, leading.stacks);
            total.symbols = add(total.symbols, leading.symbols);
            total.next = add(total.next, leading.next);
            // Each terminal this alternative leads with goes on to what follows it.
            for (std::size_t j = 0; j < alternative.size(); ++j) {
                const Symbol symbol = alternative[j];
                if (symbol.kind() != Symbol::Case::rule) {
                    total.next = add(total.next, sequenceBound(alternative, j + 1).stacks);
                    break;
                }
                if (!nullable[symbol.payload()]) break;
            }
        }
        return total;
    };
    std::vector<std::pair<std::uint32_t, bool>> pending;  // rule, its leading rules pushed
    std::int64_t steps = 0;
    for (std::uint32_t start = 0; start < count; ++start) {
        if (mark[start] != unvisited) continue;
        pending.push_back({start, false});
        while (!pending.empty()) {
            const auto [rule, expanded] = pending.back();
            if (++steps % 4096 == 0 && stop_) checkCancellation(*stop_);
            if (!expanded && mark[rule] != unvisited) {
                pending.pop_back();
                continue;
            }
            if (expanded) {
                pending.pop_back();
                const Bound bound = boundOf(rule);
                bounds[rule] = bound;
                mark[rule] = done;
                // The stack below, once, when the rule may end at once.
                const std::int64_t below = nullable[rule] ? 1 : 0;
                if (add(bound.stacks, below) > Limits::stateStacks || add(bound.next, 1) > Limits::stateStacks ||
                    bound.symbols > Limits::closureSymbols) {
                    throw KORVELFlashError("schema_state_complexity_exceeded");
                }
                continue;
            }
            pending.back().second = true;
            mark[rule] = open;
            for (const Alternative& alternative : rules_[rule]) {
                for (const Symbol symbol : alternative) {
                    if (symbol.kind() != Symbol::Case::rule) break;
                    if (mark[symbol.payload()] == unvisited) pending.push_back({symbol.payload(), false});
                    if (!nullable[symbol.payload()]) break;
                }
            }
        }
    }
}

// MARK: - Input check

void Grammar::checkInput(const KORVELFlashJSON& input, const std::stop_token& stop) {
    struct Entry {
        const KORVELFlashJSON* value;
        std::int64_t depth;
    };
    std::vector<Entry> stack{{&input, 0}};
    std::int64_t nodes = 0;
    std::uint64_t textBytes = 0;
    while (!stack.empty()) {
        const Entry entry = stack.back();
        stack.pop_back();
        if (nodes >= Limits::inputNodes || entry.depth > Limits::nestingDepth) failComplexity();
        ++nodes;
        if (nodes % 64 == 0) checkCancellation(stop);
        const auto remaining = static_cast<std::int64_t>(stack.size());
        if (const auto* members = entry.value->object()) {
            if (static_cast<std::int64_t>(members->size()) > Limits::inputNodes - nodes - remaining) failComplexity();
            for (const auto& [key, member] : *members) {
                textBytes += key.size();
                stack.push_back({&member, entry.depth + 1});
            }
        } else if (const auto* elements = entry.value->array()) {
            if (static_cast<std::int64_t>(elements->size()) > Limits::inputNodes - nodes - remaining) failComplexity();
            for (const auto& element : *elements) stack.push_back({&element, entry.depth + 1});
        } else if (const auto* text = entry.value->string()) {
            textBytes += text->size();
        }
        if (textBytes > maximumInputTextBytes) failComplexity();
    }
}

// MARK: - Recognition

Grammar::State Grammar::initial(const std::stop_token& stop) const {
    return State(arena_.get(), arena_->initial(stop));
}

std::optional<Grammar::State> Grammar::advance(const State& state, std::uint8_t byte, const std::stop_token& stop) const {
    if (state.arena_ != arena_.get()) throw std::invalid_argument("The state belongs to another grammar.");
    checkCancellation(stop);
    const std::uint32_t next = arena_->advance(state.id_, byte, stop);
    if (next == JSONGrammarStateArena::refused) return std::nullopt;
    return State(arena_.get(), next);
}

bool Grammar::accepting(const State& state) const {
    if (state.arena_ != arena_.get()) throw std::invalid_argument("The state belongs to another grammar.");
    return arena_->accepting(state.id_);
}

std::uint64_t Grammar::State::estimatedStorageBytes() const { return arena_->estimatedStorageBytes(id_); }

std::vector<std::vector<Symbol>> Grammar::State::stacks() const { return arena_->stacks(id_); }

}  // namespace korvel
