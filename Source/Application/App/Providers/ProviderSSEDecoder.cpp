/*
 * Turns the lines of a streamed response into pieces of answer text. `consume` gathers data lines
 * in `event` until an empty line hands them to `dispatch`, which checks the chunk, updates
 * `outcome` and returns its text, if any. Data not yet followed by an empty line yields nothing,
 * and "[DONE]" makes the decoder ignore what follows.
 */
#include "Providers/ProviderSSEDecoder.h"

#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/ProviderClientError.h"

namespace korvel {

namespace {

bool isAcceptedFinishReason(std::string_view reason) { return reason == "stop" || reason == "length" || reason == "content_filter"; }

// Malformed JSON and valid JSON that is not an object both end at the one throw below, so callers
// see a single kind of failure.
JSON chunkObject(const std::string& event) {
    try {
        JSON chunk = readJSON(event);
        if (chunk.is_object()) return chunk;
    } catch (const JSONReaderError&) {
    }
    throw ProviderClientError::invalidResponse();
}

}  // namespace

std::optional<std::string> ProviderSSEDecoder::consume(std::string_view line) {
    if (finished) return std::nullopt;
    if (line.empty()) return dispatch();
    if (!line.starts_with("data:")) return std::nullopt;
    std::string_view value = line.substr(5);
    // Drops one space at most; further spaces belong to the data.
    if (value.starts_with(' ')) value.remove_prefix(1);
    // Checked before appending, so the buffer never outgrows the limit. On an empty event, a value
    // of 524,287 bytes still fits and one of 524,288 throws.
    if (event.size() + value.size() + 1 > largestEvent) throw ProviderClientError::limit();
    if (!event.empty()) event.push_back('\n');
    event.append(value);
    return std::nullopt;
}

std::optional<std::string> ProviderSSEDecoder::dispatch() {
    if (event.empty()) return std::nullopt;
    // Every dispatch empties the event, whatever comes of it; its buffer serves the next one.
    struct Emptying {
        std::string& event;
        ~Emptying() { event.clear(); }
    } const emptying{event};
    if (event == "[DONE]") {
        finished = true;
        return std::nullopt;
    }
    JSON chunk = chunkObject(event);
    if (chunk.contains("error")) throw ProviderClientError::invalidResponse();
    // Read before the choices are looked at, so a chunk whose `choices` array is empty still
    // reaches `outcome` although it yields no text.
    outcome.read(chunk);

    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) throw ProviderClientError::invalidResponse();
    for (const JSON& choice : *choices) {
        if (!choice.is_object()) throw ProviderClientError::invalidResponse();
    }
    if (choices->empty()) return std::nullopt;
    if (choices->size() > 1) throw ProviderClientError::invalidResponse();

    JSON& choice = (*choices)[0];
    // A missing or null reason is normal while the answer is still running. The chunk that carries
    // a reason goes on to the delta checks and may still deliver text.
    if (const auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
        const auto& text = reason->get_ref<const std::string&>();
        if (!isAcceptedFinishReason(text)) throw ProviderClientError::invalidResponse();
        receivedFinishReason = true;
        outcome.finishReason = text;
    }
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) throw ProviderClientError::invalidResponse();
    if (delta->contains("tool_calls") || delta->contains("function_call")) throw ProviderClientError::invalidResponse();
    const auto content = delta->find("content");
    if (content == delta->end() || content->is_null()) return std::nullopt;
    // The chunk is ours: a plain string piece leaves it without a copy.
    if (content->is_string()) return std::move(content->get_ref<std::string&>());
    return CurlProviderHTTPClient::text(*content);
}

}  // namespace korvel
