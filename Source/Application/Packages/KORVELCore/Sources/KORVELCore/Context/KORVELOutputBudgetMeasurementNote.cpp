// The plain-language explanation of a resolved output budget, stored with the turn's request
// snapshot and shown to the user. Its wording is part of stored Sessions: change no sentence.

#include <string>

#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"

namespace korvel {

namespace {

// Two overloads let signed and unsigned 64-bit values print without a conversion between them;
// std::to_string adds no digit grouping.
std::string number(std::int64_t value) { return std::to_string(value); }
std::string number(std::uint64_t value) { return std::to_string(value); }

// Appends one of four explanations; the first case that fits returns, so the order matters.
// Incremental reservation is tested first and hides the memory cap even when one is set.
void appendMemorySentence(std::string& note, const KORVELOutputBudgetResolution& budget) {
    const auto& calculation = budget.memoryCalculation;
    if (calculation && calculation->usesIncrementalReservation == true) {
        note += "The initial physical cache lease is " + number(calculation->reservedBytes) +
                " bytes. Additional cache blocks require a fresh memory grant during generation; the logical reply "
                "ceiling is not a promise that the entire continuation fits physical memory.";
        return;
    }
    // Without a cap, any calculation present goes unreported; past this point the cap can be
    // dereferenced.
    if (!budget.memoryAdmissibleOutputTokens) {
        note += "A request-specific memory-admissible token cap is not yet available; the load-memory policy and "
                "runtime cap remain enforced.";
        return;
    }
    const std::string cap = number(*budget.memoryAdmissibleOutputTokens);
    if (!calculation) {
        note += "The request-specific memory-admissible cap is " + cap +
                " tokens; detailed byte calculation evidence is unavailable.";
        return;
    }
    note += "The request-specific memory-admissible cap is " + cap + " tokens. " + number(calculation->reservedBytes) +
            " bytes are reserved from " + number(calculation->availableBytesBeforeReservation) +
            " bytes available before admission, using an upper bound of " +
            number(calculation->bytesPerTokenUpperBound) + " bytes per token in " +
            number(calculation->allocationStepTokens) + "-token allocation steps.";
    // Starts with a space because the sentence before it ends without one, as does the method text
    // below.
    if (calculation->fixedBytesUpperBound) {
        note += " A fixed " + number(*calculation->fixedBytesUpperBound) + "-byte bounded-cache allowance is included.";
    }
    note += " Method: " + calculation->calculationMethod;
}

}  // namespace

// Reads the stored fields and recalculates nothing, so a decoded resolution is described by the
// values it carries.
std::string KORVELOutputBudgetResolution::measurementNote() const {
    std::string note = isAutomatic
                           ? "Configured output value zero resolved from the selected model's validated context capability."
                           : "An explicit configured output maximum was evaluated.";
    note += " The global safety ceiling is " + number(globalSafetyCeilingTokens) + " tokens. ";
    // All three values are needed before any is dereferenced. `resolve` sets the remainder only
    // when prompt and context are both known, but a decoded resolution can lack any one of them.
    // With a prompt of 1000 and a context of 4096 the sentence ends "leaving 3096 tokens".
    if (!exactPromptTokens || !validatedModelContextTokens || !remainingValidatedContextTokens) {
        note += "Exact remaining model context was unavailable; the finite global fallback was used before other caps.";
    } else {
        note += "The loaded model tokenizer produced " + number(*exactPromptTokens) + " prompt tokens against a validated " +
                number(*validatedModelContextTokens) + "-token context window, leaving " +
                number(*remainingValidatedContextTokens) + " tokens.";
    }
    // The trailing space separates this sentence from the memory explanation, which adds no
    // leading space of its own.
    note += " The Local runtime cap is " + number(runtimeOutputCapTokens) + " tokens. ";
    appendMemorySentence(note, *this);
    note += " The effective output maximum is " + number(effectiveOutputTokens) + " tokens.";
    return note;
}

}  // namespace korvel
