/*
 * Runs templateContext over a table of model ID, reasoning contract and thinking switch. A row
 * ends in one of three ways: a JSON context, no context, or an EngineError that refuses the
 * combination. The loop tells the last two apart through the row's refused flag, since both leave
 * the expected context empty.
 */
#include <gtest/gtest.h>

#include "KORVELRuntimeEngine/EngineError.h"
#include "KORVELRuntimeEngine/TemplateContext.h"

namespace korvel::runtime {
namespace {

using Adapter = KORVELReasoningRuntimeAdapter;

KORVELReasoningOutputContract contract(Adapter adapter) {
    return {1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt, adapter};
}

TEST(TemplateContext, ThinkingSwitchAndContractPerModel) {
    const std::string nemotron = "CM-NEMOTRON35-30B-A3B-4B";
    const std::string gemma = "CM-GEMMA4-12B-IT-4B";
    const KORVELReasoningOutputContract tagged{1, KORVELReasoningOutputFormat::taggedText, "<think>", "</think>", std::nullopt};
    const JSON on = {{"enable_thinking", true}};
    const JSON off = {{"enable_thinking", false}};
    // The two models differ in more than their default. With the switch absent, nemotron gets
    // false even without a contract, while gemma gets true with its own contract and no context
    // without one. An explicit false is fine for nemotron but refused for gemma. Another adapter's
    // contract is refused for nemotron, yet gives gemma no context and no error.
    const struct {
        std::string modelID;
        std::optional<KORVELReasoningOutputContract> contract;
        std::optional<bool> thinking;
        std::optional<JSON> expected;  // nothing with `refused`
        bool refused;
    } rows[] = {
        {nemotron, std::nullopt, std::nullopt, off, false},
        {nemotron, std::nullopt, true, on, false},
        {nemotron, std::nullopt, false, off, false},
        {nemotron, contract(Adapter::nemotronThinking), true, on, false},
        {nemotron, contract(Adapter::gemmaThoughtChannel), std::nullopt, std::nullopt, true},
        {nemotron, tagged, std::nullopt, std::nullopt, true},
        {gemma, contract(Adapter::gemmaThoughtChannel), std::nullopt, on, false},
        {gemma, contract(Adapter::gemmaThoughtChannel), false, std::nullopt, true},
        {gemma, std::nullopt, true, std::nullopt, true},
        {gemma, contract(Adapter::nemotronThinking), std::nullopt, std::nullopt, false},
        {gemma, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        // The label spells out all three inputs, because a failure inside the loop would otherwise
        // not show which row it belongs to.
        const std::string label = row.modelID + " " + (row.contract ? toJSON(*row.contract).dump() : "no contract") + " " +
                                  (row.thinking ? (*row.thinking ? "true" : "false") : "absent");
        try {
            EXPECT_EQ(templateContext(row.modelID, row.contract, row.thinking), row.expected) << label;
            // Reached when the call returned. A row that should have been refused can pass the
            // comparison above, as nothing equals nothing, so this check is what catches it.
            EXPECT_FALSE(row.refused) << label;
        } catch (const EngineError& error) {
            EXPECT_TRUE(row.refused) << label;
            EXPECT_EQ(error, EngineError(EngineError::Case::unsupportedModelIdentity)) << label;
        }
    }
}

}  // namespace
}  // namespace korvel::runtime
