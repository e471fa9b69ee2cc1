/*
 * Checks how a resolved output budget is stamped onto a request snapshot. The policy turns the
 * requested limit, prompt size, context size and caps into a budget, and applying returns a new
 * snapshot with that budget's values. Limits and reason codes are replaced, measured sizes and
 * sampling settings stay, and the source snapshot is not changed. A second stamp on the first
 * result shows that absent values clear earlier ones.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"

using namespace korvel;

namespace {

using Code = KORVELOutputBudgetReasonCode;

// A direct-text request with sizes, sampling settings, a persona without a friendly name's copy,
// and reason codes from an earlier resolution.
KORVELRequestSnapshot prepared() {
    auto fields = KORVELRequestSnapshot::directTextNoMemory(UUID::random(), Date{100}, "CM-A", "r1", "Héllo", 4096,
                                                             std::nullopt);
    fields.parameters.temperature = 0.7;
    fields.parameters.topP = 0.9;
    fields.parameters.seed = 42;
    fields.budget.provisionalContextCharacterLimit = 12000;
    // These differ from the direct prompt's own 5 characters and 6 bytes, so mixing up the two
    // pairs of sizes would show.
    fields.budget.transmittedCharacters = 30;
    fields.budget.transmittedUTF8Bytes = 31;
    fields.budget.outputBudgetReasonCodes =
        std::vector{Code::explicitMaximum, Code::runtimeCapApplied, Code::memoryCapApplied, Code::memoryExhausted};
    KORVELPersonaSnapshot persona;
    persona.profileID = "korvel-personal-companion";
    persona.userFriendlyName = "Ana";
    fields.persona = persona;
    return fields;  // assigned after construction: no friendly name of its own yet
}

}  // namespace

TEST(KORVELRequestSnapshotOutputBudget, StampsTheBudgetAndKeepsEverythingElse) {
    const KORVELRequestSnapshot original = prepared();
    // The name must be absent here, or the later check for "Ana" would not prove that applying
    // filled it in.
    ASSERT_FALSE(original.userFriendlyName);
    LocalRequestMemoryCalculation calculation;
    calculation.reservedBytes = 203415568;
    calculation.usesIncrementalReservation = true;
    // A request of 0 means automatic. The context leaves 8192 - 100 = 8092 tokens, which is below
    // both caps of 262144, so 8092 becomes the effective limit and the context remainder is the
    // reason given.
    const auto budget = KORVELOutputBudgetPolicy::resolve(0, 100, 8192, 262144, 262144, calculation);
    const KORVELRequestSnapshot applied = original.applying(budget);

    EXPECT_EQ(applied.parameters.requestedMaxOutputTokens, 0);
    EXPECT_EQ(applied.parameters.effectiveMaxOutputTokens, 8092);
    EXPECT_EQ(applied.parameters.temperature, 0.7);
    EXPECT_EQ(applied.parameters.topP, 0.9);
    EXPECT_EQ(applied.parameters.seed, 42u);

    const KORVELRequestBudget& stamped = applied.budget;
    EXPECT_EQ(stamped.exactPromptTokens, 100);
    EXPECT_EQ(stamped.validatedModelContextTokens, 8192);
    EXPECT_EQ(stamped.runtimeOutputCapTokens, 262144);
    EXPECT_EQ(stamped.memoryAdmissibleOutputTokens, 262144);
    EXPECT_EQ(stamped.effectiveOutputTokens, 8092);
    EXPECT_EQ(stamped.globalSafetyCeilingTokens, 262144);
    EXPECT_EQ(stamped.remainingValidatedContextTokens, 8092);
    EXPECT_EQ(stamped.measurementNote, budget.measurementNote());
    EXPECT_EQ(stamped.memoryCalculation, calculation);
    // Replaced whole, not merged with the earlier codes.
    EXPECT_EQ(stamped.outputBudgetReasonCodes,
              (std::vector{Code::automaticMaximum, Code::validatedContextRemainderApplied}));

    // The request's sizes stay as measured.
    EXPECT_EQ(stamped.directPromptCharacters, 5);
    // The accented letter counts as one character but two bytes, which gives 5 and 6.
    EXPECT_EQ(stamped.directPromptUTF8Bytes, 6);
    EXPECT_EQ(stamped.provisionalContextCharacterLimit, 12000);
    EXPECT_EQ(stamped.transmittedCharacters, 30);
    EXPECT_EQ(stamped.transmittedUTF8Bytes, 31);

    // Rebuilt through construction: the persona names the request; nothing else moves.
    EXPECT_EQ(applied.userFriendlyName, "Ana");
    // Starts from the original and copies over just the parts allowed to change, so the comparison
    // of whole snapshots catches a change in any other compared field.
    KORVELRequestSnapshot expected = original;
    expected.parameters = applied.parameters;
    expected.budget = applied.budget;
    expected.userFriendlyName = "Ana";
    EXPECT_EQ(applied, expected);
    EXPECT_FALSE(original.budget.exactPromptTokens);  // the original is untouched

    // An empty code list and an absent remainder are stamped as they are.
    const auto unknownContext = KORVELOutputBudgetPolicy::resolve(500, std::nullopt, std::nullopt, 262144, std::nullopt,
                                                                  std::nullopt);
    // Stamps a snapshot that already holds 100 prompt tokens, a remainder of 8092 and a memory
    // calculation. They must become absent, not linger from the first stamp.
    const auto second = applied.applying(unknownContext);
    EXPECT_FALSE(second.budget.remainingValidatedContextTokens);
    EXPECT_FALSE(second.budget.exactPromptTokens);
    EXPECT_FALSE(second.budget.memoryCalculation);
    EXPECT_EQ(second.budget.outputBudgetReasonCodes, (std::vector{Code::explicitMaximum, Code::unknownContextFallback}));
    // With no known context the explicit request of 500 stands, as it is below the cap of 262144.
    EXPECT_EQ(second.parameters.effectiveMaxOutputTokens, 500);
}
