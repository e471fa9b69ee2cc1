/*
 * Tests how a requested output maximum is reduced to the number of tokens a reply may use, and how
 * that decision is explained. Resolving checks the inputs in a set order, then applies the global
 * ceiling, the context remainder, the runtime cap and the memory cap in turn, recording reason
 * codes on the way. The result also renders a written note whose sentences depend on which inputs
 * were known. The final test covers storage of the result as JSON, its equality and its hashing.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"

using namespace korvel;

namespace {

using Code = KORVELOutputBudgetReasonCode;
using Failure = KORVELOutputBudgetError::Code;
using Tokens = std::optional<std::int64_t>;
// Also passed as the runtime cap in most cases, where it is too high to lower the result, so the
// other limits can be seen alone.
constexpr std::int64_t ceiling = 262144;

// The byte figures agree with each other: a block is 256 x 55584 = 14229504 bytes, and six blocks
// plus a fixed part of 118038544 make the 203415568 reserved. The two optional arguments select
// the wording of the note.
LocalRequestMemoryCalculation calculation(std::optional<bool> incremental, std::optional<std::uint64_t> fixed) {
    LocalRequestMemoryCalculation value;
    value.policyVersion = 5;
    value.availableBytesBeforeReservation = 8589934592;
    value.reservedBytes = 203415568;
    value.bytesPerTokenUpperBound = 55584;
    value.bytesPerAllocationBlockUpperBound = 14229504;
    value.allocationStepTokens = 256;
    value.memoryAdmissibleOutputTokens = 4000;
    value.fixedBytesUpperBound = fixed;
    value.evidenceID = "evidence";
    value.usesIncrementalReservation = incremental;
    value.calculationMethod = "Counted by hand.";
    return value;
}

}  // namespace

// A requested value of zero means automatic, which starts from the context window, or from the
// ceiling if the window is unknown. A limit leaves its "applied" code only if it lowers the value
// reached so far.
TEST(KORVELOutputBudgetPolicy, CapsApplyInOrderAndOnlyBitingOnesLeaveCodes) {
    struct Case {
        const char* name;
        std::int64_t requested;
        Tokens prompt, context;
        std::int64_t runtimeCap;
        Tokens memoryCap;
        std::int64_t configured;
        Tokens remaining;
        std::int64_t effective;
        std::vector<Code> codes;
    };
    // In "runtime then memory", 1000 is under the 8092 left by the context, then falls to 500 and
    // to 300, leaving a code at each drop. In the tie, runtime and memory caps equal the 8092
    // already reached and leave none. A prompt longer than the context gives a remainder of 0, not
    // a negative number. Once the context is exhausted, a zero memory cap lowers nothing, so
    // memoryExhausted appears without memoryCapApplied. If either prompt or context is unknown, no
    // remainder exists and the fallback code is used.
    const std::vector<Case> cases = {
        {"automatic within context", 0, 100, 8192, ceiling, {}, 8192, 8092, 8092,
         {Code::automaticMaximum, Code::validatedContextRemainderApplied}},
        {"explicit above ceiling, unknown context", 300000, {}, {}, ceiling, {}, ceiling, {}, ceiling,
         {Code::explicitMaximum, Code::globalSafetyCeilingApplied, Code::unknownContextFallback}},
        {"automatic clipped by ceiling adds no code", 0, 100, 1048576, ceiling, {}, ceiling, 1048476, ceiling,
         {Code::automaticMaximum}},
        {"explicit exactly at ceiling", ceiling, {}, {}, ceiling, {}, ceiling, {}, ceiling,
         {Code::explicitMaximum, Code::unknownContextFallback}},
        {"prompt beyond context", 0, 9000, 8192, ceiling, {}, 8192, 0, 0,
         {Code::automaticMaximum, Code::validatedContextRemainderApplied, Code::contextExhausted}},
        {"memory cap zero", 0, 100, 8192, ceiling, 0, 8192, 8092, 0,
         {Code::automaticMaximum, Code::validatedContextRemainderApplied, Code::memoryCapApplied, Code::memoryExhausted}},
        {"memory cap zero after context exhausted", 0, 8192, 8192, ceiling, 0, 8192, 0, 0,
         {Code::automaticMaximum, Code::validatedContextRemainderApplied, Code::contextExhausted, Code::memoryExhausted}},
        {"tie keeps the earlier limit", 0, 100, 8192, 8092, 8092, 8192, 8092, 8092,
         {Code::automaticMaximum, Code::validatedContextRemainderApplied}},
        {"runtime then memory", 1000, 100, 8192, 500, 300, 1000, 8092, 300,
         {Code::explicitMaximum, Code::runtimeCapApplied, Code::memoryCapApplied}},
        {"prompt known, context unknown", 0, 100, {}, ceiling, {}, ceiling, {}, ceiling,
         {Code::automaticMaximum, Code::unknownContextFallback}},
        {"context known, prompt unknown", 0, {}, 4096, ceiling, {}, 4096, {}, 4096,
         {Code::automaticMaximum, Code::unknownContextFallback}},
    };
    for (const auto& c : cases) {
        const auto r = KORVELOutputBudgetPolicy::resolve(c.requested, c.prompt, c.context, c.runtimeCap, c.memoryCap, {});
        EXPECT_EQ(r.configuredOutputCapTokens, c.configured) << c.name;
        EXPECT_EQ(r.remainingValidatedContextTokens, c.remaining) << c.name;
        EXPECT_EQ(r.effectiveOutputTokens, c.effective) << c.name;
        // A request is admitted exactly when at least one output token is left.
        EXPECT_EQ(r.isAdmitted(), c.effective > 0) << c.name;
        EXPECT_EQ(r.reasonCodes, c.codes) << c.name;
        EXPECT_EQ(r.isAutomatic, c.requested == 0) << c.name;
        EXPECT_EQ(r.exactPromptTokens, c.prompt) << c.name;  // recorded even when the context is unknown
        EXPECT_EQ(r.validatedModelContextTokens, c.context) << c.name;
        EXPECT_EQ(r.memoryAdmissibleOutputTokens, c.memoryCap) << c.name;
        EXPECT_EQ(r.globalSafetyCeilingTokens, ceiling) << c.name;
    }
}

TEST(KORVELOutputBudgetPolicy, FirstInvalidInputIsThrown) {
    struct Case {
        std::int64_t requested;
        Tokens prompt, context;
        std::int64_t runtimeCap;
        Tokens memoryCap;
        Failure failure;
        const char* text;
    };
    // Inputs after the failing one are left invalid too, so each row shows which check comes
    // first, not merely that it exists. The rows also mark the bounds: a prompt of 0 passes but a
    // context of 0 does not, absent values skip their checks, and a runtime cap of 1 is accepted.
    const std::vector<Case> cases = {
        {-1, -1, 0, 0, -1, Failure::invalidRequestedMaximum, "The requested maximum output token value cannot be negative."},
        {0, -1, 0, 0, -1, Failure::invalidExactPromptTokens, "The exact prompt-token count is invalid."},
        {0, 0, 0, 0, -1, Failure::invalidModelContext, "The selected model context-window value is invalid."},
        {0, {}, {}, 0, -1, Failure::invalidRuntimeCap, "The Local runtime output cap is invalid."},
        {0, {}, {}, 1, -1, Failure::invalidMemoryCap, "The request-specific memory output cap is invalid."},
    };
    // Reaching ADD_FAILURE means resolve accepted the input. The expected message labels the
    // failure, since the rows have no name.
    for (const auto& c : cases) {
        try {
            KORVELOutputBudgetPolicy::resolve(c.requested, c.prompt, c.context, c.runtimeCap, c.memoryCap, {});
            ADD_FAILURE() << c.text;
        } catch (const KORVELOutputBudgetError& error) {
            EXPECT_EQ(error.code, c.failure) << c.text;
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

TEST(KORVELOutputBudgetResolution, MeasurementNoteSentences) {
    // The shared opening for every note with an automatic maximum, 100 prompt tokens and an
    // 8192-token context. It ends with a space so the memory sentence can follow directly.
    const std::string automaticContext =
        "Configured output value zero resolved from the selected model's validated context capability. The global "
        "safety ceiling is 262144 tokens. The loaded model tokenizer produced 100 prompt tokens against a validated "
        "8192-token context window, leaving 8092 tokens. The Local runtime cap is 262144 tokens. ";
    EXPECT_EQ(KORVELOutputBudgetPolicy::resolve(0, 100, 8192, ceiling, {}, {}).measurementNote(),
              "Configured output value zero resolved from the selected model's validated context capability. The "
              "global safety ceiling is 262144 tokens. The loaded model tokenizer produced 100 prompt tokens against a "
              "validated 8192-token context window, leaving 8092 tokens. The Local runtime cap is 262144 tokens. A "
              "request-specific memory-admissible token cap is not yet available; the load-memory policy and runtime "
              "cap remain enforced. The effective output maximum is 8092 tokens.");

    // The memory cap of 4000 is still reported although the runtime cap of 1000 decides the
    // result. Without a calculation the note says that byte evidence is unavailable.
    EXPECT_EQ(KORVELOutputBudgetPolicy::resolve(300000, 100, {}, 1000, 4000, {}).measurementNote(),
              "An explicit configured output maximum was evaluated. The global safety ceiling is 262144 tokens. Exact "
              "remaining model context was unavailable; the finite global fallback was used before other caps. The "
              "Local runtime cap is 1000 tokens. The request-specific memory-admissible cap is 4000 tokens; detailed "
              "byte calculation evidence is unavailable. The effective output maximum is 1000 tokens.");

    // An unset incremental flag gives the reservation wording, with the allowance sentence because
    // a fixed part is present. The next check has no fixed part and must lose only that sentence.
    EXPECT_EQ(KORVELOutputBudgetPolicy::resolve(0, 100, 8192, ceiling, 4000, calculation({}, 118038544)).measurementNote(),
              automaticContext +
                  "The request-specific memory-admissible cap is 4000 tokens. 203415568 bytes are reserved from "
                  "8589934592 bytes available before admission, using an upper bound of 55584 bytes per token in "
                  "256-token allocation steps. A fixed 118038544-byte bounded-cache allowance is included. Method: "
                  "Counted by hand. The effective output maximum is 4000 tokens.");
    EXPECT_EQ(KORVELOutputBudgetPolicy::resolve(0, 100, 8192, ceiling, 4000, calculation({}, {})).measurementNote(),
              automaticContext +
                  "The request-specific memory-admissible cap is 4000 tokens. 203415568 bytes are reserved from "
                  "8589934592 bytes available before admission, using an upper bound of 55584 bytes per token in "
                  "256-token allocation steps. Method: Counted by hand. The effective output maximum is 4000 tokens.");

    // The incremental sentence wins even without a memory cap.
    EXPECT_EQ(KORVELOutputBudgetPolicy::resolve(0, 100, 8192, ceiling, {}, calculation(true, {})).measurementNote(),
              automaticContext +
                  "The initial physical cache lease is 203415568 bytes. Additional cache blocks require a fresh memory "
                  "grant during generation; the logical reply ceiling is not a promise that the entire continuation "
                  "fits physical memory. The effective output maximum is 8092 tokens.");
}

// Admission and the note can be worked out from the other fields, so they stay out of the JSON;
// decoding must still produce an equal value.
TEST(KORVELOutputBudgetResolution, DerivedValuesAreNotWrittenAndHashingFollowsEquality) {
    const auto resolution = KORVELOutputBudgetPolicy::resolve(0, 100, 8192, ceiling, 4000, calculation(true, 7));
    const JSON encoded = toJSON(resolution);
    EXPECT_FALSE(encoded.contains("isAdmitted"));
    EXPECT_FALSE(encoded.contains("measurementNote"));
    EXPECT_EQ(encoded["memoryCalculation"]["usesIncrementalReservation"], true);
    const auto decoded = decodeJSON<KORVELOutputBudgetResolution>(encoded);
    EXPECT_EQ(decoded, resolution);

    // The decoded copy collapses into the original only if equal values also hash equally. A field
    // added to equality or hashing has to keep that agreement.
    std::unordered_set<KORVELOutputBudgetResolution> set{resolution, decoded};
    EXPECT_EQ(set.size(), 1u);
    auto reordered = resolution;
    // The codes run from automaticMaximum to memoryCapApplied, as 8092 is cut to 4000, so swapping
    // the ends really changes the list. Order is part of equality.
    std::swap(reordered.reasonCodes.front(), reordered.reasonCodes.back());
    auto otherCalculation = resolution;
    // The calculation was supplied above, so the optional can be dereferenced. One byte of
    // difference inside it must make the whole result unequal, giving three entries in the set.
    otherCalculation.memoryCalculation->reservedBytes += 1;
    set.insert(reordered);
    set.insert(otherCalculation);
    EXPECT_EQ(set.size(), 3u);
    // Pins the exact key text, since a value saved under one key is not found under another.
    EXPECT_EQ(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, "advanced.manualMaximumOutputTokens");
}
