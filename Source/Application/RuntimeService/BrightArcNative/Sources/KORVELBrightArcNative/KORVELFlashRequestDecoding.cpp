// KORVELFlashRequest::decode: a request's configuration text into the request record, checked key
// by key in a fixed order so that the first fault decides the code.

#include <cmath>
#include <set>

#include "KORVELBrightArcNative/KORVELFlashConstrainedDecoder.h"
#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

// A 1000-byte configuration asks the guard for 64000 bytes.
constexpr std::uint64_t bytesPerConfigurationByte = 64;
constexpr std::int64_t maximumTopK = 248320;
// The smallest positive and the largest finite 32-bit float, as 64-bit values.
constexpr double smallestPositiveFloat = 0x1p-149;
constexpr double largestFiniteFloat = 0x1.fffffep127;
// A double at or beyond this magnitude rounds to infinity as a 32-bit float.
constexpr double floatOverflow = 0x1.ffffffp127;
// Whole numbers up to this magnitude are exact as 64-bit floats.
constexpr double exactWholeNumbers = 9007199254740992.0;

// Never returns, so the code after a check may rely on it, for example by reading through a
// pointer just tested for null.
[[noreturn]] void fail(const char* code) { throw KORVELFlashError(code); }

// Embedded JSON nested no deeper than the grammar nests a schema, checked on the raw text before
// it is parsed: the trees made of it are copied and rendered recursively.
void requireBoundedNesting(const std::string& embedded, const char* code) {
    if (KORVELFlashJSON::nestingDepth(embedded) > KORVELFlashJSONGrammar::Limits::nestingDepth) fail(code);
}

// The pointer refers into object and lives only as long as it does. A key holding JSON null still
// gives a pointer, so "seed": null is a wrong type and not an absent seed.
const JSON* member(const JSON& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Expects an object, which the callers test first; an empty one passes.
bool keysWithin(const JSON& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& item : object.items()) {
        bool known = false;
        for (const auto key : allowed) known = known || item.key() == key;
        if (!known) return false;
    }
    return true;
}

// Callers must have tested is_string, since get_ref throws the library's own error for other types
// instead of a code from fail. The result refers into the tree.
const std::string& text(const JSON& string) { return string.get_ref<const JSON::string_t&>(); }

// A number (never a Boolean), finite as a 64-bit float and still finite as a 32-bit one, inside
// [low, high] compared on the 64-bit value; else "invalid_sampling". Absent keeps `value`.
void readNumber(const JSON* json, double low, double high, float& value) {
    if (json == nullptr) return;
    if (!json->is_number()) fail("invalid_sampling");
    const double number = json->get<double>();
    // Must come before the cast: converting a double outside the float range is undefined
    // behaviour.
    if (!std::isfinite(number) || std::fabs(number) >= floatOverflow) fail("invalid_sampling");
    // Comparing before rounding refuses 2.00000001 as a temperature, although it would round to
    // 2.0f.
    if (!(number >= low && number <= high)) fail("invalid_sampling");
    value = static_cast<float>(number);
}

// The whole number a JSON number stands for, if it is one that fits [0, max]. An integer keeps
// its exact value; a fractional literal counts only when its value is a whole number that its
// printed form shows exactly (64.0 is 64; 64.5 and 1e20 are not whole numbers in range).
std::optional<std::uint64_t> wholeNumber(const JSON& json, std::uint64_t max) {
    // The library also reports unsigned values as integers, so this branch comes first; read as
    // signed, a seed of 18446744073709551615 would become -1 and be refused.
    if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        return value <= max ? std::optional(value) : std::nullopt;
    }
    if (json.is_number_integer()) {
        const auto value = json.get<std::int64_t>();
        if (value < 0 || static_cast<std::uint64_t>(value) > max) return std::nullopt;
        return static_cast<std::uint64_t>(value);
    }
    if (json.is_number_float()) {
        const double value = json.get<double>();
        // Above 2^53 neighbouring whole numbers can share one double, so 9007199254740994.0 is
        // refused as a seed although the same number written without a fraction passes. The bound
        // also keeps the cast below within range.
        if (!std::isfinite(value) || std::trunc(value) != value || value < 0 || value > exactWholeNumbers) {
            return std::nullopt;
        }
        const auto whole = static_cast<std::uint64_t>(value);
        return whole <= max ? std::optional(whole) : std::nullopt;
    }
    return std::nullopt;
}

// Absent leaves the caller's default in place; 0, 1, "true" and null fail.
void readBoolean(const JSON* json, bool& value) {
    if (json == nullptr) return;
    if (!json->is_boolean()) fail("invalid_boolean");
    value = json->get<bool>();
}

