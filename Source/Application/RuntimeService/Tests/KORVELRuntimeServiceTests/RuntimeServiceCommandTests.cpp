/*
 * Sends single commands to an in-process service and checks both the reply and the state left
 * behind in the scheduler, the memory manager, the reasoning registry or the engine. Most tests
 * follow one path: build a service from a small catalogue, put requests or a warm model in place
 * directly, send a command through the harness and compare its event. No model is loaded; where
 * one is needed, a bare warm entry stands in the engine. Requests placed by submit() share one
 * text hash and output limit, which a later activation has to repeat.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Admission/LocalRequestSchedulerRecords.h"
#include "ServiceHarness.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using Kind = RuntimeEventKind;

// The default catalogue holds the one model that submit() names by default, so the two defaults
// must change together.
RuntimeServiceOptions plainOptions(std::vector<CuratedModel> models = {catalogueModel("CM-ONE-1")}) {
    RuntimeServiceOptions options;
    options.catalogue = catalogueOf(std::move(models));
    options.loaders = MLXModelLoaders{};
    return options;
}

// 16 tokens × (8 + 8) dimensions × 4 bytes = 1024 bytes a step, so memory is not what makes a
// second request queue in these tests.
LocalRequestMemoryProfile smallProfile() {
    LocalRequestMemoryProfile profile;
    profile.attentionLayerCount = 1;
    profile.keyValueHeadCount = 1;
    profile.keyHeadDimension = 8;
    profile.valueHeadDimension = 8;
    profile.bytesPerElementUpperBound = 4;
    profile.allocationStepTokens = 16;
    profile.evidenceID = "KORVEL-TEST";
    profile.calculationMethod = "test";
    return profile;
}

// Offers a request straight to the service's scheduler, as a measured preflight would.
LocalRequestSchedulingOutcome submit(RuntimeService& service, const UUID& requestID, const UUID& sessionID,
                                     const std::string& modelID = "CM-ONE-1") {
    // Apart from the identities and the model, the values are fixed. The cancel test activates
    // such a request with the same 64-character hash and the same limit of 64 tokens.
    LocalRequestAdmissionRequest request;
    request.requestID = requestID;
    request.sessionID = sessionID;
    request.modelID = modelID;
    request.revision = revisionA;
    request.requestedMaxOutputTokens = 64;
    request.exactPromptTokens = 4;
    request.transmittedTextSHA256 = std::string(64, 'c');
    request.validatedModelContextTokens = 4096;
    request.runtimeOutputCapTokens = 262144;
    request.incremental = true;
    request.profile = smallProfile();
    return service.requestScheduler().submit(request, Date::now());
}

// Queue status and cancel find their target by the command's own request identity, so the one that
// commandOf supplied is replaced.
RuntimeCommand forRequest(RuntimeCommandKind kind, const UUID& requestID) {
    RuntimeCommand command = commandOf(kind);
    command.requestID = requestID;
    return command;
}

// The message is compared in full, so a change of wording in the service shows up here. EXPECT
// lets one run report a wrong kind, code and message together.
void expectFailure(const RuntimeEvent& event, RuntimeErrorCode code, const std::string& message) {
    EXPECT_EQ(event.kind, Kind::failed);
    EXPECT_EQ(event.errorCode, code);
    EXPECT_EQ(event.message, message);
}

TEST(RuntimeServiceCommands, OnlyDecodableValidCommandsGetAnEventAndNegotiationAnswersAtOnce) {
    ServiceHarness harness(plainOptions());
    RuntimeCommand older = commandOf(RuntimeCommandKind::negotiate);
    older.protocolVersion = 15;
    // Four ways to be refused: a complete command of protocol version 15, text that is not JSON,
    // JSON that is not an object, and an object with the right version but no other field. Each
    // must come back as an error with no event.
    for (const std::string& data : {toJSON(older).dump(), std::string("not a command"), std::string("[]"),
                                    std::string("{\"protocolVersion\":16}")}) {
        const auto reply = harness.sendData(data);
        EXPECT_TRUE(reply.error) << data;
        EXPECT_FALSE(reply.event) << data;
    }

    const RuntimeCommand negotiate = commandOf(RuntimeCommandKind::negotiate);
    const auto answered = harness.sendLater(negotiate);
    // Checked before anything waits on the answer, because wait() would hide a reply that came
    // late.
    ASSERT_TRUE(answered.isDecided()) << "answered before send returned";
    const RuntimeEvent event = *answered.wait().event;
    EXPECT_EQ(event.kind, Kind::negotiated);
    EXPECT_EQ(event.sequence, 0);
    EXPECT_EQ(event.protocolVersion, 16);
    EXPECT_EQ(event.requestID, negotiate.requestID);
}

TEST(RuntimeServiceCommands, GenerateNeedsTheStreamEvenForAWarmModel) {
    ServiceHarness harness(plainOptions());
    // Placing the model rules out a missing model as the reason for the refusal. The entry needs
    // no executor, since the command is turned down before one would be used.
    WarmModel warm;
    warm.revision = revisionA;
    harness.await(start(harness.executor, harness.service->engine().placeWarmModelForTesting("CM-ONE-1", warm)));
    RuntimeCommand generate = commandOf(RuntimeCommandKind::generate);
    generate.modelID = "CM-ONE-1";
    generate.revision = revisionA;
    generate.sessionID = UUID::random();
    generate.prompt = "Hello";
    generate.maxTokens = 8;
    expectFailure(harness.send(generate), RuntimeErrorCode::invalidCommand,
                  "Generation requires the protocol-v16 streaming event sink.");
}

TEST(RuntimeServiceCommands, QueueStatusAndSessionInvalidation) {
    ServiceHarness harness(plainOptions());
    RuntimeService& service = *harness.service;
    // This command carries an identity that was never submitted, so there is nothing to report on.
    expectFailure(harness.send(commandOf(RuntimeCommandKind::queueStatus)), RuntimeErrorCode::invalidCommand,
                  "No queued or prepared request exists for this request identity.");

    const UUID session = UUID::random();
    RuntimeCommand invalidate = commandOf(RuntimeCommandKind::invalidateSessionQueue);
    invalidate.sessionID = session;
    // The text is the number of requests removed, so a session without any answers "0" and is not
    // an error.
    EXPECT_EQ(harness.send(invalidate).text, "0");

    const UUID admitted = UUID::random(), queued = UUID::random(), alsoQueued = UUID::random();
    // All three share a session: the first is admitted and the other two have to queue behind it,
    // although it has not been activated.
    ASSERT_TRUE(submit(service, admitted, session).isAdmitted());
    ASSERT_FALSE(submit(service, queued, session).isAdmitted());
    ASSERT_FALSE(submit(service, alsoQueued, session).isAdmitted());

    const RuntimeEvent preflighted = harness.send(forRequest(RuntimeCommandKind::queueStatus, admitted));
    EXPECT_EQ(preflighted.kind, Kind::preflighted);
    // The budget in the event must equal the one stored with the admission, so asking for the
    // status does not work out a new one.
    EXPECT_EQ(preflighted.outputBudget, service.requestScheduler().outcome(admitted)->admission()->budget);
    const RuntimeEvent waiting = harness.send(forRequest(RuntimeCommandKind::queueStatus, queued));
    EXPECT_EQ(waiting.kind, Kind::queued);
    ASSERT_TRUE(waiting.queueRecord);
    EXPECT_EQ(waiting.queueRecord->requestID, queued);

    LogLines log("MemoryAdmission");
    invalidate.requestID = UUID::random();
    const RuntimeEvent invalidated = harness.send(invalidate);
    EXPECT_EQ(invalidated.kind, Kind::queueInvalidated);
    // Both queued requests are removed. The admitted one is not counted, and the last check shows
    // that it can still be queried.
    EXPECT_EQ(invalidated.text, "2");
    EXPECT_EQ(log.startingWith("Request scheduler sessionQueueInvalidated: ").size(), 1u);
    EXPECT_EQ(harness.send(forRequest(RuntimeCommandKind::queueStatus, queued)).kind, Kind::failed);
    EXPECT_EQ(harness.send(forRequest(RuntimeCommandKind::queueStatus, admitted)).kind, Kind::preflighted);
}

TEST(RuntimeServiceCommands, CancelWithdrawsQueuedWorkAndRefusesAnIdleActiveRequest) {
    ServiceHarness harness(plainOptions());
    RuntimeService& service = *harness.service;
    const UUID session = UUID::random();
    const UUID active = UUID::random(), queued = UUID::random();
    ASSERT_TRUE(submit(service, active, session).isAdmitted());
    ASSERT_FALSE(submit(service, queued, session).isAdmitted());
    // Marks the request active in the scheduler while no generation runs in the engine, which is
    // the state that the refused cancel below depends on.
    ASSERT_TRUE(service.requestScheduler().activateRequest(active, session, "CM-ONE-1", revisionA, std::string(64, 'c'), 64));
    // Gives the queued request a reasoning entry, so the test can tell withdrawing it from the
    // queue apart from forgetting its reasoning.
    service.reasoningRequestRegistry().store(queued, RuntimeReasoningRequest{});

    LogLines log("MemoryAdmission");
    const RuntimeEvent withdrawn = harness.send(forRequest(RuntimeCommandKind::cancel, queued));
    EXPECT_EQ(withdrawn.kind, Kind::cancelled);
    EXPECT_FALSE(withdrawn.errorCode);
    EXPECT_FALSE(service.requestScheduler().outcome(queued));
    EXPECT_TRUE(service.reasoningRequestRegistry().entry(queued)) << "the command leaves the reasoning entry";
    EXPECT_EQ(log.startingWith("Request scheduler requestCancelled: ").size(), 1u);

    // The scheduler counts this request as active, so it is no longer a queued one to withdraw,
    // and without a running generation there is nothing to stop either.
    expectFailure(harness.send(forRequest(RuntimeCommandKind::cancel, active)), RuntimeErrorCode::invalidCommand,
                  "No generation was active.");

    // An identifier nobody has seen is remembered as cancelled, and its later admission refused.
    const UUID unknown = UUID::random();
    EXPECT_EQ(harness.send(forRequest(RuntimeCommandKind::cancel, unknown)).kind, Kind::cancelled);
    EXPECT_ANY_THROW(submit(service, unknown, session));
}

// The counterpart of the cancel command: harness.cancel also drops the reasoning entry, which the
// command leaves in place.
TEST(RuntimeServiceCommands, TheDirectCancelWithdrawsAndForgetsTheReasoningEntry) {
    ServiceHarness harness(plainOptions());
    RuntimeService& service = *harness.service;
    const UUID session = UUID::random();
    const UUID admitted = UUID::random(), queued = UUID::random();
    ASSERT_TRUE(submit(service, admitted, session).isAdmitted());
    ASSERT_FALSE(submit(service, queued, session).isAdmitted());
    service.reasoningRequestRegistry().store(queued, RuntimeReasoningRequest{});

    EXPECT_TRUE(harness.cancel(queued));
    EXPECT_FALSE(service.requestScheduler().outcome(queued));
    EXPECT_FALSE(service.reasoningRequestRegistry().entry(queued));
    // An admitted request that was never activated can be withdrawn too. Its reservation must be
    // gone altogether, hence nullopt and not a reservation of zero bytes.
    EXPECT_TRUE(harness.cancel(admitted));
    EXPECT_FALSE(service.requestScheduler().outcome(admitted));
    EXPECT_EQ(service.memoryManager().requestReservationBytes(admitted), std::nullopt);

    const UUID unknown = UUID::random();
    EXPECT_TRUE(harness.cancel(unknown));
    // The cancel came before the request, so the identity has to be remembered; otherwise a late
    // submission would start work that was already called off.
    EXPECT_ANY_THROW(submit(service, unknown, session));
}

TEST(RuntimeServiceCommands, MemoryBudgetAndExternalHeadroom) {
    ServiceHarness harness(plainOptions());
    LogLines log("MemoryAdmission");
    RuntimeCommand memory = commandOf(RuntimeCommandKind::configureMemory);
    // 8 GiB. The reply carries no text, so the new budget is read back from the memory manager.
    memory.configuredMemoryBytes = 8589934592ULL;
    const RuntimeEvent configured = harness.send(memory);
    EXPECT_EQ(configured.kind, Kind::memoryConfigured);
    EXPECT_FALSE(configured.text);
    EXPECT_EQ(harness.service->memoryManager().detailedSnapshot()->configuredMaxBytes, 8589934592ULL);
    const auto lines = log.startingWith("Request scheduler memoryBudgetChanged: ");
    // Must hold before lines[0] is used, and also shows that one change of budget logs one line.
    ASSERT_EQ(lines.size(), 1u);
    // Cuts off the prefix that was searched for; the rest of the line has to be JSON by itself.
    const JSON snapshot = readJSON(lines[0].substr(std::string("Request scheduler memoryBudgetChanged: ").size()));
    EXPECT_TRUE(snapshot.at("capturedAt").is_number()) << "dates as seconds since 2001";
    EXPECT_EQ(snapshot.at("queuedRequestCount"), 0);
    // Order is compared in the raw line, since looking up parsed keys says nothing about it. A
    // missing "policyVersion" fails as well, because find then returns npos, the largest value.
    EXPECT_LT(lines[0].find("\"policyVersion\""), lines[0].find("\"capturedAt\"")) << "keys in declaration order";

    RuntimeCommand headroom = commandOf(RuntimeCommandKind::configureExternalMemoryHeadroom);
    // 3 GiB. Unlike the memory budget, this setting is echoed in the reply, as decimal text.
    headroom.externalMemoryHeadroomBytes = 3221225472ULL;
    const RuntimeEvent stored = harness.send(headroom);
    EXPECT_EQ(stored.kind, Kind::memoryConfigured);
    EXPECT_EQ(stored.text, "3221225472");
    EXPECT_EQ(harness.service->externalMemoryHeadroom().bytes(), 3221225472ULL);
}

TEST(RuntimeServiceCommands, TheProtectedFallbackMustBeAnApprovedProtectingEnvelope) {
    // The two entries differ in size and in the last argument, which is set for the fallback model
    // alone.
    ServiceHarness harness(plainOptions({catalogueModel("CM-ONE-1"), catalogueModel("CM-FALLBACK-1", 2 * GiB, true)}));
    const auto fallback = [&](std::optional<std::string> modelID, std::optional<std::string> revision) {
        RuntimeCommand command = commandOf(RuntimeCommandKind::configureFallback);
        command.modelID = std::move(modelID);
        command.revision = std::move(revision);
        return harness.send(command);
    };
    const std::string rejected = "The protected fallback identity or memory envelope could not be configured safely.";
    // Three separate reasons for refusal: a model not marked as a fallback, the right model at
    // another revision, and an identity outside the catalogue. All give the same code and message,
    // so a caller cannot tell them apart.
    expectFailure(fallback("CM-ONE-1", revisionA), RuntimeErrorCode::insufficientMemory, rejected);
    expectFailure(fallback("CM-FALLBACK-1", std::string(40, 'b')), RuntimeErrorCode::insufficientMemory, rejected);
    expectFailure(fallback("CM-UNKNOWN-1", revisionA), RuntimeErrorCode::insufficientMemory, rejected);

    LogLines log("MemoryAdmission");
    const RuntimeEvent set = fallback("CM-FALLBACK-1", revisionA);
    EXPECT_EQ(set.kind, Kind::fallbackConfigured);
    EXPECT_EQ(set.text, "CM-FALLBACK-1");
    // The reservation equals the 2 GiB that the catalogue entry was given.
    EXPECT_EQ(harness.service->memoryManager().snapshot()->fallbackReservationBytes, 2 * GiB);
    EXPECT_EQ(log.startingWith("Request scheduler fallbackConfigurationChanged: ").size(), 1u);

    // Leaving out both model and revision clears the fallback. The earlier success matters here:
    // without it, a reservation of zero would prove nothing.
    const RuntimeEvent cleared = fallback(std::nullopt, std::nullopt);
    EXPECT_EQ(cleared.kind, Kind::fallbackConfigured);
    EXPECT_EQ(cleared.text, "none");
    EXPECT_EQ(harness.service->memoryManager().snapshot()->fallbackReservationBytes, 0u);
}

TEST(RuntimeServiceCommands, RetentionNeedsAWarmModel) {
    ServiceHarness harness(plainOptions());
    const auto retention = [&](bool keep) {
        RuntimeCommand command = commandOf(RuntimeCommandKind::configureModelRetention);
        command.modelID = "CM-ONE-1";
        command.revision = revisionA;
        command.keepInMemory = keep;
        return harness.send(command);
    };
    // The model is in the catalogue but not loaded, and retention applies to loaded models, so the
    // command fails.
    expectFailure(retention(true), RuntimeErrorCode::modelLoadFailed, "No model is loaded.");

    WarmModel warm;
    warm.revision = revisionA;
    harness.await(start(harness.executor, harness.service->engine().placeWarmModelForTesting("CM-ONE-1", warm)));
    // True comes first, so the second pass has a set flag to clear and cannot succeed just because
    // the flag was false from the start.
    for (const bool keep : {true, false}) {
        const RuntimeEvent event = retention(keep);
        EXPECT_EQ(event.kind, Kind::modelRetentionConfigured);
        EXPECT_EQ(event.text, keep ? "true" : "false");
        // Reads the flag from the engine's own state, because the text of the reply could merely
        // repeat the command.
        const auto state = harness.await(start(harness.executor, harness.service->engine().stateForTesting()));
        EXPECT_EQ(state.warmModels.at("CM-ONE-1").keepInMemory, keep);
    }
}

}  // namespace
}  // namespace korvel::runtime::test
