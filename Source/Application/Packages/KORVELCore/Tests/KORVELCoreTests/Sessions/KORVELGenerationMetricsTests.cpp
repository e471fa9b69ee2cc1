#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KORVELCore/Sessions/KORVELGenerationMetrics.h"

using namespace korvel;

TEST(KORVELGenerationMetrics, TokensPerSecondNeedsTokensAndAPositiveDuration) {
    struct Case {
        std::optional<std::int64_t> tokens;
        std::optional<double> seconds;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {300, 2.5, 120.0},
        {1, 0.5, 2.0},
        {0, 2.5, std::nullopt},
        {-4, 2.5, std::nullopt},
        {std::nullopt, 2.5, std::nullopt},
        {300, 0.0, std::nullopt},
        {300, -1.0, std::nullopt},
        {300, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {300, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto metrics = KORVELGenerationMetrics::fresh();
        metrics.exactGeneratedTokens = c.tokens;
        metrics.generationSeconds = c.seconds;
        EXPECT_EQ(metrics.generationTokensPerSecond(), c.expected)
            << c.tokens.value_or(-99) << " tokens in " << c.seconds.value_or(-99) << " s";
    }
}

TEST(KORVELGenerationMetrics, NewRecordWritesOnlyTheThreeRequiredKeys) {
    EXPECT_EQ(KORVELGenerationMetrics::measurementNote.size(), 215u);
    const JSON json = toJSON(KORVELGenerationMetrics::fresh());
    EXPECT_EQ(json, JSON({{"streamedChunkCount", 0}, {"streamedUTF8Bytes", 0}, {"note", KORVELGenerationMetrics::measurementNote}}));

    const auto read = decodeJSON<KORVELGenerationMetrics>(readJSON(R"({"streamedChunkCount":3,"streamedUTF8Bytes":9,"note":"n",
        "firstChunkAt":null,"runtimeStopReason":null,"unknown":true})"));
    EXPECT_FALSE(read.generationStartedAt || read.firstChunkAt || read.lastChunkAt || read.terminalAt || read.exactPromptTokens ||
                 read.exactGeneratedTokens || read.promptProcessingSeconds || read.generationSeconds || read.runtimeStopReason);
    EXPECT_EQ(toJSON(read).size(), 3u);
}

TEST(KORVELGenerationMetrics, FullRecordRoundTripsAndBadValuesFail) {
    auto metrics = KORVELGenerationMetrics::fresh();
    metrics.generationStartedAt = Date{10};
    metrics.firstChunkAt = Date{10.5};
    metrics.lastChunkAt = Date{12};
    metrics.terminalAt = Date{12.25};
    metrics.streamedChunkCount = 4;
    metrics.streamedUTF8Bytes = 40;
    metrics.exactPromptTokens = 11;
    metrics.exactGeneratedTokens = 22;
    metrics.promptProcessingSeconds = 0.125;
    metrics.generationSeconds = 1.5;
    metrics.runtimeStopReason = RuntimeGenerationStopReason::length;
    const JSON json = toJSON(metrics);
    EXPECT_EQ(json["runtimeStopReason"], "length");
    EXPECT_EQ(decodeJSON<KORVELGenerationMetrics>(json), metrics);

    for (const char* key : {"streamedChunkCount", "streamedUTF8Bytes", "note"}) {
        JSON missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<KORVELGenerationMetrics>(missing), DecodingError) << key;
    }
    JSON badReason = json;
    badReason["runtimeStopReason"] = "Stop";
    EXPECT_THROW(decodeJSON<KORVELGenerationMetrics>(badReason), DecodingError);
    JSON fractionalCount = json;
    fractionalCount["streamedChunkCount"] = 1.5;
    EXPECT_THROW(decodeJSON<KORVELGenerationMetrics>(fractionalCount), DecodingError);
}
