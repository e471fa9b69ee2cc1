/*
 * Checks how the memory ledger admits or refuses a request's output budget and what it then holds
 * for the request. Arguments from request() go to reserveRequestOutputBudget, which returns a
 * decision with its calculation and budget, or throws for a cancelled, malformed or duplicate
 * request. A one-shot request holds the bytes for its whole output at once, while an incremental
 * one starts with a small lease. An admitted lease lowers what later requests in the same manager
 * can get until it is released, so the order of calls within a test matters. Each test builds its
 * own manager.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELCore/Admission/LocalRequestMemoryError.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;
using Code = KORVELOutputBudgetReasonCode;
using Decision = LocalMemoryAdmissionDecision;
using Reason = LocalRequestMemoryReasonCode;
using Failure = LocalRequestMemoryError::Code;

// Has the length and digits of a SHA-256 hex string, which is the form the ledger accepts.
const std::string fingerprint(64, 'a');

// The BrightArc figures: 55584 bytes per token, 256-token blocks of 14229504 bytes, 118038544
// fixed bytes.
LocalRequestMemoryProfile brightArcProfile() {
    LocalRequestMemoryProfile profile;
    profile.attentionLayerCount = 12;
    profile.keyValueHeadCount = 2;
    profile.keyHeadDimension = 256;
    profile.valueHeadDimension = 256;
    profile.bytesPerElementUpperBound = 4;
    profile.allocationStepTokens = 256;
    profile.fixedBytesUpperBound = 118038544;
    // Added after the product of the fields above: 12 × 2 × (256 + 256) × 4 = 49152, and 49152 +
    // 6432 = 55584.
    profile.additionalBytesPerTokenUpperBound = 6432;
    profile.evidenceID = "KORVEL-BRIGHTARC-CACHE-UPPERBOUND-V1:CM-TEST:rev";
    profile.calculationMethod = "Pinned figures.";
    return profile;
}

// A maximum of 0 asks for the automatic one, which the budget records as automaticMaximum. Every
// call draws a new request ID, so a test that retries, cancels or releases a request must keep the
// returned arguments.
LocalRequestOutputBudgetArguments request(bool incremental, std::int64_t prompt = 1000) {
    LocalRequestOutputBudgetArguments arguments;
    arguments.requestID = UUID::random();
    arguments.modelID = "CM-TEST";
    arguments.revision = "rev";
    arguments.requestedMaxOutputTokens = 0;
    arguments.exactPromptTokens = prompt;
    arguments.transmittedTextSHA256 = fingerprint;
    arguments.validatedModelContextTokens = 262144;
    arguments.runtimeOutputCapTokens = 262144;
    arguments.reservedHeadroomBytes = 2 * GiB;
    arguments.profile = brightArcProfile();
    arguments.incremental = incremental;
    return arguments;
}

// 10 GiB of budget: 64 GiB machine, 10 GiB configured, 4 GiB reserve.
LocalMemorySafetyManager ledger(std::uint64_t configured = 10 * GiB) {
    // The machine less its reserve leaves 60 GiB, so the configured 10 GiB is the limit that
    // applies.
    return {64 * GiB, configured, 4 * GiB, LocalMemoryPressure::normal};
}

// Reduces a thrown LocalRequestMemoryError to its code, and gives an empty optional when there is
// none, so a call that wrongly succeeds fails the comparison.
template <class F>
std::optional<Failure> memoryFailure(F&& call) {
    const auto error = test::thrownError<LocalRequestMemoryError>(std::forward<F>(call));
    return error ? std::optional<Failure>(error->code) : std::nullopt;
}

}  // namespace

TEST(LocalRequestOutputBudgetAdmission, WorkedExampleOneShot) {
    auto manager = ledger();
    const auto arguments = request(false);
    const auto admission = manager.reserveRequestOutputBudget(arguments);
    EXPECT_EQ(admission.decision, Decision::admit);
    EXPECT_EQ(admission.reasonCode, Reason::admittedCalculatedCacheUpperBound);
    // 10 GiB less 2 GiB headroom and the fixed bytes leaves 8471896048 bytes, which is 595 whole
    // blocks. These hold 152320 tokens, and the prompt takes 1000 of them.
    EXPECT_EQ(admission.calculation.memoryAdmissibleOutputTokens, 151320);  // 595 blocks × 256 − 1000
    EXPECT_EQ(admission.calculation.reservedBytes, 8584593424u);        // 595 blocks + fixed bytes
    EXPECT_EQ(admission.calculation.availableBytesBeforeReservation, 10 * GiB);
    EXPECT_EQ(admission.calculation.policyVersion, 5);
    EXPECT_EQ(admission.calculation.bytesPerTokenUpperBound, 55584u);
    EXPECT_EQ(admission.calculation.bytesPerAllocationBlockUpperBound, 14229504u);
    EXPECT_EQ(admission.calculation.fixedBytesUpperBound, 118038544u);
    EXPECT_EQ(admission.calculation.evidenceID, arguments.profile.evidenceID);
    EXPECT_EQ(admission.calculation.calculationMethod, "Pinned figures.");
    EXPECT_FALSE(admission.calculation.usesIncrementalReservation);
    // The smallest limit wins: the context leaves 262144 − 1000 = 261144 tokens and memory allows
    // 151320, so both reductions appear in the codes, memory last.
    EXPECT_EQ(admission.budget.effectiveOutputTokens, 151320);
    EXPECT_EQ(admission.budget.reasonCodes,
              (std::vector{Code::automaticMaximum, Code::validatedContextRemainderApplied, Code::memoryCapApplied}));
    EXPECT_EQ(admission.budget.memoryCalculation, admission.calculation);
    EXPECT_EQ(admission.requestID, arguments.requestID);
    // The flag is left out of a one-shot record altogether, not written as false.
    EXPECT_FALSE(toJSON(admission)["calculation"].contains("usesIncrementalReservation"));

    // The reservation counts at once.
    EXPECT_EQ(manager.requestReservationBytes(arguments.requestID), 8584593424u);
    // Headroom is a condition for admission and not part of the lease, so only the reserved bytes
    // leave the available figure.
    EXPECT_EQ(manager.snapshot()->availableBytes, 10 * GiB - 8584593424u);
    EXPECT_EQ(manager.requestGrowthBytes(arguments.requestID, 1), std::nullopt);  // one-shot: no growth
}

TEST(LocalRequestOutputBudgetAdmission, WorkedExampleIncrementalAndItsRefusal) {
    auto manager = ledger();
    const auto arguments = request(true);
    const auto admission = manager.reserveRequestOutputBudget(arguments);
    EXPECT_EQ(admission.decision, Decision::admit);
    // The lease covers the prompt but not the possible output: 1000 tokens are 4 blocks, plus 2
    // more, plus the fixed bytes, 6 × 14229504 + 118038544.
    EXPECT_EQ(admission.calculation.reservedBytes, 203415568u);
    EXPECT_EQ(admission.calculation.memoryAdmissibleOutputTokens, 262144);
    // Memory no longer limits the output, so the context remainder of 261144 decides and
    // memoryCapApplied is missing from the codes.
    EXPECT_EQ(admission.budget.effectiveOutputTokens, 261144);
    EXPECT_EQ(admission.budget.reasonCodes, (std::vector{Code::automaticMaximum, Code::validatedContextRemainderApplied}));
    EXPECT_NE(admission.budget.measurementNote().find("The initial physical cache lease is 203415568 bytes."),
              std::string::npos);
    EXPECT_NE(canonicalJSONText(toJSON(admission.calculation)).find("\"usesIncrementalReservation\":true"),
              std::string::npos);
    EXPECT_EQ(manager.requestReservationBytes(arguments.requestID), 203415568u);

    // Refused for pressure, the record still says incremental.
    manager.setPressure(LocalMemoryPressure::high);
    // Uses a new request ID, so the refusal comes from the pressure and not from the lease still
    // held by the first request.
    const auto refused = manager.reserveRequestOutputBudget(request(true));
    EXPECT_EQ(refused.decision, Decision::rejectUnsafe);
    EXPECT_EQ(refused.reasonCode, Reason::pressureBlocksNewWork);
    EXPECT_EQ(refused.calculation.reservedBytes, 0u);
    EXPECT_EQ(refused.calculation.usesIncrementalReservation, true);
    EXPECT_NE(canonicalJSONText(toJSON(refused)).find("\"usesIncrementalReservation\":true"), std::string::npos);
    EXPECT_EQ(manager.reserveRequestOutputBudget(request(false)).reasonCode, Reason::pressureBlocksNewWork);
    // The first request's lease also outlives the change of pressure: high pressure stops new work
    // but takes back nothing already granted.
    EXPECT_EQ(manager.snapshot()->pendingReservationBytes, 203415568u);  // refusals stored nothing
}

TEST(LocalRequestOutputBudgetAdmission, RefusalsLeaveNoReservation) {
    struct Case {
        const char* name;
        bool incremental;
        std::int64_t prompt;
        std::uint64_t headroom;
        LocalMemoryPressure pressure;
        Decision decision;
        Reason reason;
    };
    // A prompt of 262144 tokens leaves no room for output in a context of the same size. Headroom
    // of 10 GiB uses up the whole budget, so equality already refuses. The critical case sets
    // headroom to 0, so that pressure is the only reason left. Elevated pressure still admits both
    // kinds.
    const std::vector<Case> cases = {
        {"prompt fills the context, one-shot", false, 262144, 2 * GiB, LocalMemoryPressure::normal,
         Decision::rejectUnsafe, Reason::insufficientEffectiveBudget},
        {"prompt fills the context, incremental", true, 262144, 2 * GiB, LocalMemoryPressure::normal,
         Decision::rejectUnsafe, Reason::insufficientEffectiveBudget},
        {"available equals headroom, one-shot", false, 1000, 10 * GiB, LocalMemoryPressure::normal,
         Decision::rejectUnsafe, Reason::insufficientEffectiveBudget},
        {"available equals headroom, incremental", true, 1000, 10 * GiB, LocalMemoryPressure::normal,
         Decision::rejectUnsafe, Reason::insufficientEffectiveBudget},
        {"critical, one-shot", false, 1000, 0, LocalMemoryPressure::critical, Decision::rejectUnsafe,
         Reason::pressureBlocksNewWork},
        {"elevated admits", false, 1000, 2 * GiB, LocalMemoryPressure::elevated, Decision::admit,
         Reason::admittedCalculatedCacheUpperBound},
        {"elevated admits, incremental", true, 1000, 2 * GiB, LocalMemoryPressure::elevated, Decision::admit,
         Reason::admittedCalculatedCacheUpperBound},
    };
    for (const auto& c : cases) {
        // A new ledger for each case keeps an admitted lease from shrinking the budget of the next
        // one.
        auto manager = ledger();
        manager.setPressure(c.pressure);
        auto arguments = request(c.incremental, c.prompt);
        arguments.reservedHeadroomBytes = c.headroom;
        const auto admission = manager.reserveRequestOutputBudget(arguments);
        EXPECT_EQ(admission.decision, c.decision) << c.name;
        EXPECT_EQ(admission.reasonCode, c.reason) << c.name;
        // A lease must exist exactly when the request was admitted.
        EXPECT_EQ(manager.requestReservationBytes(arguments.requestID).has_value(), c.decision == Decision::admit)
            << c.name;
        if (c.decision == Decision::admit) continue;
        EXPECT_EQ(admission.calculation.reservedBytes, 0u) << c.name;
        EXPECT_EQ(admission.budget.effectiveOutputTokens, 0) << c.name;
        EXPECT_EQ(manager.snapshot()->availableBytes, 10 * GiB) << c.name;
    }
    // A filled context says why in the budget's last code (while memory alone would admit).
    auto manager = ledger();
    // 8192 tokens are only 32 blocks, about 455 MB, far below the budget. The table's 262144
    // tokens would need 1024 blocks, over 14 GB, and so would exhaust memory as well.
    auto filled = request(false, 8192);
    filled.validatedModelContextTokens = 8192;
    const auto admission = manager.reserveRequestOutputBudget(filled);
    EXPECT_EQ(admission.reasonCode, Reason::insufficientEffectiveBudget);
    EXPECT_EQ(admission.budget.reasonCodes,
              (std::vector{Code::automaticMaximum, Code::validatedContextRemainderApplied, Code::contextExhausted}));
}

TEST(LocalRequestOutputBudgetAdmission, ErrorsAndTheirOrder) {
    auto manager = ledger();

    // Cancelled before reservation: the mark is consumed by the first attempt, the next admits.
    const auto cancelled = request(true);
    // The request is not known to the ledger yet; the call leaves a mark under its ID that a later
    // reservation finds.
    EXPECT_TRUE(manager.cancelPreparedRequest(cancelled.requestID));
    // Caught by hand because the message is checked too, and memoryFailure returns only the code.
    try {
        manager.reserveRequestOutputBudget(cancelled);
        ADD_FAILURE();
    } catch (const LocalRequestMemoryError& error) {
        EXPECT_EQ(error.description(), "The request was cancelled before Local memory admission completed.");
    }
    // This lease stays held on purpose: the duplicate check further down needs it.
    EXPECT_EQ(manager.reserveRequestOutputBudget(cancelled).decision, Decision::admit);

    // The mark is looked at before anything else, and consumed even when the request is malformed.
    auto malformed = request(true);
    malformed.transmittedTextSHA256 = "not a fingerprint";
    manager.cancelPreparedRequest(malformed.requestID);
    EXPECT_EQ(memoryFailure([&] { manager.reserveRequestOutputBudget(malformed); }), Failure::requestCancelled);
    // The same arguments now fail on the fingerprint, which shows that the first attempt used up
    // the mark.
    EXPECT_EQ(memoryFailure([&] { manager.reserveRequestOutputBudget(malformed); }), Failure::invalidProfile);

    // The operation the scheduler uses to refuse a cancelled request up front.
    const UUID marked = UUID::random();
    // Looking for a mark that was never set is no error and gives false. A mark answers true once,
    // then is gone.
    EXPECT_FALSE(manager.consumeCancellationMark(marked));
    manager.cancelPreparedRequest(marked);
    EXPECT_TRUE(manager.consumeCancellationMark(marked));
    EXPECT_FALSE(manager.consumeCancellationMark(marked));

    // Fingerprints: upper case is accepted and stored lower-case; 63 characters are not.
    auto upper = request(false);
    upper.transmittedTextSHA256 = std::string(64, 'F');
    // This one-shot request takes nearly all the memory that is left, down to its 2 GiB headroom,
    // and holds it through the next checks.
    EXPECT_EQ(manager.reserveRequestOutputBudget(upper).transmittedTextSHA256, std::string(64, 'f'));
    auto shortPrint = request(false);
    shortPrint.transmittedTextSHA256 = std::string(63, 'a');
    EXPECT_EQ(memoryFailure([&] { manager.reserveRequestOutputBudget(shortPrint); }), Failure::invalidProfile);

    // A second admission under a held identifier; after release it proceeds again.
    EXPECT_EQ(memoryFailure([&] { manager.reserveRequestOutputBudget(cancelled); }), Failure::duplicateRequest);
    manager.releaseRequest(cancelled.requestID);
    // The one-shot lease still leaves 2352037872 bytes available. Less the 2 GiB headroom that is
    // 204554224, just above the 203415568 this lease needs, so the release before it is also what
    // makes room.
    EXPECT_EQ(manager.reserveRequestOutputBudget(cancelled).decision, Decision::admit);
    manager.releaseRequest(cancelled.requestID);
    manager.releaseRequest(upper.requestID);

    // A profile without bounds.
    auto noBounds = request(false);
    // A zero dimension leaves the profile without a per-token figure, which throws instead of
    // giving a refusal record.
    noBounds.profile.keyHeadDimension = 0;
    EXPECT_EQ(memoryFailure([&] { manager.reserveRequestOutputBudget(noBounds); }), Failure::invalidProfile);

    // Budget inputs are the resolution's to refuse.
    auto badCap = request(true);
    // A zero cap and a negative prompt throw KORVELOutputBudgetError, a different type from the
    // ledger's own errors, so memoryFailure does not fit here.
    badCap.runtimeOutputCapTokens = 0;
    EXPECT_THROW(manager.reserveRequestOutputBudget(badCap), KORVELOutputBudgetError);
    auto negativePrompt = request(false, -5);
    EXPECT_THROW(manager.reserveRequestOutputBudget(negativePrompt), KORVELOutputBudgetError);
    // All admitted requests were released above, so zero shows that none of the failed calls left
    // a lease behind.
    EXPECT_EQ(manager.snapshot()->pendingReservationBytes, 0u);

    // A ledger without totals (maximum lowered below what is loaded).
    ASSERT_TRUE(manager.commit(*manager.reserveLoad("CM-A", "r", LocalMemoryEnvelope{"CM-A", "r", 3 * GiB, "e", false})
                                    .reservationID));
    // The order matters: 3 GiB must be committed while the maximum still allows it, and only then
    // can the maximum drop below it. The ledger then has no available figure to compute with,
    // which is reported as arithmeticOverflow and not as a refusal.
    manager.setConfiguredMaxBytes(2 * GiB);
    EXPECT_EQ(memoryFailure([&] { manager.reserveRequestOutputBudget(request(true)); }), Failure::arithmeticOverflow);
}

TEST(LocalRequestOutputBudgetAdmission, HugeFiguresNeitherWrapNorAdmitWithoutALease) {
    // Blocks of 2^62 bytes: one-shot fits a single block; the incremental lease (three blocks of
    // 2^61 tokens) cannot even be counted, which refuses rather than admits without a lease.
    LocalMemorySafetyManager huge(UINT64_MAX, UINT64_MAX, 0, LocalMemoryPressure::normal);
    auto arguments = request(false);
    arguments.reservedHeadroomBytes = 0;
    arguments.profile.attentionLayerCount = 1;
    arguments.profile.keyValueHeadCount = 1;
    arguments.profile.keyHeadDimension = 1;
    arguments.profile.valueHeadDimension = 1;
    arguments.profile.bytesPerElementUpperBound = 1;
    // With both optional figures gone, a token costs 1 × 1 × (1 + 1) × 1 = 2 bytes, so a block of
    // 2^61 tokens is exactly 2^62 bytes.
    arguments.profile.additionalBytesPerTokenUpperBound.reset();
    arguments.profile.fixedBytesUpperBound.reset();
    arguments.profile.allocationStepTokens = std::int64_t{1} << 61;

    const auto oneShot = huge.reserveRequestOutputBudget(arguments);
    EXPECT_EQ(oneShot.decision, Decision::admit);
    // UINT64_MAX holds three whole blocks of 2^62 bytes, one byte short of a fourth.
    EXPECT_EQ(oneShot.calculation.memoryAdmissibleOutputTokens, 3 * (std::int64_t{1} << 61) - 1000);
    EXPECT_EQ(oneShot.budget.effectiveOutputTokens, 261144);
    // The lease follows the effective output and not what memory would allow: 1000 + 261144 tokens
    // fit in one block, though three were available.
    EXPECT_EQ(oneShot.calculation.reservedBytes, std::uint64_t{1} << 62);

    // A new ID avoids the duplicate error, because the one-shot lease is still held. What remains
    // is UINT64_MAX − 2^62, one byte less than three blocks.
    arguments.requestID = UUID::random();
    arguments.incremental = true;
    const auto incremental = huge.reserveRequestOutputBudget(arguments);
    EXPECT_EQ(incremental.decision, Decision::rejectUnsafe);
    EXPECT_EQ(incremental.reasonCode, Reason::insufficientEffectiveBudget);
    EXPECT_EQ(incremental.budget.reasonCodes.back(), Code::memoryExhausted);
}

TEST(LocalRequestOutputBudgetAdmission, JSONFormRoundTrips) {
    auto manager = ledger();
    const auto admission = manager.reserveRequestOutputBudget(request(false));
    const JSON encoded = toJSON(admission);
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    EXPECT_EQ(encoded["decision"], "admit");
    EXPECT_EQ(encoded["reasonCode"], "admittedCalculatedCacheUpperBound");
    EXPECT_TRUE(encoded["timestamp"].is_number());
    // The calculation appears twice in the record, and both copies must be written alike.
    EXPECT_EQ(encoded["budget"]["memoryCalculation"], encoded["calculation"]);
    EXPECT_EQ(decodeJSON<LocalRequestOutputBudgetAdmission>(encoded), admission);
    // The hash must survive coding as well, since equal values have to hash equally to work as
    // keys in unordered containers.
    EXPECT_EQ(std::hash<LocalRequestOutputBudgetAdmission>{}(decodeJSON<LocalRequestOutputBudgetAdmission>(encoded)),
              std::hash<LocalRequestOutputBudgetAdmission>{}(admission));
    // Each key is removed from a new copy, so every failure belongs to one missing key.
    for (const char* key : {"requestID", "budget", "calculation", "decision", "timestamp"}) {
        JSON missing = encoded;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<LocalRequestOutputBudgetAdmission>(missing), DecodingError) << key;
    }
    JSON stored = encoded;
    stored["reasonCode"] = "reservationMismatch";  // stored vocabulary, never produced
    EXPECT_EQ(decodeJSON<LocalRequestOutputBudgetAdmission>(stored).reasonCode, Reason::reservationMismatch);
    // Differs from the accepted spelling only in its first letter: names are matched by case, and
    // an unknown one throws instead of falling back to a default.
    stored["reasonCode"] = "ReservationMismatch";
    EXPECT_THROW(decodeJSON<LocalRequestOutputBudgetAdmission>(stored), DecodingError);
}
