/*
 * Turns a request's prompt length, token limits and memory profile into an admission: an output
 * budget, the bytes to reserve and a reason. evaluate finds how many output tokens memory allows,
 * hands that number to KORVELOutputBudgetPolicy::resolve as a cap, then converts the resolved
 * budget back into bytes. One-shot requests use the two helpers, which round in opposite
 * directions so that the reservation stays within the measured memory; incremental ones test a
 * lease instead. checkInputs resolves the same budget without a memory cap. No state is kept
 * between calls.
 */
#include "KORVELCore/Admission/LocalRequestOutputBudgetAdmissionPolicy.h"

#include <algorithm>
#include <limits>

#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "KORVELCore/Sessions/KORVELRequestFingerprint.h"
#include "KORVELCore/Admission/LocalRequestMemoryError.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

using Failure = LocalRequestMemoryError::Code;
using Reason = LocalRequestMemoryReasonCode;

// Turns an empty result of the checked arithmetic into the arithmeticOverflow error, so no caller
// goes on with a missing number.
template <class T>
T orThrowOverflow(std::optional<T> value) {
    if (!value) throw LocalRequestMemoryError(Failure::arithmeticOverflow);
    return *value;
}

// Output tokens the usable bytes hold beyond the prompt, in whole allocation blocks.
std::int64_t oneShotAdmissibleTokens(std::uint64_t usable, std::uint64_t blockBytes, std::int64_t stepTokens,
                                     std::int64_t promptTokens) {
    // The division drops a partial block, since cache is counted in whole ones. With usable 1000,
    // blockBytes 300 and stepTokens 256, 3 blocks hold 768 tokens, and a prompt of 100 leaves 668.
    // Needs a non-zero block and a positive step, which evaluate settles before calling.
    const std::uint64_t capacity = orThrowOverflow(checkedMultiply(usable / blockBytes, static_cast<std::uint64_t>(stepTokens)));
    // Clamped before the cast, because a capacity above the signed maximum would turn negative and
    // read as no room at all.
    const auto tokens = static_cast<std::int64_t>(
        std::min<std::uint64_t>(capacity, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // A negative prompt is refused by the budget resolution; it must not widen the capacity first.
    return promptTokens >= 0 && tokens > promptTokens ? tokens - promptTokens : 0;
}

// The cache of prompt + budget in whole blocks, plus the fixed bytes.
std::uint64_t oneShotReservationBytes(std::int64_t promptTokens, std::int64_t outputTokens, std::int64_t stepTokens,
                                      std::uint64_t blockBytes, std::uint64_t fixedBytes) {
    // Adding stepTokens - 1 before dividing rounds up: 100 + 668 + 255 is 1023, and 1023 / 256
    // gives 3 blocks. One more output token makes 1024 and costs a fourth block.
    auto tokens = checkedAdd(promptTokens, outputTokens);
    if (tokens) tokens = checkedAdd(*tokens, stepTokens - 1);
    const std::int64_t roundedUp = orThrowOverflow(tokens);
    const auto blocks = static_cast<std::uint64_t>(roundedUp / stepTokens);
    auto bytes = checkedMultiply(blocks, blockBytes);
    // Runs only if the multiplication gave a value, so an overflow in either step ends in the one
    // throw below.
    if (bytes) bytes = checkedAdd(*bytes, fixedBytes);
    return orThrowOverflow(bytes);
}

}  // namespace

std::string LocalRequestOutputBudgetAdmissionPolicy::lowercasedFingerprint(std::string_view text) {
    std::string result(text);
    // Tests the ASCII range directly, so the result does not depend on the locale and other bytes
    // pass unchanged.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

void LocalRequestOutputBudgetAdmissionPolicy::checkFingerprint(std::string_view transmittedTextSHA256) {
    if (!KORVELRequestFingerprint::isValidSHA256(transmittedTextSHA256)) {
        throw LocalRequestMemoryError(Failure::invalidProfile);
    }
}

void LocalRequestOutputBudgetAdmissionPolicy::checkInputs(const LocalRequestOutputBudgetArguments& arguments) {
    checkFingerprint(arguments.transmittedTextSHA256);
    const auto blockBytes = arguments.profile.bytesPerAllocationBlockUpperBound();
    if (!arguments.profile.bytesPerTokenUpperBound() || !blockBytes || *blockBytes == 0) {
        throw LocalRequestMemoryError(Failure::invalidProfile);
    }
    // Without a memory cap only the request's own inputs can fail or bound the budget.
    const auto unbounded = KORVELOutputBudgetPolicy::resolve(arguments.requestedMaxOutputTokens, arguments.exactPromptTokens,
                                                             arguments.validatedModelContextTokens,
                                                             arguments.runtimeOutputCapTokens, std::nullopt, std::nullopt);
    // resolve hands back a budget below 1 as a value, so it has to be turned into an error here.
    if (unbounded.effectiveOutputTokens < 1) throw KORVELOutputBudgetError(KORVELOutputBudgetError::Code::contextExhausted);
}

LocalRequestOutputBudgetAdmission LocalRequestOutputBudgetAdmissionPolicy::evaluate(
    const LocalRequestOutputBudgetArguments& arguments, std::optional<std::uint64_t> availableBytes,
    LocalMemoryPressure pressure, Date now) {
    const LocalRequestMemoryProfile& profile = arguments.profile;
    const auto tokenBytes = profile.bytesPerTokenUpperBound();
    const auto blockBytes = profile.bytesPerAllocationBlockUpperBound();
    // Both bounds exist only for a positive step; a zero block could not divide the memory.
    if (!tokenBytes || !blockBytes || *blockBytes == 0) throw LocalRequestMemoryError(Failure::invalidProfile);
    if (!availableBytes) throw LocalRequestMemoryError(Failure::arithmeticOverflow);

    const std::uint64_t available = *availableBytes;
    const std::uint64_t headroom = arguments.reservedHeadroomBytes;
    // An absent bound counts as zero in the arithmetic, while the calculation below keeps the
    // optional itself, so absent and zero stay distinguishable in the result.
    const std::uint64_t fixedBytes = profile.fixedBytesUpperBound.value_or(0);
    const std::int64_t stepTokens = profile.allocationStepTokens;
    const std::int64_t promptTokens = arguments.exactPromptTokens;
    // A closed gate forces the memory allowance to zero in both styles instead of throwing, so the
    // request still gets an answer with a reason.
    const bool gateOpen = !isAtLeastHigh(pressure);

    // The one-shot figure is computed, and can overflow, in both styles.
    const std::uint64_t usable =
        gateOpen && available > headroom && available - headroom >= fixedBytes ? available - headroom - fixedBytes : 0;
    // usable compares before each subtraction because unsigned values would wrap: 1500 available,
    // 400 headroom and 100 fixed bytes give 1000, while 450 available gives 0.
    std::int64_t admissibleTokens = oneShotAdmissibleTokens(usable, *blockBytes, stepTokens, promptTokens);

    std::optional<std::uint64_t> lease;
    if (arguments.incremental) {
        // An empty lease ends like one that does not fit, in zero tokens and a refusal, whereas an
        // overflow in the one-shot figure throws.
        lease = profile.incrementalReservationBytes(promptTokens, 0);
        // The comparison with available must precede the subtraction, which would otherwise wrap
        // and seem to leave ample headroom. With 1000 available and 400 headroom, a lease of 600
        // fits and 601 does not.
        const bool leaseFits = lease && *lease <= available && gateOpen && available - *lease >= headroom;
        admissibleTokens = leaseFits ? arguments.runtimeOutputCapTokens : 0;
    }

    KORVELOutputBudgetResolution budget = KORVELOutputBudgetPolicy::resolve(
        arguments.requestedMaxOutputTokens, promptTokens, arguments.validatedModelContextTokens,
        arguments.runtimeOutputCapTokens, admissibleTokens, std::nullopt);
    const std::int64_t effectiveTokens = budget.effectiveOutputTokens;

    LocalRequestOutputBudgetAdmission admission;
    std::uint64_t reservedBytes = 0;
    if (effectiveTokens < 1) {
        admission.decision = LocalMemoryAdmissionDecision::rejectUnsafe;
        // Pressure takes precedence as the reason, even when the prompt alone would have exhausted
        // the context.
        admission.reasonCode = gateOpen ? Reason::insufficientEffectiveBudget : Reason::pressureBlocksNewWork;
    } else {
        if (arguments.incremental) {
            // A positive budget under a memory cap means the lease fitted, so it exists.
            reservedBytes = *lease;
        } else {
            reservedBytes = oneShotReservationBytes(promptTokens, effectiveTokens, stepTokens, *blockBytes, fixedBytes);
            // A budget within admissibleTokens rounds up to no more blocks than usable held, so
            // this stops only a budget that went beyond that cap.
            if (reservedBytes > available || available - reservedBytes < headroom) {
                throw LocalRequestMemoryError(Failure::arithmeticOverflow);
            }
        }
        admission.decision = LocalMemoryAdmissionDecision::admit;
        admission.reasonCode = Reason::admittedCalculatedCacheUpperBound;
    }

    LocalRequestMemoryCalculation calculation;
    calculation.policyVersion = policyVersion;
    calculation.availableBytesBeforeReservation = available;
    calculation.reservedBytes = reservedBytes;
    calculation.bytesPerTokenUpperBound = *tokenBytes;
    calculation.bytesPerAllocationBlockUpperBound = *blockBytes;
    calculation.allocationStepTokens = stepTokens;
    calculation.memoryAdmissibleOutputTokens = admissibleTokens;
    calculation.fixedBytesUpperBound = profile.fixedBytesUpperBound;
    calculation.evidenceID = profile.evidenceID;
    if (arguments.incremental) calculation.usesIncrementalReservation = true;
    calculation.calculationMethod = profile.calculationMethod;

    // Copied here before the move below, so the budget and the admission both carry the same
    // figures.
    budget.memoryCalculation = calculation;
    admission.requestID = arguments.requestID;
    admission.modelID = arguments.modelID;
    admission.revision = arguments.revision;
    admission.transmittedTextSHA256 = lowercasedFingerprint(arguments.transmittedTextSHA256);
    admission.budget = std::move(budget);
    admission.calculation = std::move(calculation);
    admission.timestamp = now;
    return admission;
}

}  // namespace korvel
