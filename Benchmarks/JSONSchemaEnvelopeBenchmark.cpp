// Compile time of a 128-tool envelope: building the envelope schema, compiling it into a byte
// grammar and computing its start state. Each tool has a realistic parameter schema with strings,
// numbers, an enumeration, a bounded array and a nested object behind a reference.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"

namespace {

using namespace korvel;

// Times three dependent stages back to back: tool list to envelope, envelope to grammar, grammar
// to start state. The tool list is built once, before the clock starts, and shared by all 15 runs,
// while envelope and grammar are constructed anew in each run. Four clock readings bound the three
// intervals, and the medians are printed at the end.
std::vector<KORVELFlashFunction> makeTools(std::size_t count) {
    std::vector<KORVELFlashFunction> tools;
    for (std::size_t i = 0; i < count; ++i) {
        // The index goes into the enumeration, so tool 3 offers "cached_3" and no two tools have
        // identical parameter text.
        const std::string parameters =
            R"({"type":"object","additionalProperties":false,"required":["query","limit"],)"
            R"("properties":{"query":{"type":"string","description":"What to look for"},)"
            R"("limit":{"type":"integer"},"scale":{"type":"number"},)"
            R"("mode":{"enum":["fast","thorough","cached_)" + std::to_string(i) + R"("]},)"
            R"("tags":{"type":"array","items":{"type":"string"},"maxItems":8},)"
            R"("where":{"$ref":"#/$defs/place"},"exact":{"type":["boolean","null"]}},)"
            R"("$defs":{"place":{"type":"object","additionalProperties":false,"required":["lat","lon"],)"
            R"("properties":{"lat":{"type":"number"},"lon":{"type":"number"},"name":{"type":"string"}}}}})";
        tools.push_back({"tool_" + std::to_string(i), "A tool.", KORVELFlashJSON::parse(parameters), true});
    }
    return tools;
}

}  // namespace

int main() {
    const std::vector<KORVELFlashFunction> tools = makeTools(128);
    // An empty callback: it ignores the size passed to it and returns.
    const BeforeAllocation allowAll = [](std::uint64_t) {};
    std::vector<double> envelopeTimes, compileTimes, initialTimes;
    std::size_t rules = 0, symbols = 0;
    for (int run = 0; run < 15; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const KORVELFlashJSON envelope = KORVELFlashJSONSchema::toolEnvelope(tools, "auto", true, allowAll);
        const auto built = std::chrono::steady_clock::now();
        const KORVELFlashJSONGrammar grammar(envelope, allowAll);
        const auto compiled = std::chrono::steady_clock::now();
        // Held in a variable until the iteration ends, so destroying the state, the grammar and
        // the envelope falls outside the three intervals.
        const auto state = grammar.initial();
        const auto started = std::chrono::steady_clock::now();
        (void)state;
        envelopeTimes.push_back(std::chrono::duration<double, std::milli>(built - start).count());
        compileTimes.push_back(std::chrono::duration<double, std::milli>(compiled - built).count());
        initialTimes.push_back(std::chrono::duration<double, std::milli>(started - compiled).count());
        // Overwritten in each run; the counts printed are those of the last one.
        rules = grammar.rules().size();
        symbols = static_cast<std::size_t>(grammar.compiledSymbols());
    }
    // Takes its vector by copy, so sorting leaves the caller's order alone. With 15 values it
    // returns index 7, the eighth smallest; an empty vector would be indexed out of range.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("128-tool envelope: %zu rules, %zu symbols\n", rules, symbols);
    std::printf("median of 15: envelope %.2f ms, compile %.2f ms, initial state %.2f ms\n", median(envelopeTimes),
                median(compileTimes), median(initialTimes));
    return 0;
}
