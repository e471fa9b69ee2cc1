// One constrained-decoding mask step: every token of a 248,320-entry byte vocabulary is fed, byte
// by byte, from one grammar state; a token is allowed when none of its bytes is refused. Prints the
// first (cold) step, which fills the transition tables, and the median of later steps, with the
// heap allocations counted inside the steady steps; then the same step as a walk of a token trie.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELModelFixtures/SyntheticVocabulary.h"

namespace {
// Measures how long a JSON grammar takes to decide, for a whole vocabulary, which tokens may come
// next. The vocabulary is packed into one buffer and a trie is built from it once; each run then
// brings the grammar to a state with a prefix and fills a mask in two ways, token by token and by
// walking the trie. The two masks are compared and a difference is printed. The replaced operator
// new adds to this counter, and each step reports how far it moved, so allocations by other
// threads would count too.
std::atomic<std::uint64_t> allocationCount{0};
}

// The counting allocator hands out malloc'd memory, so delete must free it; GCC cannot see that
// the two replacements belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for zero bytes, which would look like exhausted memory here, so at
    // least one byte is requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korvel::KORVELFlashJSONGrammar;

struct StepResult {
    double milliseconds;
    std::size_t allowed;
    std::uint64_t allocations;
};

// The steady steps are taken by value because they get sorted: for the trie walk, `first` refers
// to the front of the caller's same vector, and sorting that in place would change it. There must
// be at least one steady step; with 21, the median is index 10.
void report(const char* prefix, const char* how, const StepResult& first, std::vector<StepResult> steady,
            std::size_t vocabularySize) {
    std::sort(steady.begin(), steady.end(), [](auto& a, auto& b) { return a.milliseconds < b.milliseconds; });
    std::uint64_t allocations = 0;
    for (const auto& s : steady) allocations += s.allocations;
    std::printf("from %-9s %-15s first %6.2f ms, median %6.2f ms, min %6.2f ms; %zu of %zu allowed; "
                "%llu allocations in %zu steps\n",
                prefix, how, first.milliseconds, steady[steady.size() / 2].milliseconds, steady.front().milliseconds,
                first.allowed, vocabularySize, static_cast<unsigned long long>(allocations), steady.size());
}

// The vocabulary as a sampler keeps it: all token bytes in one buffer, token t at
// bytes[offsets[t] ..< offsets[t + 1]].
struct FlatVocabulary {
    std::vector<std::uint8_t> bytes;
    // The leading 0 gives one more offset than tokens, so every token has an end: \"ab\" and \"c\"
    // give 0, 2, 3.
    std::vector<std::uint32_t> offsets{0};
    std::size_t size() const { return offsets.size() - 1; }
};

// The mask must already have an entry for each token; it is not resized here, so the step's
// allocation count holds none for it.
StepResult maskStep(const KORVELFlashJSONGrammar& grammar, const KORVELFlashJSONGrammar::State& from,
                    const FlatVocabulary& vocabulary, std::vector<std::uint8_t>& mask) {
    const std::uint64_t allocationsBefore = allocationCount.load();
    const auto start = std::chrono::steady_clock::now();
    std::size_t allowed = 0;
    for (std::size_t t = 0; t < vocabulary.size(); ++t) {
        KORVELFlashJSONGrammar::State state = from;
        bool ok = true;
        // A token without bytes skips this loop and counts as allowed. The trie agrees, since such
        // a token ends at the root, which is always visited.
        for (std::uint32_t i = vocabulary.offsets[t]; i < vocabulary.offsets[t + 1]; ++i) {
            const auto next = grammar.advance(state, vocabulary.bytes[i]);
            if (!next) {
                ok = false;
                break;
            }
            state = *next;
        }
        mask[t] = ok;
        allowed += ok;
    }
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(end - start).count(), allowed,
            allocationCount.load() - allocationsBefore};
}

// The same vocabulary as a byte trie, so that a shared prefix is fed once per step, as a sampler
// walking its token trie does. Children of a node are contiguous.
struct TokenTrie {
    struct Node {
        std::uint32_t firstChild = 0;
        std::uint32_t childCount = 0;
        std::int32_t token = -1;  // the token ending here, if any
        std::uint8_t byte = 0;
    };
    std::vector<Node> nodes;

