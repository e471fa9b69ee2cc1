/*
 * Pins the defaults of a flash request, its JSON round trip, and the values it derives: merged
 * history, active tools and template context. The tests start from a default KORVELFlashRequest
 * and change only the fields they are about, so the defaults checked first are the baseline for
 * the rest. The helpers build functions that differ only by name and flatten the filtered result
 * back to names.
 */
#include <gtest/gtest.h>

#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::brightarc;

namespace {

KORVELFlashFunction tool(std::string name) {
    return {std::move(name), "", KORVELFlashJSON::parse(R"({"type":"object"})"), true};
}

// Keeps the order of the input, so the comparisons below check the order of the tools as well as
// their selection.
std::vector<std::string> names(const std::vector<KORVELFlashFunction>& tools) {
    std::vector<std::string> result;
    for (const auto& t : tools) result.push_back(t.name);
    return result;
}

}  // namespace

TEST(KORVELFlashRequest, DefaultsAreThoseOfARequestWithoutConfiguration) {
    const KORVELFlashRequest request;
    EXPECT_EQ(request.temperature, 1.0f);
    // The f suffix matters in this exact comparison: 0.95f and the double 0.95 are different
    // values.
    EXPECT_EQ(request.topP, 0.95f);
    EXPECT_EQ(request.topK, 64);
    EXPECT_FALSE(request.seed);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(request.generation);
    const auto& options = *request.generation;
    EXPECT_EQ(options.minP, 0);
    EXPECT_EQ(options.frequencyPenalty, 0);
    EXPECT_EQ(options.presencePenalty, 0);
    EXPECT_EQ(options.repetitionPenalty, 1);
    EXPECT_TRUE(options.stop.empty());
    EXPECT_FALSE(options.enableThinking);
    EXPECT_FALSE(options.reasoningEffort);
    EXPECT_TRUE(options.preserveThinking);
    EXPECT_FALSE(options.responseFormat);
    EXPECT_EQ(options.toolChoice, "none");
    EXPECT_TRUE(options.parallelToolCalls);
    EXPECT_FALSE(request.tools);
    EXPECT_TRUE(request.history.empty());
}

TEST(KORVELFlashRequest, OptionsCodingOmitsAbsentOptionalsAndRequiresTheRest) {
    const KORVELFlashGenerationOptions options;
    const JSON encoded = toJSON(options);
    // An absent optional leaves its key out of the object altogether; it is not written as null.
    EXPECT_FALSE(encoded.contains("responseFormat"));
    EXPECT_FALSE(encoded.contains("reasoningEffort"));
    EXPECT_EQ(decodeJSON<KORVELFlashGenerationOptions>(encoded), options);

    // The default stop list is empty, yet its key must still be there when decoding.
    JSON withoutStop = encoded;
    withoutStop.erase("stop");
    EXPECT_TRUE(test::thrownError<DecodingError>([&] { decodeJSON<KORVELFlashGenerationOptions>(withoutStop); }));

    KORVELFlashRequest request;
    request.topP = 0.9f;
    // 2^64 - 1, the largest unsigned 64-bit value, would not survive a detour through a signed
    // integer or a double.
    request.seed = 18446744073709551615ULL;
    request.tools = std::vector{tool("lookup")};
    request.history = {TemplateJSON{{"role", "user"}, {"content", "hi"}}};
    request.generation->minP = 0.05f;
    request.generation->reasoningEffort = "low";
    request.generation->responseFormat =
        KORVELFlashStructuredOutput{"json_schema", "answer", KORVELFlashJSON::parse(R"({"type":"array"})"), false};
    EXPECT_EQ(decodeJSON<KORVELFlashRequest>(toJSON(request)), request);
    // Both absent optionals vanish, which leaves just kind and strict.
    JSON format = toJSON(KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true});
    EXPECT_EQ(format, (JSON{{"kind", "json_object"}, {"strict", true}}));
    format.erase("strict");
    EXPECT_TRUE(test::thrownError<DecodingError>([&] { decodeJSON<KORVELFlashStructuredOutput>(format); }));
}

TEST(KORVELFlashRequest, HistoryMergesCompanionInstructionsIntoTheSystemMessage) {
    const TemplateJSON system{{"role", "system"}, {"content", "S"}};
    const TemplateJSON user{{"role", "user"}, {"content", "U"}};
    KORVELFlashRequest request;

    request.history = {system, user};
    auto merged = request.historyWithCompanionInstructions("I");
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0], (TemplateJSON{{"role", "system"}, {"content", "S\n\nI"}}));
    EXPECT_EQ(merged[1], user);
    EXPECT_EQ(request.historyWithCompanionInstructions(""), (std::vector<TemplateJSON>{{{"role", "system"}, {"content", "S\n\n"}}, user}));
    // An absent optional, unlike a present string, returns the history as it was, with no
    // separator added.
    EXPECT_EQ(request.historyWithCompanionInstructions(std::nullopt), request.history);

    // A system message without a content key is treated as having no text, so the separator comes
    // first in the result.
    request.history = {TemplateJSON{{"role", "system"}}};
    EXPECT_EQ(request.historyWithCompanionInstructions("I")[0]["content"], "\n\nI");

    // With no system message to extend, a new one goes in front, holding the instructions alone
    // without a separator; the history grows from one message to two.
    request.history = {user};
    merged = request.historyWithCompanionInstructions("I");
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0], (TemplateJSON{{"role", "system"}, {"content", "I"}}));
    EXPECT_EQ(merged[1], user);

    request.history.clear();
    EXPECT_EQ(request.historyWithCompanionInstructions("I"), (std::vector<TemplateJSON>{{{"role", "system"}, {"content", "I"}}}));
}

TEST(KORVELFlashRequest, ActiveToolsFollowTheToolChoice) {
    KORVELFlashRequest request;
    request.tools = std::vector{tool("a"), tool("b"), tool("c")};
    // A "function:" choice selects by exact name. A name that matches nothing, such as d, yields
    // an empty list, not an error or the full set.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"none", {}},
        {"auto", {"a", "b", "c"}},
        {"required", {"a", "b", "c"}},
        {"function:b", {"b"}},
        {"function:", {}},
        {"function:d", {}},
    };
    for (const auto& [choice, expected] : cases) {
        request.generation->toolChoice = choice;
        EXPECT_EQ(names(request.activeTools()), expected) << choice;
    }
    // The three tools are still set here; without generation options none of them is active, just
    // as with "none".
    request.generation.reset();
    EXPECT_TRUE(request.activeTools().empty());
    EXPECT_EQ(tool("a").templateValue()["function"]["name"], "a");
}

TEST(KORVELFlashRequest, TemplateContextCarriesTheThinkingSwitches) {
    KORVELFlashRequest request;
    request.generation->enableThinking = true;
    request.generation->reasoningEffort = "medium";
    EXPECT_EQ(request.templateContext(),
              (JSON{{"enable_thinking", true}, {"preserve_thinking", true}, {"reasoning_effort", "medium"}}));
    // Without options the two switches fall back to the values that default options hold, and
    // reasoning_effort is left out.
    request.generation.reset();
    EXPECT_EQ(request.templateContext(), (JSON{{"enable_thinking", false}, {"preserve_thinking", true}}));
}
