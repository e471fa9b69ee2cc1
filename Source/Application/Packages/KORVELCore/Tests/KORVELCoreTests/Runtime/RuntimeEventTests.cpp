#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "Runtime/RuntimeTestSupport.h"

using namespace korvel;
using korvel::test::contractErrorOf;
using korvel::test::fixedUUID;
using Case = RuntimeContractError::Case;

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(RuntimeRequestProgress, Validation) {
    using Stage = RuntimeRequestProgressStage;
    struct Row { std::int64_t completed, total; double elapsed; bool valid; };
    const Row rows[] = {
        {0, 1, 0, true}, {0, 0, 0, false}, {2, 1, 0, false}, {-1, 1, 0, false}, {1, 1, -0.0, true},
        {1, 1, -1, false}, {1, 1, infinity, false}, {1, 1, notANumber, false}, {5, 5, 12.5, true},
    };
    for (const auto& row : rows) {
        const RuntimeRequestProgress progress{Stage::readingInput, row.completed, row.total, row.elapsed};
        const auto error = contractErrorOf([&] { progress.validate(); });
        EXPECT_EQ(error, row.valid ? std::nullopt : std::optional(Case::invalidRequestProgress))
            << row.completed << "/" << row.total << " in " << row.elapsed;
    }
}

TEST(RuntimeRequestProgress, UnitsPerSecond) {
    using Stage = RuntimeRequestProgressStage;
    EXPECT_EQ(RuntimeRequestProgress({Stage::generating, 3, 4, 1.5}).unitsPerSecond(), 2.0);
    EXPECT_EQ(RuntimeRequestProgress({Stage::generating, 0, 4, 1.5}).unitsPerSecond(), std::nullopt);
    EXPECT_EQ(RuntimeRequestProgress({Stage::generating, 3, 4, 0}).unitsPerSecond(), std::nullopt);
    EXPECT_EQ(RuntimeRequestProgress({Stage::generating, 3, 4, notANumber}).unitsPerSecond(), std::nullopt);
    // 1 / 5e-324 overflows to infinity.
    EXPECT_EQ(RuntimeRequestProgress({Stage::generating, 1, 5, 5e-324}).unitsPerSecond(), std::nullopt);
}

TEST(RuntimeGenerationMetrics, ValidationAndRate) {
    using Stop = RuntimeGenerationStopReason;
    const auto errorOf = [](RuntimeGenerationMetrics m) { return contractErrorOf([&] { m.validate(); }); };
    EXPECT_EQ(errorOf({0, 0, 0, 0, Stop::stop}), std::nullopt);
    EXPECT_EQ(errorOf({-1, 0, 0, 0, Stop::stop}), Case::invalidGenerationMetrics);
    EXPECT_EQ(errorOf({0, -1, 0, 0, Stop::stop}), Case::invalidGenerationMetrics);
    EXPECT_EQ(errorOf({0, 0, -0.5, 0, Stop::stop}), Case::invalidGenerationMetrics);
    EXPECT_EQ(errorOf({0, 0, 0, infinity, Stop::stop}), Case::invalidGenerationMetrics);
    EXPECT_EQ(errorOf({0, 0, notANumber, 0, Stop::stop}), Case::invalidGenerationMetrics);

    EXPECT_EQ(RuntimeGenerationMetrics({1, 10, 0.1, 2, Stop::stop}).generationTokensPerSecond(), 5.0);
    EXPECT_EQ(RuntimeGenerationMetrics({1, 0, 0.1, 2, Stop::stop}).generationTokensPerSecond(), std::nullopt);
    EXPECT_EQ(RuntimeGenerationMetrics({1, 10, 0.1, 0, Stop::stop}).generationTokensPerSecond(), std::nullopt);
    EXPECT_EQ(RuntimeGenerationMetrics({1, 10, 0.1, notANumber, Stop::stop}).generationTokensPerSecond(), std::nullopt);
}

TEST(RuntimeEvent, DecodesTheRequiredKeysAlone) {
    const auto event = decodeJSONText<RuntimeEvent>(
        R"({"protocolVersion":16,"requestID":"00000000-0000-0000-0000-000000000009","sequence":0,"kind":"token","extra":[1]})");
    RuntimeEvent expected;
    expected.protocolVersion = 16;
    expected.requestID = fixedUUID(9);
    expected.kind = RuntimeEventKind::token;
    EXPECT_EQ(event, expected);
    EXPECT_THROW(decodeJSONText<RuntimeEvent>(
                     R"({"protocolVersion":16,"requestID":"00000000-0000-0000-0000-000000000009","sequence":0,"kind":"progress"})"),
                 DecodingError);
    EXPECT_THROW(decodeJSONText<RuntimeEvent>(R"({"protocolVersion":16,"requestID":"00000000-0000-0000-0000-000000000009","kind":"token"})"),
                 DecodingError);
}

