#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashJSONKeyTracker.h"
#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELBrightArcNative/KORVELFlashTokenMask.h"
#include "KORVELBrightArcNative/KORVELFlashVocabulary.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

// Keeps one request's output inside the byte grammar of its response format or tool envelope,
// token by token: before each sampling step `allowedTokenMask` gives the tokens whose every byte
// the grammar accepts from the current state (and the end-of-sequence ids once the document is
// complete); after the choice `observe` advances the state over the token's bytes. While the
// model thinks, nothing is constrained until "</think>" has been written; the grammar applies
// from the next byte on.
//
// A mask is computed once per grammar state and kept (least recently used out, at most
// `maximumCacheBytes`), so a state met again answers at once. Computing one walks the vocabulary
// trie from the state, except where the walk stands in a string body: there the vocabulary's
// token classes (KORVELFlashTokenClasses) stand in for the plain text below, checked per state on
// the grammar's transitions. The answer is exactly the trie walk's. A byte whose state would pass
// the grammar's per-closure limits counts as refused, here and in `observe`, so that nesting
// deeper than the grammar can follow is never offered and what was written can always close.
//
// A grammar of any object (`anyObject`) cannot see the keys an object already holds, so the
// decoder keeps them beside the state (KORVELFlashJSONKeyTracker) and takes out of the grammar's
// mask every token that would write a key its object already has; such a token is refused when
// observed too. (A decoder that starts from a given state has not read the keys before it, and
// checks none.)
//
// A value used by one task at a time. Copies share the vocabulary, the grammar and the caches.
// Errors are KORVELFlashError codes, or what the guard, cancellation and the grammar throw.
class KORVELFlashConstrainedDecoder final {
public:
    static constexpr std::uint64_t maximumCacheBytes = 67108864;
    static constexpr std::uint64_t walkHeadroomBytes = 1048576;
    static constexpr std::uint64_t maximumLiveStateBytes = 67108864;

    struct Constraint {
        bool needed = false;
        std::optional<KORVELFlashJSON> schema;
        friend bool operator==(const Constraint&, const Constraint&) = default;
    };

    // Whether `request` needs a constraint, and its schema: the response format's ("json_object"
    // takes none), else the tool envelope of its active tools when one of them is strict.
    // "conflicting_output_constraints" when it has both.
    static Constraint schema(const KORVELFlashRequest& request, const BeforeAllocation& guard,
                             const std::stop_token& stop = {});

    // A decoder for `request`, or nothing when it needs no constraint. Compiles the grammar with
    // `guard` as its allocation hook. Before computing a mask the decoder checks cancellation and
    // asks `guard` once for the walk's 1 MiB of headroom together with the mask it will keep; a
    // long walk asks for 1 MiB again every 1024 steps, and for the states it holds once they grow
    // by more than 1 MiB (above 64 MiB: "schema_state_complexity_exceeded").
    static std::optional<KORVELFlashConstrainedDecoder> make(const KORVELFlashRequest& request,
                                                             std::shared_ptr<const KORVELFlashVocabulary> vocabulary,
                                                             BeforeAllocation guard, std::stop_token stop = {});
    // Where a decoder over a compiled grammar starts.
    struct Start {
        bool thinking = false;
        std::size_t thinkingSuffix = 0;                       // bytes of "</think>" already written
        std::optional<KORVELFlashJSONGrammar::State> state;  // the grammar's initial state when absent
        std::uint64_t cacheBytes = maximumCacheBytes;
    };
    KORVELFlashConstrainedDecoder(std::shared_ptr<const KORVELFlashVocabulary> vocabulary, KORVELFlashJSONGrammar grammar,
                                  Start start, BeforeAllocation guard, std::stop_token stop = {});

    // Never empty: "structured_output_no_valid_token" when nothing can follow.
    std::shared_ptr<const KORVELFlashTokenMask> allowedTokenMask();
    // The mask's ids, ascending.
    std::vector<std::int32_t> allowedTokenIDs();
    // "structured_output_incomplete" for an end-of-sequence id before the document is complete,
    // "structured_output_token_unavailable" for an id without a piece,
    // "structured_output_token_invalid" for a byte the grammar refuses (the state may then have
    // advanced over part of the token).
    void observe(std::int32_t token);

    bool thinking() const { return thinking_; }
    std::size_t thinkingSuffixLength() const { return thinkingSuffix_; }
    const KORVELFlashJSONGrammar& grammar() const { return grammar_; }
    const KORVELFlashJSONGrammar::State& state() const { return state_; }
    // Not thinking, and the grammar accepts the bytes so far.
    bool accepting() const { return !thinking_ && grammar_.accepting(state_); }
    // Accepting, and nothing but whitespace may follow: the document cannot grow any more (a
    // closing bracket, quotation mark or literal ends it; a number may still take digits).
    bool finished();


private:
    struct Caches;
    class Walk;
    void beforeComputing() const;
    std::shared_ptr<const KORVELFlashTokenMask> computeMask();
    std::shared_ptr<const KORVELFlashTokenMask> computeThinkingMask();
    std::shared_ptr<const KORVELFlashTokenMask> withoutRepeatedKeys(std::shared_ptr<const KORVELFlashTokenMask> mask);
    void feed(std::uint8_t byte);

    std::shared_ptr<const KORVELFlashVocabulary> vocabulary_;
    KORVELFlashJSONGrammar grammar_;
    KORVELFlashJSONGrammar::State state_;
    bool thinking_;
    std::size_t thinkingSuffix_ = 0;
    std::uint64_t cacheBytes_;
    BeforeAllocation guard_;
    std::stop_token stop_;
    std::shared_ptr<Caches> caches_;
    std::optional<KORVELFlashJSONKeyTracker> keys_;  // with a grammar of any object
};

}  // namespace korvel::brightarc
