#pragma once

// The HTTP client of every Client request, over the bounded byte transport: it builds requests
// from a connection and its credential, fetches whole bounded bodies against a short deadline,
// checks statuses, turns message content into text and cancels generations by request
// identifier. Nothing of a call is remembered: the transport keeps no cookies, cache or
// credentials, and opens at most four connections per host. The credential goes into its one
// header and nowhere else; nothing here logs. Any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Async/ContinuousClock.h"
#include "KORVELNetworking/HTTPResponseHead.h"
#include "Providers/ProviderByteTransport.h"
#include "Providers/ProviderDiscoveryResult.h"
#include "Providers/ProviderHTTPClient.h"

namespace korvel {

class CurlProviderHTTPClient final : public ProviderHTTPClient {
public:
    static constexpr long maximumConnectionsPerHost = 4;
    // The bounds of the deadline of `data`, in seconds, whatever the connection's time-out.
    static constexpr std::int64_t shortestDeadlineSeconds = 1;
    static constexpr std::int64_t longestDeadlineSeconds = 8;
    static constexpr std::string_view invalidCredentialMessage = "A valid credential is required.";
    static constexpr std::string_view noTextAnswerMessage =
        "The provider completed without a text answer. Choose a compatible text-chat model.";
    static constexpr std::size_t longestCompanionInstructions = 4096;
    static constexpr std::size_t longestPrompt = 1'900'000;
    static constexpr std::int64_t largestGenerationBody = 2'097'152;
    static constexpr std::int64_t largestGenerationBodyWithImages = 50'331'648;
    static constexpr std::int64_t largestGenerationResponse = 16'777'216;
    static constexpr std::size_t longestStreamLine = 262'144;
    static constexpr std::int64_t largestAnswerText = 4'194'304;
    static constexpr std::size_t largestJSONAnswer = 4'194'304;

    struct Options {
        ProviderByteTransport::Options transport;
        // Measures the deadline of `data`; by default ContinuousClock::of the fetching task's
        // executor (virtual under a TestExecutor).
        std::optional<ContinuousClock> clock;
        // Stamps discovered capability records; Date::now by default.
        std::function<Date()> now;
    };

    explicit CurlProviderHTTPClient(std::shared_ptr<ProviderPrivacyGate> gate = ProviderPrivacyGate::shared(), Options options = {});
    // Ends every transfer (each fails with ProviderURLError `cancelled`) and joins the transport's
    // thread.
    ~CurlProviderHTTPClient() override;
    CurlProviderHTTPClient(const CurlProviderHTTPClient&) = delete;
    CurlProviderHTTPClient& operator=(const CurlProviderHTTPClient&) = delete;

    // ---- Chat completions ----
    // One POST "chat/completions" on a new connection (never retried, never redirected): the
    // prompt, behind the companion block when instructions are given, as the one user message,
    // "stream" as the connection says and its output-token member when it resolves a limit.
    // Refused before any connection: instructions empty, over 4 KiB or holding NUL, an empty
    // model, a prompt over 1,900,000 bytes, a body over 2 MiB (48 MiB with images) → `limit`;
    // images for a model without image input → `invalid`. The answer is read as server-sent
    // events when the connection streams and the server says "text/event-stream", else as one
    // JSON document; at most 16 MiB of response, 256 KiB a line, 4 MiB of text.
    Task<ProviderGenerationOutcome> generate(ProviderConnection connection, std::optional<std::string> credential, std::string modelID,
                                             std::string prompt, std::vector<ProviderImagePayload> images, std::int64_t maximumOutputTokens,
                                             UUID requestID, std::optional<std::string> companionInstructions,
                                             ProviderPrivacyPermit privacyPermit, TextHandler onText) override;
    void cancel(const UUID& requestID) override;