std::vector<KORVELFlashFunction> readTools(const JSON& tools) {
    if (!tools.is_array()) fail("invalid_tools");
    // A first pass over the types makes a non-object entry the reported fault even when an earlier
    // tool has a bad field of its own.
    for (const auto& tool : tools) {
        if (!tool.is_object()) fail("invalid_tools");
    }
    std::vector<KORVELFlashFunction> functions;
    for (const auto& tool : tools) {
        if (!keysWithin(tool, {"name", "description", "parametersJSON", "strict"})) fail("invalid_tools");
        const JSON* name = member(tool, "name");
        if (name == nullptr || !name->is_string() || !KORVELFlashFunction::validName(text(*name))) fail("invalid_tools");
        const JSON* parametersText = member(tool, "parametersJSON");
        if (parametersText == nullptr || !parametersText->is_string()) fail("invalid_tools");
        requireBoundedNesting(text(*parametersText), "invalid_tools");
        KORVELFlashJSON parameters = KORVELFlashJSON::parse(text(*parametersText));
        if (parameters.object() == nullptr) fail("invalid_tools");
        // A description that is missing or not a string becomes empty without an error.
        const JSON* description = member(tool, "description");
        bool strict = true;
        readBoolean(member(tool, "strict"), strict);
        functions.push_back({text(*name), description != nullptr && description->is_string() ? text(*description) : "",
                             std::move(parameters), strict});
    }
    // The set views the names inside functions, so it is filled only after the last push_back,
    // which could move them. A repeated name is therefore reported after faults within single
    // tools.
    std::set<std::string_view> names;
    for (const auto& function : functions) {
        if (!names.insert(function.name).second) fail("duplicate_tool_name");
    }
    return functions;
}

const std::string& checkedToolChoice(const std::string& choice, const std::optional<std::vector<KORVELFlashFunction>>& tools) {
    // "none" and "auto" pass without tools. With a single tool named lookup, "function:lookup"
    // passes and "function:other" is invalid_tool_choice; without a tools list both fail.
    bool known = choice == "none" || choice == "auto" || choice == "required";
    if (!known && tools) {
        for (const auto& tool : *tools) known = known || choice == "function:" + tool.name;
    }
    if (!known) fail("invalid_tool_choice");
    if (choice == "required" && (!tools || tools->empty())) fail("tool_choice_without_tools");
    return choice;
}

KORVELFlashStructuredOutput readResponseFormat(const JSON& format, const BeforeAllocation& guard,
                                               const std::stop_token& stop) {
    if (!format.is_object() || !keysWithin(format, {"kind", "name", "schemaJSON", "strict"})) {
        fail("invalid_response_format");
    }
    const JSON* kind = member(format, "kind");
    if (kind == nullptr || !kind->is_string() || (text(*kind) != "json_object" && text(*kind) != "json_schema")) {
        fail("invalid_response_format");
    }
    KORVELFlashStructuredOutput output;
    output.kind = text(*kind);
    // A schemaJSON that is not a string counts as absent, so kind "json_schema" then ends in
    // missing_response_schema. "json_object" may carry a schema too, and it is compiled just the
    // same.
    if (const JSON* schemaText = member(format, "schemaJSON"); schemaText != nullptr && schemaText->is_string()) {
        output.schema = KORVELFlashJSON::parse(text(*schemaText));
    }
    if (output.kind == "json_schema" && !output.schema) fail("missing_response_schema");
    // A schema the grammar cannot express fails now, before any generation.
    if (output.schema) [[maybe_unused]] const KORVELFlashJSONGrammar compiled(*output.schema, guard, stop);
    // A name of another type is ignored, unlike strict below, which must be a Boolean when
    // present.
    if (const JSON* name = member(format, "name"); name != nullptr && name->is_string()) output.name = text(*name);
    readBoolean(member(format, "strict"), output.strict);
    return output;
}

