#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace korvel::models {

// Why a generation ended: a stop token came (`stop`), the maximum number of tokens was
// generated (`length`), or the generation was called off: its task was cancelled or the
// before-next-token hook said no (`cancelled`).
enum class GenerateStopReason { stop, length, cancelled };

// "stop", "length", "cancelled".
std::string_view stopReasonName(GenerateStopReason reason);

// What a generation reports once, when it ends.
struct GenerateCompletionInfo {
    // Tokens of the prepared prompt.
    std::int64_t promptTokenCount = 0;
    // Tokens emitted; a stop token is not counted.
    std::int64_t generationTokenCount = 0;
    // Seconds from the start to the first token, the prefill included (to the end when no token
    // was computed).
    double promptTime = 0;
    // Seconds from the first token to the end.
    double generateTime = 0;
    GenerateStopReason stopReason = GenerateStopReason::stop;

    // Rates, 0 when their time is 0.
    double promptTokensPerSecond() const;
    double tokensPerSecond() const;
};

// A call of a tool the model asked for: the function's name and its arguments (a JSON object).
struct ToolCall {
    std::string name;
    nlohmann::json arguments;
};

// One element of a generation's stream: a piece of text (whole UTF-8 characters), a tool call,
// or the completion information, which comes exactly once, last.
struct Generation {
    std::variant<std::string, GenerateCompletionInfo, ToolCall> value;

    static Generation chunk(std::string text) { return {std::move(text)}; }
    static Generation info(GenerateCompletionInfo info) { return {info}; }
    static Generation toolCall(ToolCall call) { return {std::move(call)}; }

    // The held element, or null.
    const std::string* asChunk() const { return std::get_if<std::string>(&value); }
    const GenerateCompletionInfo* asInfo() const { return std::get_if<GenerateCompletionInfo>(&value); }
    const ToolCall* asToolCall() const { return std::get_if<ToolCall>(&value); }
};

}  // namespace korvel::models