    explicit TokenTrie(const FlatVocabulary& vocabulary) {
        std::vector<std::uint32_t> order(vocabulary.size());
        for (std::uint32_t t = 0; t < order.size(); ++t) order[t] = t;
        auto text = [&](std::uint32_t t) {
            return std::string_view(reinterpret_cast<const char*>(vocabulary.bytes.data()) + vocabulary.offsets[t],
                                    vocabulary.offsets[t + 1] - vocabulary.offsets[t]);
        };
        // Sorting puts tokens with a common prefix side by side and a token before its own
        // extensions; build relies on both.
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return text(a) < text(b); });
        nodes.push_back({});
        build(0, 0, order.size(), 0, order, text);
    }

    template <typename Text>
    void build(std::uint32_t node, std::size_t begin, std::size_t end, std::size_t depth,
               const std::vector<std::uint32_t>& order, const Text& text) {
        // Tokens in this range share their first `depth` bytes, so one that ends here is the
        // shortest and comes first. A node holds a single token id, so token texts must be
        // distinct.
        if (begin < end && text(order[begin]).size() == depth) nodes[node].token = static_cast<std::int32_t>(order[begin++]);
        std::vector<std::pair<std::size_t, std::size_t>> groups;
        for (std::size_t i = begin; i < end;) {
            std::size_t j = i;
            while (j < end && text(order[j])[depth] == text(order[i])[depth]) ++j;
            groups.emplace_back(i, j);
            i = j;
        }
        const auto first = static_cast<std::uint32_t>(nodes.size());
        nodes[node].firstChild = first;
        nodes[node].childCount = static_cast<std::uint32_t>(groups.size());
        // All children are appended before any recursion, which keeps them contiguous. For \"a\",
        // \"ab\" and \"b\", the root is 0, a is 1, b is 2, and the b below a becomes 3. Nodes are
        // reached by index because push_back can move them.
        for (const auto& group : groups) {
            Node child;
            child.byte = static_cast<std::uint8_t>(text(order[group.first])[depth]);
            nodes.push_back(child);
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            build(first + static_cast<std::uint32_t>(g), groups[g].first, groups[g].second, depth + 1, order, text);
        }
    }
};

StepResult trieMaskStep(const KORVELFlashJSONGrammar& grammar, const KORVELFlashJSONGrammar::State& from,
                        const TokenTrie& trie, std::vector<std::uint8_t>& mask,
                        std::vector<std::pair<std::uint32_t, KORVELFlashJSONGrammar::State>>& stack) {
    const std::uint64_t allocationsBefore = allocationCount.load();
    const auto start = std::chrono::steady_clock::now();
    // The walk writes only the tokens it reaches, so marks from the previous step must be cleared
    // first.
    std::fill(mask.begin(), mask.end(), 0);
    std::size_t allowed = 0;
    stack.clear();
    stack.emplace_back(0, from);
    while (!stack.empty()) {
        const auto [index, state] = stack.back();
        stack.pop_back();
        const TokenTrie::Node& node = trie.nodes[index];
        if (node.token >= 0) {
            mask[static_cast<std::size_t>(node.token)] = 1;
            ++allowed;
        }
        for (std::uint32_t c = node.firstChild; c < node.firstChild + node.childCount; ++c) {
            // A refused byte leaves the child off the stack, which rules out every token below it
            // with one grammar call.
            if (const auto next = grammar.advance(state, trie.nodes[c].byte)) stack.emplace_back(c, *next);
        }
    }
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(end - start).count(), allowed,
            allocationCount.load() - allocationsBefore};
}

void run(const KORVELFlashJSONGrammar& grammar, const char* prefix, const FlatVocabulary& vocabulary,
         const TokenTrie& trie) {
    KORVELFlashJSONGrammar::State state = grammar.initial();
    // The result is dereferenced unchecked, so the grammar must accept every byte of the prefix.
    for (const char* c = prefix; *c; ++c) state = *grammar.advance(state, static_cast<std::uint8_t>(*c));
    std::vector<std::uint8_t> mask(vocabulary.size());
    // The token loop goes first, so it alone can meet this state's transitions unfilled; the trie
    // walk's first step already follows 22 passes.
    const StepResult cold = maskStep(grammar, state, vocabulary, mask);
    std::vector<StepResult> steady;
    for (int i = 0; i < 21; ++i) steady.push_back(maskStep(grammar, state, vocabulary, mask));
    std::vector<std::uint8_t> trieMask(vocabulary.size());
    std::vector<std::pair<std::uint32_t, KORVELFlashJSONGrammar::State>> stack;
    // Each node is pushed at most once per walk, so this capacity is enough and the stack never
    // grows inside a timed step.
    stack.reserve(trie.nodes.size());
    std::vector<StepResult> walked;
    for (int i = 0; i < 21; ++i) walked.push_back(trieMaskStep(grammar, state, trie, trieMask, stack));
    if (trieMask != mask) std::printf("the trie walk and the token loop disagree\n");
    report(prefix, "token by token", cold, steady, vocabulary.size());
    report(prefix, "trie walk", walked.front(), walked, vocabulary.size());
}

}  // namespace

int main() {
    FlatVocabulary vocabulary;
    for (const auto& token : korvel::models::fixtures::syntheticVocabulary(248320)) {
        vocabulary.bytes.insert(vocabulary.bytes.end(), token.begin(), token.end());
        // Each entry is the end of one token and the start of the next. Offsets are 32-bit, so all
        // token bytes together must stay below 4 GiB.
        vocabulary.offsets.push_back(static_cast<std::uint32_t>(vocabulary.bytes.size()));
    }
    std::printf("vocabulary: %zu tokens, %zu bytes\n", vocabulary.size(), vocabulary.bytes.size());
    const KORVELFlashJSONGrammar grammar(std::nullopt, nullptr);
    const TokenTrie trie(vocabulary);
    std::printf("trie: %zu nodes\n", trie.nodes.size());
    // The three prefixes stop at different points of a document: where a value must begin, inside
    // a string, and after a digit in an array, where the number may go on or end.
    run(grammar, "{\"a\":", vocabulary, trie);
    run(grammar, "{\"a\":\"", vocabulary, trie);
    run(grammar, "{\"a\":[1", vocabulary, trie);
    return 0;
}
