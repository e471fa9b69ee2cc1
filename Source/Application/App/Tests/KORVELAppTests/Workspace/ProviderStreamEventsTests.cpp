/*
 * Checks the runtime events and the usage note that stand in for a provider's reply in the
 * workspace. Builders produce the start, text and completion events from a request identifier, and
 * one more turns the way a stream ended into a cancelled or failed event. The cases for that
 * builder pair an exception with the kind and message it must give. The note is plain text made
 * from the requested model and the provider's outcome.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "Application/Workspace/ProviderStreamEvents.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderURLError.h"

namespace korvel {
namespace {

namespace E = ProviderStreamEvents;

// Wording for stops. It must not promise that the provider has stopped working, since ending the
// connection does not prove that.
constexpr std::string_view disconnected =
    "Disconnected from the provider. Partial output is preserved; provider-side processing may continue.";
constexpr std::string_view failedOrTimedOut =
    "The provider request failed or timed out. Partial output is preserved; no automatic retry was sent.";

TEST(ProviderStreamEventsTests, EventsCarryTheRequestInTheRuntimesForm) {
    const UUID id = UUID::random();
    const RuntimeEvent started = E::started(id);
    EXPECT_EQ(started.protocolVersion, 16);
    EXPECT_EQ(started.requestID, id);
    EXPECT_EQ(started.sequence, 0);
    EXPECT_EQ(started.kind, RuntimeEventKind::generationStarted);
    // The condition is true as soon as one of the four fields is present, so a start event has to
    // leave them all unset.
    EXPECT_FALSE(started.text || started.message || started.errorCode || started.generationMetrics);

    const RuntimeEvent text = E::text(id, "Hel");
    EXPECT_EQ(text.sequence, 1);
    EXPECT_EQ(text.kind, RuntimeEventKind::token);
    EXPECT_EQ(text.text, "Hel");

    const RuntimeEvent completed = E::completed(id);
    // The same number as the text event above: each builder sets a fixed sequence here and does
    // not count earlier events.
    EXPECT_EQ(completed.sequence, 1);
    EXPECT_EQ(completed.kind, RuntimeEventKind::completed);
    EXPECT_FALSE(completed.message || completed.generationMetrics);
}

TEST(ProviderStreamEventsTests, StopsAreToldFromFailures) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        RuntimeEventKind kind;
        std::string_view message;
    };
    // A null exception stands for a task that was stopped without throwing. Cancellation can also
    // arrive as an error of its own or as a transfer error with the cancelled code, and these
    // three must look alike. A timeout uses the same transfer error type but counts as a failure,
    // so the code has to be examined and not just the type.
    const std::vector<Case> cases = {
        {"stopped task", nullptr, RuntimeEventKind::cancelled, disconnected},
        {"cancellation", std::make_exception_ptr(CancellationError()), RuntimeEventKind::cancelled, disconnected},
        {"cancelled transfer", std::make_exception_ptr(ProviderURLError(ProviderURLError::Code::cancelled)), RuntimeEventKind::cancelled,
         disconnected},
        {"timeout", std::make_exception_ptr(ProviderURLError(ProviderURLError::Code::timedOut)), RuntimeEventKind::failed, failedOrTimedOut},
        {"rate limit", std::make_exception_ptr(ProviderClientError::http(429)), RuntimeEventKind::failed,
         "The provider reported a rate or account limit. Check its dashboard before retrying."},
        {"Private Mode", std::make_exception_ptr(PrivateModeError(PrivateModeError::Case::operationInvalidated)), RuntimeEventKind::failed,
         failedOrTimedOut},
    };
    const UUID id = UUID::random();
    for (const Case& c : cases) {
        const RuntimeEvent event = E::ended(id, c.failure);
        EXPECT_EQ(event.kind, c.kind) << c.name;
        EXPECT_EQ(event.sequence, 0) << c.name;
        EXPECT_EQ(event.message, std::string(c.message)) << c.name;
        // A failure carries an error code and a cancellation carries none, so a reader can tell
        // them apart by either field.
        EXPECT_EQ(event.errorCode, c.kind == RuntimeEventKind::failed ? std::optional(RuntimeErrorCode::generationFailed) : std::nullopt)
            << c.name;
    }
}

TEST(ProviderStreamEventsTests, TheUsageNoteNamesWhatTheProviderReported) {
    // A default outcome has neither a model nor a finish reason, and the note says so for both
    // instead of leaving them out.
    ProviderGenerationOutcome outcome;
    EXPECT_EQ(E::usageNote("m", outcome),
              "Provider-reported usage, when supplied; not a local tokenizer or MLX measurement. Requested model: m. Reported model: not "
              "supplied. Finish reason: not supplied.");
    // The requested model stays "m" while the reported one becomes "m-2025": the note shows both,
    // so a substitution by the provider is visible.
    outcome.reportedModel = "m-2025";
    outcome.finishReason = "stop";
    EXPECT_EQ(E::usageNote("m", outcome),
              "Provider-reported usage, when supplied; not a local tokenizer or MLX measurement. Requested model: m. Reported model: "
              "m-2025. Finish reason: stop.");
}

}  // namespace
}  // namespace korvel
