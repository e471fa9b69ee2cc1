#include <cctype>
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <utility>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderSSEDecoder.h"

namespace korvel {

namespace {

// Ends the transfer and forgets its request identifier on every way out of a generation.
class Registration final {
public:
    Registration(std::mutex& lock, std::map<UUID, std::function<void()>>& tasks, UUID requestID, ProviderHTTPBytes& bytes)
        : lock_(lock), tasks_(tasks), requestID_(requestID), bytes_(bytes) {
        const std::lock_guard guard(lock_);
        tasks_[requestID_] = bytes_.canceller();
    }
    ~Registration() {
        bytes_.cancel();
        const std::lock_guard guard(lock_);
        tasks_.erase(requestID_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::mutex& lock_;
    std::map<UUID, std::function<void()>>& tasks_;
    UUID requestID_;
    ProviderHTTPBytes& bytes_;
};

std::string withCompanionBlock(const std::string& instructions, const std::string& prompt) {
    if (instructions.empty() || instructions.size() > CurlProviderHTTPClient::longestCompanionInstructions ||
        instructions.find('\0') != std::string::npos) {
        throw ProviderClientError::limit();
    }
    return "[KORVEL companion information]\n" + instructions + "\n[/KORVEL companion information]\n\n" + prompt;
}

std::string lowercased(std::string text) {
    for (char& character : text) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    return text;
}

// Counts one piece of text against the answer's bound.
void count(const std::string& text, std::int64_t& delivered) {
    const auto size = static_cast<std::int64_t>(text.size());
    if (size > CurlProviderHTTPClient::largestAnswerText - delivered) throw ProviderClientError::limit();
    delivered += size;
}

// One line without its line feed, and without the carriage return before it.
std::optional<std::string> consumeLine(ProviderSSEDecoder& decoder, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!unicode::isValidUTF8(line)) throw ProviderClientError::invalidResponse();
    return decoder.consume(line);
}

}  // namespace

Task<ProviderGenerationOutcome> CurlProviderHTTPClient::generate(ProviderConnection connection, std::optional<std::string> credential,
                                                                 std::string modelID, std::string prompt,
                                                                 std::vector<ProviderImagePayload> images, std::int64_t maximumOutputTokens,
                                                                 UUID requestID, std::optional<std::string> companionInstructions,
                                                                 ProviderPrivacyPermit privacyPermit, TextHandler onText) {
    const std::stop_token token = co_await currentStopToken();
    gate_->check(privacyPermit);
    if (companionInstructions) prompt = withCompanionBlock(*companionInstructions, prompt);
    if (modelID.empty() || prompt.size() > longestPrompt) throw ProviderClientError::limit();
    checkCancellation(token);
    if (!images.empty() && !connection.imageInputEnabled(modelID)) {
        throw ProviderClientError::invalid(connection.imageInputStatus(modelID));
    }

    JSON message = {{"role", "user"}, {"content", ProviderImagePayload::messageContent(prompt, images, token)}};
    JSON body = {{"model", modelID}, {"messages", JSON::array({std::move(message)})}, {"stream", connection.streaming}};
    if (const auto limit = connection.resolvedOutputTokenLimit(maximumOutputTokens)) body[connection.outputTokenField] = *limit;
    ProviderByteRequest built =
        request(connection, credential, "chat/completions", body, images.empty() ? largestGenerationBody : largestGenerationBodyWithImages);
    body = JSON();
    built.freshConnection = true;

    ProviderByteTransport::Opened opened = co_await transport_.open(std::move(built), privacyPermit, largestGenerationResponse);
    const Registration registration(lock_, activeTasks_, requestID, opened.bytes);
    checkCancellation(token);
    response(opened.head);
    const std::string contentType = lowercased(opened.head.headerValue("Content-Type").value_or(""));
    if (connection.streaming && contentType.find("text/event-stream") != std::string::npos) {
        co_return co_await readEvents(opened.bytes, onText);
    }
    co_return co_await readJSONAnswer(opened.bytes, onText);
}

Task<ProviderGenerationOutcome> CurlProviderHTTPClient::readEvents(ProviderHTTPBytes& bytes, const TextHandler& onText) {
    const std::stop_token token = co_await currentStopToken();
    ProviderSSEDecoder decoder;
    // One buffer for every line of the body, emptied after each.
    const auto line = std::make_unique<char[]>(longestStreamLine);
    std::size_t lineBytes = 0;
    std::int64_t responseBytes = 0;
    std::int64_t delivered = 0;
    while (const auto byte = co_await bytes.next()) {
        checkCancellation(token);
        if (++responseBytes > largestGenerationResponse) throw ProviderClientError::limit();
        if (*byte != '\n') {
            if (lineBytes >= longestStreamLine) throw ProviderClientError::limit();
            line[lineBytes++] = static_cast<char>(*byte);
            continue;
        }
        auto text = consumeLine(decoder, std::string_view(line.get(), lineBytes));
        lineBytes = 0;
        if (text) {
            count(*text, delivered);
            co_await onText(std::move(*text));
        }
        // A server that keeps the connection after "[DONE]" does not hold the generation.
        if (decoder.finished) break;
    }
    if (lineBytes > 0) {
        if (auto text = consumeLine(decoder, std::string_view(line.get(), lineBytes))) {
            count(*text, delivered);
            co_await onText(std::move(*text));
        }
    }
    // An event the body ended without its blank line.
    if (auto text = decoder.consume("")) {
        count(*text, delivered);
        co_await onText(std::move(*text));
    }

    if (!decoder.finished && !decoder.receivedFinishReason) throw ProviderClientError::interrupted();
    if (delivered == 0) throw ProviderClientError::invalid(std::string(noTextAnswerMessage));
    decoder.outcome.usedStreaming = true;
    co_return decoder.outcome;
}

Task<ProviderGenerationOutcome> CurlProviderHTTPClient::readJSONAnswer(ProviderHTTPBytes& bytes, const TextHandler& onText) {
    const std::stop_token token = co_await currentStopToken();
    std::string body;
    while (const auto byte = co_await bytes.next()) {
        checkCancellation(token);
        if (body.size() >= largestJSONAnswer) throw ProviderClientError::limit();
        body.push_back(static_cast<char>(*byte));
    }
    const JSON root = readJSON(body);
    if (!root.is_object() || root.contains("error")) throw ProviderClientError::invalidResponse();
    const auto choices = root.find("choices");
    if (choices == root.end() || !choices->is_array() || choices->size() != 1 || !(*choices)[0].is_object()) {
        throw ProviderClientError::invalidResponse();
    }
    const JSON& choice = (*choices)[0];
    const auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) throw ProviderClientError::invalidResponse();
    if (message->contains("tool_calls") || message->contains("function_call")) throw ProviderClientError::invalidResponse();
    const auto content = message->find("content");
    if (content == message->end()) throw ProviderClientError::invalidResponse();
    std::string answer = text(*content);
    if (unicode::isWhitespaceOnly(answer)) throw ProviderClientError::invalidResponse();
    co_await onText(std::move(answer));

    ProviderGenerationOutcome outcome;
    outcome.read(root);
    if (const auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
        outcome.finishReason = reason->get<std::string>();
    }
    co_return outcome;
}

}  // namespace korvel
