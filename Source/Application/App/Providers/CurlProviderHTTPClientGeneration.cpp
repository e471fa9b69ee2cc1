#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderSSEDecoder.h"
#include "Providers/ProviderURLError.h"

namespace korvel {

namespace {

// What stops one generation by its request identifier, from before its connection opens until
// it ends: first the opening of the connection, then the transfer once its head is in.
class Cancellation final {
public:
    void cancel() {
        std::function<void()> transfer;
        {
            const std::lock_guard guard(lock_);
            requested_ = true;
            transfer = transfer_;
        }
        opening_.request_stop();
        if (transfer) transfer();
    }
    bool requested() const {
        const std::lock_guard guard(lock_);
        return requested_;
    }
    // Hands cancelling over to the opened transfer; false when a cancel came first.
    bool attach(std::function<void()> transfer) {
        const std::lock_guard guard(lock_);
        transfer_ = std::move(transfer);
        return !requested_;
    }
    std::stop_token openingToken() const { return opening_.get_token(); }
    std::stop_source& opening() { return opening_; }

private:
    mutable std::mutex lock_;
    bool requested_ = false;
    std::function<void()> transfer_;
    std::stop_source opening_;
};

// Registers a generation under its request identifier for as long as it runs, and forgets it on
// every way out.
class Registration final {
public:
    Registration(std::mutex& lock, std::map<UUID, std::function<void()>>& tasks, UUID requestID)
        : lock_(lock), tasks_(tasks), requestID_(requestID), cancellation_(std::make_shared<Cancellation>()) {
        const std::lock_guard guard(lock_);
        tasks_[requestID_] = [cancellation = cancellation_] { cancellation->cancel(); };
    }
    ~Registration() {
        const std::lock_guard guard(lock_);
        tasks_.erase(requestID_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    Cancellation& cancellation() const { return *cancellation_; }

private:
    std::mutex& lock_;
    std::map<UUID, std::function<void()>>& tasks_;
    UUID requestID_;
    std::shared_ptr<Cancellation> cancellation_;
};

// The most body chunks whose text one delivery gathers.
constexpr std::size_t longestGatheredDelivery = 1024;

ProviderURLError cancelledByRequest() { return ProviderURLError(ProviderURLError::Code::cancelled); }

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

// Splits a streamed body into lines, decodes them and gathers the answer text they complete, in
// order, within the bounds of a response, a line and the whole text. One buffer serves every
// line of the body.
class EventLines final {
public:
    EventLines() : line_(std::make_unique<char[]>(CurlProviderHTTPClient::longestStreamLine)) {}

    // Reads bytes of the body, up to the end of the stream ("[DONE]"); the rest is ignored.
    void feed(std::string_view bytes) {
        const auto allowed = static_cast<std::size_t>(CurlProviderHTTPClient::largestGenerationResponse - responseBytes_);
        const bool overLimit = bytes.size() > allowed;
        if (overLimit) bytes = bytes.substr(0, allowed);
        while (!bytes.empty() && !decoder_.finished) {
            const std::size_t newline = bytes.find('\n');
            const std::size_t length = newline == std::string_view::npos ? bytes.size() : newline;
            if (length > CurlProviderHTTPClient::longestStreamLine - lineBytes_) throw ProviderClientError::limit();
            std::copy_n(bytes.data(), length, line_.get() + lineBytes_);
            lineBytes_ += length;
            if (newline == std::string_view::npos) {
                responseBytes_ += static_cast<std::int64_t>(length);
                return;
            }
            responseBytes_ += static_cast<std::int64_t>(length + 1);
            bytes.remove_prefix(length + 1);
            consumeLine(std::string_view(line_.get(), lineBytes_));
            lineBytes_ = 0;
        }
        if (overLimit && !decoder_.finished) throw ProviderClientError::limit();
    }
    // The end of the body: a last line without its line feed, and an event without its blank line.
    void end() {
        if (lineBytes_ > 0) consumeLine(std::string_view(line_.get(), lineBytes_));
        lineBytes_ = 0;
        if (auto text = decoder_.consume("")) add(std::move(*text));
    }

    bool finished() const { return decoder_.finished; }
    bool hasPieces() const { return !pieces_.empty(); }
    std::vector<std::string> takePieces() { return std::exchange(pieces_, {}); }
    ProviderSSEDecoder& decoder() { return decoder_; }
    std::int64_t delivered() const { return delivered_; }

private:
    // One line without its line feed, and without the carriage return before it.
    void consumeLine(std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!unicode::isValidUTF8(line)) throw ProviderClientError::invalidResponse();
        if (auto text = decoder_.consume(line)) add(std::move(*text));
    }
    void add(std::string text) {
        const auto size = static_cast<std::int64_t>(text.size());
        if (size > CurlProviderHTTPClient::largestAnswerText - delivered_) throw ProviderClientError::limit();
        delivered_ += size;
        pieces_.push_back(std::move(text));
    }

    ProviderSSEDecoder decoder_;
    std::unique_ptr<char[]> line_;
    std::size_t lineBytes_ = 0;
    std::int64_t responseBytes_ = 0;
    std::int64_t delivered_ = 0;
    std::vector<std::string> pieces_;
};

}  // namespace

Task<ProviderGenerationOutcome> CurlProviderHTTPClient::generate(ProviderConnection connection, std::optional<std::string> credential,
                                                                 std::string modelID, std::string prompt,
                                                                 std::vector<ProviderImagePayload> images, std::int64_t maximumOutputTokens,
                                                                 UUID requestID, std::optional<std::string> companionInstructions,
                                                                 ProviderPrivacyPermit privacyPermit, TextHandler onText) {
    const std::stop_token token = co_await currentStopToken();
    // Registered first, so that a cancel coming before the answer's head still ends the call.
    const Registration registration(lock_, activeTasks_, requestID);
    Cancellation& cancellation = registration.cancellation();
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
    // The answer's text goes to a reader that may be slower than the server for a while.
    built.pausesForSlowReader = true;
    if (cancellation.requested()) throw cancelledByRequest();

    // The opening answers to the caller's cancellation and to `cancel` alike.
    std::optional<ProviderByteTransport::Opened> opened;
    bool openingCancelled = false;
    {
        const std::stop_callback follow(token, [&cancellation] { cancellation.opening().request_stop(); });
        try {
            opened.emplace(co_await transport_.open(std::move(built), privacyPermit, largestGenerationResponse)
                               .withStopToken(cancellation.openingToken()));
        } catch (const CancellationError&) {
            if (token.stop_requested()) throw;
            openingCancelled = true;
        }
    }
    if (openingCancelled || !cancellation.attach(opened->bytes.canceller())) throw cancelledByRequest();
    checkCancellation(token);
    response(opened->head);
    const std::string contentType = lowercased(opened->head.headerValue("Content-Type").value_or(""));
    if (connection.streaming && contentType.find("text/event-stream") != std::string::npos) {
        co_return co_await readEvents(opened->bytes, onText);
    }
    co_return co_await readJSONAnswer(opened->bytes, onText);
}

Task<ProviderGenerationOutcome> CurlProviderHTTPClient::readEvents(ProviderHTTPBytes& bytes, const TextHandler& onText) {
    const std::stop_token token = co_await currentStopToken();
    EventLines lines;
    std::exception_ptr failure;
    try {
        // A chunk of the body at a time: its first byte through `next`, which waits for it and
        // checks cancellation and the gate, the rest in place. The text of every chunk already
        // received goes in one delivery, so a slow reader catches up instead of falling behind
        // by a delivery per chunk; a bounded number of chunks keeps the text flowing meanwhile.
        std::size_t gatheredChunks = 0;
        while (const auto byte = co_await bytes.next()) {
            checkCancellation(token);
            const char first = static_cast<char>(*byte);
            lines.feed(std::string_view(&first, 1));
            const std::string_view rest = bytes.buffered();
            bytes.skip(rest.size());
            lines.feed(rest);
            // A server that keeps the connection after "[DONE]" does not hold the generation.
            if (lines.finished()) break;
            ++gatheredChunks;
            if (lines.hasPieces() && (gatheredChunks >= longestGatheredDelivery || !bytes.isReadyWithoutWaiting())) {
                gatheredChunks = 0;
                co_await onText(lines.takePieces());
            }
        }
        if (!lines.finished()) lines.end();
    } catch (...) {
        failure = std::current_exception();
    }
    // The text read before a failure is still the caller's.
    if (failure && lines.hasPieces()) {
        try {
            co_await onText(lines.takePieces());
        } catch (...) {
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (lines.hasPieces()) co_await onText(lines.takePieces());

    ProviderSSEDecoder& decoder = lines.decoder();
    if (!decoder.finished && !decoder.receivedFinishReason) throw ProviderClientError::interrupted();
    if (lines.delivered() == 0) throw ProviderClientError::invalid(std::string(noTextAnswerMessage));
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
        const std::string_view rest = bytes.buffered();
        const std::size_t taken = std::min(rest.size(), largestJSONAnswer - body.size());
        body.append(rest.substr(0, taken));
        bytes.skip(taken);
        if (taken < rest.size()) throw ProviderClientError::limit();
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
    std::vector<std::string> pieces;
    pieces.push_back(std::move(answer));
    co_await onText(std::move(pieces));

    ProviderGenerationOutcome outcome;
    outcome.read(root);
    if (const auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
        outcome.finishReason = reason->get<std::string>();
    }
    co_return outcome;
}

}  // namespace korvel