// The earlier conversation as the chat template takes it. Every call an assistant makes must be
// answered by tool messages (in any order) before the next other message and before the end, and
// an identifier names one call in the whole conversation.
std::vector<TemplateJSON> readMessages(const JSON& messages) {
    if (!messages.is_array()) fail("invalid_history");
    for (const auto& message : messages) {
        if (!message.is_object()) fail("invalid_history");
    }
    // seen keeps each call identifier for good, pending only the unanswered ones. An assistant
    // calling a and b makes pending {a, b}; tool results for b and then a empty it, and a user
    // message may follow. A further result for a finds nothing to erase and fails as
    // unmatched_tool_result.
    std::set<std::string> seen;
    std::set<std::string> pending;
    std::vector<TemplateJSON> history;
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const JSON& message = messages[index];
        if (!keysWithin(message, {"role", "content", "toolCalls", "toolCallID", "reasoningContent"})) fail("invalid_history");
        const JSON* roleValue = member(message, "role");
        if (roleValue == nullptr || !roleValue->is_string()) fail("invalid_history");
        const std::string& role = text(*roleValue);
        if (role != "system" && role != "user" && role != "assistant" && role != "tool") fail("invalid_history");
        if (role == "system" && index != 0) fail("invalid_history");
        const JSON* content = member(message, "content");
        // Required even for an assistant message that only makes calls; an empty string will do.
        if (content == nullptr || !content->is_string()) fail("invalid_history");
        TemplateJSON entry = {{"role", role}, {"content", text(*content)}};

        const JSON* calls = member(message, "toolCalls");
        const JSON* callID = member(message, "toolCallID");
        if (role == "tool") {
            // The erase runs last, once callID is known to be a string, and both checks the
            // identifier and marks it answered.
            if (calls != nullptr || callID == nullptr || !callID->is_string() || pending.erase(text(*callID)) != 1) {
                fail("unmatched_tool_result");
            }
            entry["tool_call_id"] = text(*callID);
        } else {
            // Covers a user or assistant message that arrives while calls are open, and a
            // toolCallID on a message that is no tool result.
            if (!pending.empty() || callID != nullptr) fail("unfinished_tool_history");
            if (calls != nullptr) {
                if (role != "assistant" || !calls->is_array() || calls->empty()) fail("invalid_tool_history");
                for (const auto& call : *calls) {
                    if (!call.is_object()) fail("invalid_tool_history");
                }
                TemplateJSON wireCalls = TemplateJSON::array();
                for (const auto& call : *calls) {
                    const JSON* id = member(call, "id");
                    const JSON* name = member(call, "name");
                    const JSON* arguments = member(call, "argumentsJSON");
                    // Object keys are unique, so a size of 3 with all three found leaves no room
                    // for an unknown key.
                    if (call.size() != 3 || id == nullptr || name == nullptr || arguments == nullptr) fail("invalid_tool_history");
                    if (!id->is_string() || text(*id).empty() || !name->is_string() ||
                        !KORVELFlashFunction::validName(text(*name)) || !arguments->is_string()) {
                        fail("invalid_tool_history");
                    }
                    // Fails on an identifier repeated in the same message or reused after its call
                    // was answered, so that a result can mean only one call.
                    if (!seen.insert(text(*id)).second) fail("invalid_tool_history");
                    requireBoundedNesting(text(*arguments), "invalid_tool_arguments");
                    TemplateJSON parsed = KORVELFlashJSON::orderedValue(text(*arguments));
                    if (!parsed.is_object()) fail("invalid_tool_arguments");
                    pending.insert(text(*id));
                    wireCalls.push_back(TemplateJSON{
                        {"id", text(*id)},
                        {"type", "function"},
                        {"function", TemplateJSON{{"name", text(*name)},
                                                  {"arguments", std::move(parsed)}}}});
                }
                entry["tool_calls"] = std::move(wireCalls);
            }
        }
        if (const JSON* reasoning = member(message, "reasoningContent")) {
            if (role != "assistant" || !reasoning->is_string()) fail("invalid_reasoning_history");
            entry["reasoning_content"] = text(*reasoning);
        }
        history.push_back(std::move(entry));
    }
    // Calls in the last message have no following message to expose them, so the end needs its own
    // test.
    if (!pending.empty()) fail("unfinished_tool_history");
    return history;
}

}  // namespace

KORVELFlashRequest KORVELFlashRequest::decode(const std::optional<RuntimeBrightArcRequest>& configuration,
                                              std::optional<bool> thinking, const std::stop_token& stop) {
    return decode(configuration, thinking, stop, KORVELFlashResourceGuard::allocationHook(stop));
}

KORVELFlashRequest KORVELFlashRequest::decode(const std::optional<RuntimeBrightArcRequest>& configuration,
                                              std::optional<bool> thinking, const std::stop_token& stop,
                                              const BeforeAllocation& guard) {
    // Returns before the guard is asked or anything is parsed; history stays empty and tools
    // absent.
    if (!configuration) {
        KORVELFlashGenerationOptions options;
        options.enableThinking = thinking.value_or(false);
        KORVELFlashRequest request;
        request.generation = std::move(options);
        return request;
    }
    const std::string& text = configuration->configurationJSON;
    // Asked first, so that the guard can refuse by throwing before validation or parsing uses
    // memory; an empty guard is skipped. The product saturates instead of wrapping to a small
    // amount.
    if (guard) guard(saturatingMultiply(text.size(), bytesPerConfigurationByte));
    configuration->validate();
    return decodeConfiguration(text, stop, guard);
}

