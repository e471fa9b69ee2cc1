/*
 * Shapes the model's text into the chunks that the generation loop's callback receives. While
 * decoding, `streamed` passes each piece on with the projector's update. At the end the caller
 * takes either `unshapedEnd`, which finalizes that same projector, or `shapedEnd`, which works
 * from the whole output and takes no projector. `shapedEnd` splits reasoning from answer, then
 * converts the answer through `formattedAnswer`, `toolEnvelope` (which hands each call to
 * `toolCall`) or `parsedToolAnswer`. Parse and schema errors are not caught here, so a failed
 * conversion yields no chunk at all.
 */
#include "KORVELBrightArcNative/KORVELFlashOutputShaping.h"

#include <algorithm>

#include "KORVELBrightArcNative/KORVELFlashToolResponse.h"
#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"

namespace korvel::brightarc {

namespace {

constexpr std::string_view thinkOpen = "<think>";
constexpr std::string_view thinkClose = "</think>";

// A value that is not an object and a missing key both give null, so one test covers either case.
// The pointer looks into `value` and is valid only while that value lives unchanged.
const KORVELFlashJSON* member(const KORVELFlashJSON& value, std::string_view key) {
    const auto* object = value.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

[[noreturn]] void invalidToolOutput() { throw KORVELFlashError("invalid_tool_output"); }

// A request without generation settings counts as allowing parallel calls.
bool parallelOf(const KORVELFlashRequest& request) { return request.generation ? request.generation->parallelToolCalls : true; }

// The answer of a turn with active tools that no grammar held: the parser's content, or the calls
// it read (with the content beside them when there is any).
std::string parsedToolAnswer(const std::string& answer, const KORVELFlashRequest& request, const BeforeAllocation& guard,
                             const std::stop_token& stop) {
    // The literal "stop" agrees with the one way in: `shapedEnd` calls this only when the
    // generation ended with reason `stop`.
    const auto response = KORVELFlashToolResponse::parse(answer, request.activeTools(), toolChoiceOf(request),
                                                         parallelOf(request), "stop", guard, stop);
    if (response.calls.empty()) return response.content;
    JSON calls = JSON::array();
    for (const auto& call : response.calls) calls.push_back(toJSON(call));
    // The calls travel as canonical text to get from one JSON type to the other. When there is no
    // text beside them, the "content" key is left out rather than set to an empty string.
    KORVELFlashJSON::Object object{{"tool_calls", KORVELFlashJSON::parse(canonicalJSONText(calls))}};
    if (!response.content.empty()) object.emplace("content", KORVELFlashJSON::makeString(response.content));
    return KORVELFlashJSON::makeObject(std::move(object)).json();
}

// The answer under a response format: its JSON text again, checked against the format's schema,
// or, without one, required to be an object.
std::string formattedAnswer(const std::string& answer, const KORVELFlashStructuredOutput& format,
                            const BeforeAllocation& guard, const std::stop_token& stop) {
    const KORVELFlashJSON value = KORVELFlashJSON::parse(answer);
    // Without a schema, `[1, 2]` is refused as not an object. With one, the schema alone decides,
    // so a top-level array passes if the schema admits it.
    if (format.schema) {
        KORVELFlashJSONSchema::validate(value, *format.schema, guard, stop);
    } else if (value.object() == nullptr) {
        throw KORVELFlashError("structured_output_not_object");
    }
    return value.json();
}

}  // namespace

std::optional<KORVELFlashOutputShaping::Chunk> KORVELFlashOutputShaping::streamed(std::string piece,
                                                                                KORVELRuntimeReasoningProjector* projector) {
    if (piece.empty()) return std::nullopt;
    std::optional<RuntimeReasoningOutputUpdate> update;
    // The projector has to read the piece before the next statement moves it into the chunk.
    if (projector != nullptr) update = projector->append(piece);
    return Chunk{std::move(piece), std::move(update)};
}

std::optional<KORVELFlashOutputShaping::Chunk> KORVELFlashOutputShaping::unshapedEnd(KORVELRuntimeReasoningProjector* projector) {
    if (projector == nullptr) return std::nullopt;
    auto update = projector->finalize();
    if (!update) return std::nullopt;
    return Chunk{"", std::move(update)};
}

KORVELFlashOutputShaping::Chunk KORVELFlashOutputShaping::shapedEnd(std::string_view output, RuntimeGenerationStopReason reason,
                                                                  bool constrained, const KORVELFlashRequest& request,
                                                                  const BeforeAllocation& guard, const std::stop_token& stop) {
    std::string reasoning;
    std::string answer;
    if (request.generation && request.generation->enableThinking) {
        std::string_view text = output;
        if (text.starts_with(thinkOpen)) text.remove_prefix(thinkOpen.size());
        // The first closing tag splits the text, and a later one stays in the answer. With none,
        // everything is reasoning and the answer is empty; for reason `stop` that empty answer
        // still enters the conversion below.
        const std::size_t close = text.find(thinkClose);
        if (close == std::string_view::npos) {
            reasoning = text;
        } else {
            reasoning = text.substr(0, close);
            answer = unicode::trimmingWhitespace(text.substr(close + thinkClose.size()));
        }
    } else {
        // With thinking off no tags are looked for, and the output is taken whole and untrimmed.
        answer = output;
    }

    if (reason == RuntimeGenerationStopReason::stop) {
        // The conditional yields a temporary optional, not a reference into the request; binding
        // it to a const reference keeps it alive to the end of this block.
        const auto& format = request.generation ? request.generation->responseFormat : std::nullopt;
        const bool activeTools = !request.activeTools().empty();
        // A constrained request's grammar came from its response format when it has one, else
        // from the tool envelope of its strict tools.
        if (constrained && format) {
            answer = formattedAnswer(answer, *format, guard, stop);
        } else if (constrained) {
            answer = toolEnvelope(answer, request, guard, stop);
        } else if (activeTools) {
            // Without a grammar the precedence turns round: active tools come before a response
            // format, so a format set beside them is not checked on this path.
            answer = parsedToolAnswer(answer, request, guard, stop);
        } else if (format) {
            answer = formattedAnswer(answer, *format, guard, stop);
        }
    }

    // The update is returned even when both texts are empty, and then it replaces what was shown
    // with nothing.
    RuntimeReasoningOutputUpdate update{true, {}};
    if (!reasoning.empty()) update.segments.push_back({KORVELReasoningSegmentKind::reasoning, std::move(reasoning)});
    if (!answer.empty()) update.segments.push_back({KORVELReasoningSegmentKind::answer, std::move(answer)});
    return Chunk{"", std::move(update)};
}

std::string KORVELFlashOutputShaping::toolEnvelope(std::string_view answer, const KORVELFlashRequest& request,
                                                   const BeforeAllocation& guard, const std::stop_token& stop) {
    const KORVELFlashJSON value = KORVELFlashJSON::parse(answer);
    // The envelope is built again from the request's tools, tool choice and parallel setting, so
    // these must be the ones the answer was generated under.
    const KORVELFlashJSON envelope =
        KORVELFlashJSONSchema::toolEnvelope(request.activeTools(), toolChoiceOf(request), parallelOf(request), guard, stop);
    KORVELFlashJSONSchema::validate(value, envelope, guard, stop);
    if (value.object() == nullptr) invalidToolOutput();
    // A "response" string wins over any "tool_calls" beside it; a "response" of another type falls
    // through to the calls.
    if (const KORVELFlashJSON* response = member(value, "response"); response != nullptr && response->string() != nullptr) {
        return *response->string();
    }
    const KORVELFlashJSON* calls = member(value, "tool_calls");
    if (calls == nullptr || calls->array() == nullptr) invalidToolOutput();
    KORVELFlashJSON::Array converted;
    // One refused call throws and discards those already converted, so the caller gets the full
    // list or none.
    for (const auto& call : *calls->array()) converted.push_back(toolCall(call, request, guard, stop));
    return KORVELFlashJSON::makeObject({{"tool_calls", KORVELFlashJSON::makeArray(std::move(converted))}}).json();
}

KORVELFlashJSON KORVELFlashOutputShaping::toolCall(const KORVELFlashJSON& envelopeCall, const KORVELFlashRequest& request,
                                                   const BeforeAllocation& guard, const std::stop_token& stop) {
    const KORVELFlashJSON* name = member(envelopeCall, "name");
    const KORVELFlashJSON* arguments = member(envelopeCall, "arguments");
    if (name == nullptr || name->string() == nullptr || arguments == nullptr) invalidToolOutput();
    // The local variable gives `begin` and `end` the same container and keeps the found tool valid
    // through the validation below.
    const auto tools = request.activeTools();
    const auto tool = std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.name == *name->string(); });
    if (tool == tools.end()) invalidToolOutput();
    KORVELFlashJSONSchema::validate(*arguments, tool->parameters, guard, stop);
    // The arguments leave as a string holding their JSON text, not as a nested object, while the
    // name is copied over as the JSON value it already is.
    return KORVELFlashJSON::makeObject({
        {"id", KORVELFlashJSON::makeString(KORVELFlashToolResponse::newCallID())},
        {"type", KORVELFlashJSON::makeString("function")},
        {"function", KORVELFlashJSON::makeObject({{"name", *name},
                                                  {"arguments", KORVELFlashJSON::makeString(arguments->json())}})},
    });
}

}  // namespace korvel::brightarc
