// The output-budget step of the admission path: the budget the runtime resolved is stored with
// the request it was resolved for.

#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"

namespace korvel {

// Works on a copy, so the snapshot it is called on stays unchanged and the caller has to keep the
// returned one.
KORVELRequestSnapshot KORVELRequestSnapshot::applying(const KORVELOutputBudgetResolution& outputBudget) const {
    KORVELRequestSnapshot fields = *this;
    fields.parameters.requestedMaxOutputTokens = outputBudget.requestedMaxOutputTokens;
    // The effective maximum is also written to the budget below, so the two records agree: a
    // request for 4096 tokens resolved to 1024 stores 4096 and 1024 here and 1024 there.
    fields.parameters.effectiveMaxOutputTokens = outputBudget.effectiveOutputTokens;

    KORVELRequestBudget& budget = fields.budget;
    budget.exactPromptTokens = outputBudget.exactPromptTokens;
    budget.validatedModelContextTokens = outputBudget.validatedModelContextTokens;
    budget.runtimeOutputCapTokens = outputBudget.runtimeOutputCapTokens;
    budget.memoryAdmissibleOutputTokens = outputBudget.memoryAdmissibleOutputTokens;
    budget.effectiveOutputTokens = outputBudget.effectiveOutputTokens;
    budget.measurementNote = outputBudget.measurementNote();
    budget.globalSafetyCeilingTokens = outputBudget.globalSafetyCeilingTokens;
    budget.remainingValidatedContextTokens = outputBudget.remainingValidatedContextTokens;
    budget.outputBudgetReasonCodes = outputBudget.reasonCodes;
    budget.memoryCalculation = outputBudget.memoryCalculation;
    // `budget` refers into `fields`, so nothing may be written through it after this move.
    return make(std::move(fields));
}

}  // namespace korvel