    // ---- Model listing and capability discovery (GET requests only, one after another) ----
    // Both take the gate's current permit when none is given and check it before any request;
    // the same permit goes with every request of the call.
    //
    // The IDs of "GET models" (at most 2 MiB): sorted by their composed (NFC) forms, canonically
    // equivalent IDs once, the first as listed. Throws PrivateModeError, the errors of `request`
    // and `data`, JSONReaderError for a body that is not JSON, and ProviderClientError
    // `invalidResponse` for a root other than an object with a "data" array of objects, over
    // 2,000 elements, or an element without a string "id" of 1 to 512 bytes.
    Task<std::vector<std::string>> discover(ProviderConnection connection, std::optional<std::string> credential,
                                            std::optional<ProviderPrivacyPermit> privacyPermit) override;
    // The list as above, stricter: repeated IDs and IDs holding a control or format character
    // are `invalidResponse`, and more than 2,000 models of the connection and the list together
    // `limit`. Every one of those models gets a fresh record filled from the list. With
    // `includeDetails`, up to four models still unknown about images are asked for their detail
    // document ("GET models/<id>", 3 s, 256 KiB), the preferred ones first, then the
    // connection's metadata document when it has a path. Those failures are only counted for
    // the summary (404, 405 and 501 as unavailable); Private Mode and cancellation end the call
    // (PrivateModeError, CancellationError).
    Task<ProviderDiscoveryResult> discoverCapabilities(ProviderConnection connection, std::optional<std::string> credential,
                                                       std::vector<std::string> preferredModelIDs, bool includeDetails,
                                                       std::optional<ProviderPrivacyPermit> privacyPermit) override;

    // ---- The building blocks of the client's calls ----
    // The request for `suffix` under the connection's normalised base URL: POST with the compact
    // JSON `body`, GET without; "Accept: application/json", the credential header of the
    // connection's authentication (none for `none`), "Content-Type: application/json" with a
    // body; the connection's time-out. Throws the endpoint policy's error,
    // ProviderClientError `invalidResponse` (no valid URL), `invalid` (a missing or empty
    // credential, or one holding a line break or NUL), `limit` (an encoded body over
    // `bodyLimit`) and EncodingError (a non-finite number in the body).
    ProviderByteRequest request(const ProviderConnection& connection, const std::optional<std::string>& credential, std::string_view suffix,
                                const std::optional<JSON>& body, std::int64_t bodyLimit) const;
    // The whole body of a 2xx answer of at most `limit` bytes, within the request's time-out
    // clamped to 1…8 s on the continuous clock; whichever ends first, the fetch or the deadline,
    // decides and the other is stopped. Throws ProviderClientError `http` (read no further),
    // ProviderURLError (`timedOut` at the deadline, `dataLengthExceedsMaximum` past the cap),
    // PrivateModeError, or CancellationError when the calling task is cancelled.
    Task<std::string> data(ProviderByteRequest request, std::int64_t limit, ProviderPrivacyPermit permit);
    // Accepts a status of 200…299; throws ProviderClientError `http` with any other.
    static void response(const HTTPResponseHead& head);
    // The text of a message's "content": a string as it is, or an array of only text parts
    // joined without separator ("" for an empty array). Throws ProviderClientError
    // `invalidResponse` for anything else.
    static std::string text(const JSON& content);
    // Whether the credential may go into a header: not empty, no line-breaking character
    // (LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR) and no NUL.
    static bool isSendableCredential(std::string_view credential);

    const std::shared_ptr<ProviderPrivacyGate>& gate() const { return gate_; }
    ProviderByteTransport& transport() { return transport_; }

private:
    Task<ProviderGenerationOutcome> readEvents(ProviderHTTPBytes& bytes, const TextHandler& onText);
    Task<ProviderGenerationOutcome> readJSONAnswer(ProviderHTTPBytes& bytes, const TextHandler& onText);
    ProviderPrivacyPermit checkedPermit(const std::optional<ProviderPrivacyPermit>& permit) const;

    std::shared_ptr<ProviderPrivacyGate> gate_;
    std::optional<ContinuousClock> clock_;
    std::function<Date()> now_;
    // The transfers of running generations by request identifier, with what cancels each.
    std::mutex lock_;
    std::map<UUID, std::function<void()>> activeTasks_;
    // Last, so that it goes first: its transfers end before anything else of the client.
    ProviderByteTransport transport_;
};

}  // namespace korvel