TEST(RuntimeEvent, RoundTripsEveryField) {
    RuntimeEvent event;
    event.protocolVersion = 16;
    event.requestID = fixedUUID(9);
    event.sequence = 4;
    event.kind = RuntimeEventKind::completed;
    event.text = "Hi";
    event.errorCode = RuntimeErrorCode::mediaIntegrityMismatch;
    event.message = "Message.";
    KORVELOutputBudgetResolution budget;
    budget.requestedMaxOutputTokens = 0;
    budget.isAutomatic = true;
    budget.configuredOutputCapTokens = 8192;
    budget.exactPromptTokens = 100;
    budget.validatedModelContextTokens = 8192;
    budget.remainingValidatedContextTokens = 8092;
    budget.runtimeOutputCapTokens = 262144;
    budget.memoryAdmissibleOutputTokens = 262144;
    budget.memoryCalculation = LocalRequestMemoryCalculation{5, 10737418240ULL, 1000, 10, 2560, 256, 262144, std::nullopt, "E1", true, "m"};
    budget.effectiveOutputTokens = 8092;
    budget.reasonCodes = {KORVELOutputBudgetReasonCode::automaticMaximum, KORVELOutputBudgetReasonCode::validatedContextRemainderApplied};
    event.outputBudget = budget;
    event.queueRecord = LocalRequestQueueRecord{fixedUUID(9), fixedUUID(7), "CM-X", "r", 2, LocalRequestQueueReason::waitingForMemory, Date{12.5}};
    event.generationMetrics = RuntimeGenerationMetrics{3, 4, 0.5, 1.0, RuntimeGenerationStopReason::length};
    event.reasoningUpdate = RuntimeReasoningOutputUpdate{true, {{KORVELReasoningSegmentKind::reasoning, "abc"}}};
    event.requestProgress = RuntimeRequestProgress{RuntimeRequestProgressStage::analyzingImages, 1, 2, 0.25};

    const JSON encoded = toJSON(event);
    EXPECT_EQ(encoded["outputBudget"]["reasonCodes"][1], "validatedContextRemainderApplied");
    EXPECT_EQ(encoded["outputBudget"]["memoryCalculation"]["usesIncrementalReservation"], true);
    EXPECT_FALSE(encoded["outputBudget"]["memoryCalculation"].contains("fixedBytesUpperBound"));
    EXPECT_EQ(encoded["queueRecord"]["enqueuedAt"], 12.5);
    EXPECT_EQ(encoded["queueRecord"]["reason"], "waitingForMemory");
    EXPECT_EQ(decodeJSONText<RuntimeEvent>(encoded.dump()), event);
}

TEST(RuntimeEvent, QueuedEventTextListsKeysInDeclarationOrder) {
    RuntimeEvent event;
    event.protocolVersion = 16;
    event.requestID = fixedUUID(9);
    event.sequence = 1;
    event.kind = RuntimeEventKind::queued;
    event.queueRecord = LocalRequestQueueRecord{fixedUUID(9), fixedUUID(7), "CM-X", "r", 2, LocalRequestQueueReason::waitingForMemory, Date{12.5}};
    const std::string uuid9 = "00000000-0000-0000-0000-000000000009";
    EXPECT_EQ(toOrderedJSON(event).dump(),
              R"({"protocolVersion":16,"requestID":")" + uuid9 + R"(","sequence":1,"kind":"queued","queueRecord":)"
              R"({"requestID":")" + uuid9 + R"(","sessionID":"00000000-0000-0000-0000-000000000007","modelID":"CM-X",)"
              R"("revision":"r","position":2,"reason":"waitingForMemory","enqueuedAt":12.5}})");
    EXPECT_EQ(decodeJSONText<RuntimeEvent>(toOrderedJSON(event).dump()), event);
}

TEST(RuntimeEvent, NonFiniteFiguresCannotBeEncoded) {
    RuntimeEvent event;
    event.protocolVersion = 16;
    event.kind = RuntimeEventKind::completed;
    event.generationMetrics = RuntimeGenerationMetrics{1, 1, notANumber, 1, RuntimeGenerationStopReason::stop};
    EXPECT_THROW(toJSON(event), EncodingError);
    event.generationMetrics.reset();
    event.requestProgress = RuntimeRequestProgress{RuntimeRequestProgressStage::generating, 1, 1, infinity};
    EXPECT_THROW(toJSON(event), EncodingError);
}

TEST(RuntimeMemoryLeaseRequest, RoundTripsFullUnsignedRange) {
    const RuntimeMemoryLeaseRequest request{fixedUUID(3), 18446744073709551615ULL, 0};
    const JSON encoded = toJSON(request);
    EXPECT_EQ(encoded.dump(), R"({"observedAllocatedBytes":0,"requestID":"00000000-0000-0000-0000-000000000003","requiredBytes":18446744073709551615})");
    EXPECT_EQ(decodeJSON<RuntimeMemoryLeaseRequest>(encoded), request);
    EXPECT_THROW(decodeJSONText<RuntimeMemoryLeaseRequest>(R"({"requestID":"00000000-0000-0000-0000-000000000003","requiredBytes":1})"), DecodingError);
}
