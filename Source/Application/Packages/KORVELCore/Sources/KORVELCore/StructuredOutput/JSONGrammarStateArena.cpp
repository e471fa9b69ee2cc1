#include "KORVELCore/StructuredOutput/JSONGrammarStateArena.h"

#include <algorithm>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel {

namespace {

using Limits = KORVELFlashJSONGrammar::Limits;
using Symbol = KORVELFlashJSONGrammar::Symbol;

constexpr std::uint32_t emptyStack = 0;

[[noreturn]] void failStateComplexity() { throw KORVELFlashError("schema_state_complexity_exceeded"); }

bool isRule(std::uint32_t code) { return Symbol::fromCode(code).kind() == Symbol::Case::rule; }

}  // namespace

std::size_t JSONGrammarStateArena::VectorHash::operator()(const std::vector<std::uint32_t>& ids) const {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint32_t id : ids) hash = (hash ^ id) * 0x100000001b3ull;
    return static_cast<std::size_t>(hash);
}

JSONGrammarStateArena::JSONGrammarStateArena(std::vector<Grammar::Rule> rules,
                                             std::vector<std::vector<Grammar::ByteRange>> rangeLists,
                                             std::uint32_t root, BeforeAllocation beforeAllocation)
    : rules_(std::move(rules)), rangeLists_(std::move(rangeLists)), root_(root),
      beforeAllocation_(std::move(beforeAllocation)) {
    ruleSpans_.reserve(rules_.size());
    for (const auto& rule : rules_) {
        ruleSpans_.push_back({static_cast<std::uint32_t>(alternatives_.size()), static_cast<std::uint32_t>(rule.size())});
        for (const auto& alternative : rule) {
            alternatives_.push_back(
                {static_cast<std::uint32_t>(alternativeSymbols_.size()), static_cast<std::uint32_t>(alternative.size())});
            for (Symbol symbol : alternative) alternativeSymbols_.push_back(symbol.code());
        }
    }
    rangeMasks_.reserve(rangeLists_.size());
    for (const auto& list : rangeLists_) {
        std::array<std::uint64_t, 4> mask{};
        for (auto range : list) {
            for (unsigned b = range.low; b <= range.high; ++b) mask[b / 64] |= std::uint64_t{1} << (b % 64);
        }
        rangeMasks_.push_back(mask);
    }
    stackNodes_.push_back({0, 0, 0});  // the empty stack
    visitedMark_.push_back(0);
}

JSONGrammarStateArena::~JSONGrammarStateArena() = default;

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

std::uint32_t JSONGrammarStateArena::push(std::uint32_t symbol, std::uint32_t rest) {
    const std::uint64_t key = (std::uint64_t{symbol} << 32) | rest;
    auto [position, inserted] = stackIndex_.try_emplace(key, static_cast<std::uint32_t>(stackNodes_.size()));
    if (inserted) {
        if (stackNodes_.size() >= maximumStacks) {
            stackIndex_.erase(position);
            failStateComplexity();
        }
        stackNodes_.push_back({symbol, rest, stackNodes_[rest].length + 1});
        visitedMark_.push_back(0);
    }
    return position->second;
}

std::uint32_t JSONGrammarStateArena::initial(const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    work_.clear();
    work_.push_back(push(Symbol::rule(root_).code(), emptyStack));
    return closure(stop);
}

std::uint32_t JSONGrammarStateArena::advanceSlowly(std::uint32_t state, std::uint8_t byte, const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    StateNode& node = ownedChunks_[state / stateChunkSize][state % stateChunkSize];
    // Another thread may have filled the entry while this one waited for the lock.
    const std::uint32_t known = node.transitions[byte].load(std::memory_order_acquire);
    if (known != unknownTransition) return known;
    work_.clear();
    for (std::uint32_t i = 0; i < node.stackCount; ++i) {
        const std::uint32_t stack = stateStacks_[node.firstStack + i];
        if (stack == emptyStack) continue;
        const StackNode& top = stackNodes_[stack];
        if (matches(top.top, byte)) work_.push_back(top.rest);
    }
    const std::uint32_t next = work_.empty() ? refused : closure(stop);
    node.transitions[byte].store(next, std::memory_order_release);
    return next;
}

std::uint32_t JSONGrammarStateArena::closure(const std::stop_token& stop) {
    checkCancellation(stop);
    if (++generation_ == 0) {
        std::fill(visitedMark_.begin(), visitedMark_.end(), 0);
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
        if (visitedMark_[stack] == generation_) continue;
        visitedMark_[stack] = generation_;
        ++visitedCount;
        visitedSymbols += length;
        if (visitedSymbols + pending > Limits::closureSymbols) failStateComplexity();

        const StackNode node = stackNodes_[stack];
        if (stack == emptyStack || !isRule(node.top)) {
            result_.push_back(stack);
            continue;
        }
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
            if (footprint - charged >= 1024) {
                if (beforeAllocation_) beforeAllocation_(static_cast<std::uint64_t>(footprint) * 64);
                charged = footprint;
            }
            std::uint32_t built = node.rest;
            for (std::uint32_t i = alternative.count; i-- > 0;) {
                built = push(alternativeSymbols_[alternative.first + i], built);
            }
            work_.push_back(built);
            pending += newLength;
        }
    }
    std::sort(result_.begin(), result_.end());
    return internState(result_);
}

std::uint32_t JSONGrammarStateArena::internState(std::vector<std::uint32_t>& sortedStacks) {
    if (auto found = stateIndex_.find(sortedStacks); found != stateIndex_.end()) return found->second;
    const std::uint32_t id = stateCount_;
    if (id / stateChunkSize >= maximumStateChunks) failStateComplexity();
    if (id % stateChunkSize == 0) {
        ownedChunks_.reserve(ownedChunks_.size() + 1);
        ownedChunks_.push_back(std::make_unique<StateNode[]>(stateChunkSize));
    }
    StateNode& node = ownedChunks_[id / stateChunkSize][id % stateChunkSize];
    for (auto& entry : node.transitions) entry.store(unknownTransition, std::memory_order_relaxed);
    node.firstStack = static_cast<std::uint32_t>(stateStacks_.size());
    node.stackCount = static_cast<std::uint32_t>(sortedStacks.size());
    std::uint64_t symbols = 0;
    for (std::uint32_t stack : sortedStacks) {
        symbols += stackNodes_[stack].length;
        if (stack == emptyStack) node.accepting = true;
    }
    node.storageBytes = 64 * symbols + 128 * std::uint64_t{node.stackCount} + 256;
    stateStacks_.insert(stateStacks_.end(), sortedStacks.begin(), sortedStacks.end());
    stateIndex_.emplace(sortedStacks, id);
    if (id % stateChunkSize == 0) {
        stateChunks_[id / stateChunkSize].store(ownedChunks_.back().get(), std::memory_order_release);
    }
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
        std::reverse(symbols.begin(), symbols.end());
        out.push_back(std::move(symbols));
    }
    return out;
}

}  // namespace korvel
