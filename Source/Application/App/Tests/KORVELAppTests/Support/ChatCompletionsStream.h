#pragma once

// Answers an OpenAI-compatible server gives to a chat completion: stream events and whole JSON
// documents, for a loopback server to send.

#include <optional>
#include <string>
#include <utility>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"

namespace korvel::test {

// Where a connection at `<server>/v1` sends its chat completions.
inline constexpr const char* chatCompletionsPath = "/v1/chat/completions";

// One chunk event of a stream.
inline std::string chunkEvent(const std::optional<std::string>& content, const std::optional<std::string>& finish = std::nullopt,
                              const char* ending = "\n") {
    JSON delta = JSON::object();
    if (content) delta["content"] = *content;
    JSON chunk = {{"choices", JSON::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? JSON(*finish) : JSON()}}})}};
    return "data: " + chunk.dump() + ending + ending;
}
inline std::string doneEvent(const char* ending = "\n") { return std::string("data: [DONE]") + ending + ending; }

// A usage-only event, as servers send it before "[DONE]".
inline std::string usageEvent(int promptTokens, int completionTokens, const std::string& model = "m") {
    JSON chunk = {{"model", model}, {"choices", JSON::array()}, {"usage", {{"prompt_tokens", promptTokens}, {"completion_tokens", completionTokens}}}};
    return "data: " + chunk.dump() + "\n\n";
}

inline LoopbackResponse events(std::string body) {
    return {.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}}, .body = std::move(body), .framing = LoopbackResponse::Framing::chunked};
}
inline LoopbackResponse jsonAnswer(std::string body) { return {.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)}; }
inline std::string answerDocument(const JSON& message, const JSON& extra = JSON::object()) {
    JSON document = {{"choices", JSON::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
    document.update(extra);
    return document.dump();
}

}  // namespace korvel::test
