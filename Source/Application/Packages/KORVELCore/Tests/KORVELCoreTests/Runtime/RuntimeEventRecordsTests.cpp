/*
 * Checks the JSON form of the budget, memory and queue records, and how the thinking switch is
 * read from free text. The records are encoded, decoded and compared, then decoded again with a
 * key removed to show that it is required. The thinking switch is different: bad text gives false
 * instead of an error.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"
#include "KORVELCore/Admission/LocalRequestQueueRecord.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"

using namespace korvel;

TEST(KORVELOutputBudgetResolution, JSONFormAndRequiredKeys) {
    KORVELOutputBudgetResolution resolution;
    resolution.requestedMaxOutputTokens = 300000;
    resolution.configuredOutputCapTokens = 262144;
    resolution.runtimeOutputCapTokens = 262144;
    resolution.effectiveOutputTokens = 262144;
    // The order matters, because the array is written in this order while the object's keys come
    // out alphabetically.
    resolution.reasonCodes = {KORVELOutputBudgetReasonCode::explicitMaximum, KORVELOutputBudgetReasonCode::globalSafetyCeilingApplied,
                              KORVELOutputBudgetReasonCode::unknownContextFallback};
    const JSON encoded = toJSON(resolution);
    // The text is compared whole, so key order and spacing count. isAutomatic and
    // globalSafetyCeilingTokens are not set above; their values here come from the defaults.
    EXPECT_EQ(encoded.dump(),
              R"({"configuredOutputCapTokens":262144,"effectiveOutputTokens":262144,"globalSafetyCeilingTokens":262144,"isAutomatic":false,)"
              R"("reasonCodes":["explicitMaximum","globalSafetyCeilingApplied","unknownContextFallback"],"requestedMaxOutputTokens":300000,)"
              R"("runtimeOutputCapTokens":262144})");
    EXPECT_EQ(decodeJSON<KORVELOutputBudgetResolution>(encoded), resolution);
    for (const char* key : {"requestedMaxOutputTokens", "isAutomatic", "configuredOutputCapTokens", "globalSafetyCeilingTokens",
                            "runtimeOutputCapTokens", "effectiveOutputTokens", "reasonCodes"}) {
        // A fresh copy each time, so exactly one key is missing and the failure belongs to it.
        JSON missing = encoded;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<KORVELOutputBudgetResolution>(missing), DecodingError) << key;
    }
    // An unknown reason code must fail the whole decode rather than be dropped.
    JSON unknownCode = encoded;
    unknownCode["reasonCodes"] = {"ceiling"};
    EXPECT_THROW(decodeJSON<KORVELOutputBudgetResolution>(unknownCode), DecodingError);
}

TEST(LocalRequestMemoryCalculation, OptionalsAreLeftOut) {
    const LocalRequestMemoryCalculation oneShot{5, 100, 50, 10, 2560, 256, 4, std::nullopt, "E", std::nullopt, "method"};
    const JSON encoded = toJSON(oneShot);
    // Eleven fields less the two unset ones leaves nine keys.
    EXPECT_EQ(encoded.size(), 9u);
    EXPECT_FALSE(encoded.contains("usesIncrementalReservation"));
    EXPECT_EQ(decodeJSON<LocalRequestMemoryCalculation>(encoded), oneShot);
    JSON missing = encoded;
    missing.erase("evidenceID");
    EXPECT_THROW(decodeJSON<LocalRequestMemoryCalculation>(missing), DecodingError);
}

TEST(LocalRequestQueueRecord, EveryKeyIsRequired) {
    const LocalRequestQueueRecord record{UUID{}, UUID{}, "CM-A", "r", 1, LocalRequestQueueReason::waitingForPressureRecovery, Date{3}};
    const JSON encoded = toJSON(record);
    EXPECT_EQ(decodeJSON<LocalRequestQueueRecord>(encoded), record);
    // The keys come from the encoded record itself, so a newly encoded field is covered without
    // editing the test. Erasing from a copy keeps the loop's iteration valid.
    for (const auto& [key, value] : encoded.items()) {
        JSON missing = encoded;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<LocalRequestQueueRecord>(missing), DecodingError) << key;
    }
}

TEST(RuntimeBrightArcRequest, ThinkingSwitchNeverFails) {
    struct Row { const char* text; bool thinking; };
    // Only an object with a single boolean true turns thinking on. The number 1 is not converted,
    // and a repeated key gives false even when both values are true.
    const Row rows[] = {
        {R"({"enableThinking":true})", true}, {R"({"enableThinking":false})", false}, {R"({"enableThinking":1})", false},
        {"{}", false}, {"[true]", false}, {"not json", false}, {R"({"enableThinking":true,"enableThinking":true})", false},
    };
    for (const auto& row : rows) EXPECT_EQ(RuntimeBrightArcRequest{row.text}.thinkingEnabled(), row.thinking) << row.text;
}
