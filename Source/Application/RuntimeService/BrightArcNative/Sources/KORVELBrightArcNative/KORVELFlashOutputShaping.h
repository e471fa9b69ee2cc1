#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"
#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"
#include "KORVELCore/Runtime/RuntimeGenerationMetrics.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

// What the generation loop sends its caller for the model's text: each released piece with the
// reasoning projector's view of it while decoding, and at the end either the projector's last
// view or, for shaped output (grammar-constrained, or with active tools), one update that
// replaces everything shown so far with the reasoning and the converted answer.
//
// Stateless functions, run on the generation's task. Errors: KORVELFlashError
// ("invalid_tool_output", "structured_output_not_object"), and those of JSON parsing, schema
// validation, the tool envelope, the tool-call parser, the guard and cancellation, unchanged.
struct KORVELFlashOutputShaping {
    // One call of the loop's chunk callback: text and reasoning update.
    struct Chunk {
        std::string text;
        std::optional<RuntimeReasoningOutputUpdate> update;
        friend bool operator==(const Chunk&, const Chunk&) = default;
    };

    // A piece released by a decode step, with the projector's update when there is a projector;
    // nothing for an empty piece.
    static std::optional<Chunk> streamed(std::string piece, KORVELRuntimeReasoningProjector* projector);
    // The end of output that is not shaped: the projector's last update, if any, with no text.
    static std::optional<Chunk> unshapedEnd(KORVELRuntimeReasoningProjector* projector);

    // The end of shaped output: reasoning split off when thinking is on, the answer converted
    // when the generation stopped by itself (`stop`; at `length` the raw answer stays and nothing
    // can fail), and one update with `replacesExisting` true holding a reasoning and an answer
    // segment where they are not empty. The conversion follows where the grammar came from: a
    // response format's grammar gives checked JSON text (also beside active tools), the tool
    // envelope's gives its conversion, and active tools without a grammar give the tool-call
    // parser's reading.
    static Chunk shapedEnd(std::string_view output, RuntimeGenerationStopReason reason, bool constrained,
                           const KORVELFlashRequest& request, const BeforeAllocation& guard,
                           const std::stop_token& stop = {});

    // The answer of a turn written under the tool envelope's grammar: the "response" text, or
    // {"tool_calls": [{"function": {"arguments", "name"}, "id", "type"}…]} with fresh call ids.
    // The answer is first checked against the envelope ("schema_output_mismatch"), each call's
    // arguments against its tool's parameters; "invalid_tool_output" for anything else.
    static std::string toolEnvelope(std::string_view answer, const KORVELFlashRequest& request,
                                    const BeforeAllocation& guard, const std::stop_token& stop = {});
    // One envelope call {"name", "arguments"} as the caller receives it; the name must be an
    // active tool's ("invalid_tool_output").
    static KORVELFlashJSON toolCall(const KORVELFlashJSON& envelopeCall, const KORVELFlashRequest& request,
                                    const BeforeAllocation& guard, const std::stop_token& stop = {});
};

}  // namespace korvel::brightarc