KORVELFlashRequest KORVELFlashRequest::decodeConfiguration(std::string_view configurationJSON, const std::stop_token& stop,
                                                           const BeforeAllocation& guard) {
    const JSON configuration = readJSON(configurationJSON);
    if (!configuration.is_object()) fail("invalid_configuration");
    // Checked before any value, so a misspelt key wins over a bad value elsewhere.
    if (!keysWithin(configuration, {"temperature", "topP", "topK", "seed", "minP", "frequencyPenalty", "presencePenalty",
                                    "repetitionPenalty", "enableThinking", "preserveThinking", "parallelToolCalls",
                                    "reasoningEffort", "stop", "toolChoice", "tools", "responseFormat", "messages"})) {
        fail("unknown_configuration_field");
    }
    // The pointers refer into configuration, which stays alive and unchanged until the function
    // returns.
    const auto at = [&](std::string_view key) { return member(configuration, key); };
    KORVELFlashRequest request;
    KORVELFlashGenerationOptions options;

    readNumber(at("temperature"), 0, 2, request.temperature);
    // The lower bound shuts out zero and numbers such as 1e-50 that would become zero as a float.
    readNumber(at("topP"), smallestPositiveFloat, 1, request.topP);
    if (const JSON* topK = at("topK")) {
        const auto value = wholeNumber(*topK, maximumTopK);
        if (!value) fail("invalid_top_k");
        request.topK = static_cast<std::int64_t>(*value);
    }
    if (const JSON* seed = at("seed")) {
        // A failed conversion leaves request.seed empty, which is the error here; only a missing
        // key gives a request without a seed.
        request.seed = wholeNumber(*seed, UINT64_MAX);
        if (!request.seed) fail("invalid_seed");
    }
    readNumber(at("minP"), 0, 1, options.minP);
    readNumber(at("frequencyPenalty"), -2, 2, options.frequencyPenalty);
    readNumber(at("presencePenalty"), -2, 2, options.presencePenalty);
    readNumber(at("repetitionPenalty"), smallestPositiveFloat, largestFiniteFloat, options.repetitionPenalty);
    readBoolean(at("enableThinking"), options.enableThinking);
    readBoolean(at("preserveThinking"), options.preserveThinking);
    readBoolean(at("parallelToolCalls"), options.parallelToolCalls);
    if (const JSON* effort = at("reasoningEffort")) {
        if (!effort->is_string()) fail("invalid_reasoning_effort");
        options.reasoningEffort = effort->get<std::string>();
    }
    if (const JSON* stopTexts = at("stop")) {
        if (!stopTexts->is_array()) fail("invalid_stop");
        for (const auto& item : *stopTexts) {
            if (!item.is_string()) fail("invalid_stop");
            options.stop.push_back(item.get<std::string>());
        }
    }
    // The type is tested before the tools are read, the value only afterwards, because "function:"
    // choices need the tool names.
    const JSON* choice = at("toolChoice");
    if (choice != nullptr && !choice->is_string()) fail("invalid_tool_choice");
    if (const JSON* tools = at("tools")) {
        request.tools = readTools(*tools);
        // readTools has already proved both members to be present strings and the names unique, so
        // at finds each key and emplace drops no entry.
        for (const auto& tool : *tools) request.toolParametersText.emplace(text(tool.at("name")), text(tool.at("parametersJSON")));
    }
    if (choice != nullptr) {
        options.toolChoice = choice->get<std::string>();
    } else if (request.tools) {
        // An empty tools list gives "none" and a filled one "auto"; without a tools key the
        // options' own default stands and is checked below like the rest.
        options.toolChoice = request.tools->empty() ? "none" : "auto";
    }
    // The function returns the reference it was given, so this assigns the string to itself; the
    // call matters for its errors.
    options.toolChoice = checkedToolChoice(options.toolChoice, request.tools);
    if (const JSON* format = at("responseFormat")) options.responseFormat = readResponseFormat(*format, guard, stop);
    if (const JSON* messages = at("messages")) request.history = readMessages(*messages);
    options.validate();
    // Must precede the schema call, which takes the whole request and would otherwise see default
    // options. The result of that call is dropped; only its errors matter.
    request.generation = std::move(options);
    // Tools, tool choice and response format must make one constraint.
    KORVELFlashConstrainedDecoder::schema(request, guard, stop);
    return request;
}

}  // namespace korvel::brightarc
