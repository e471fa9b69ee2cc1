/*
 * Sends preflight commands to a service with a warm tiny model and checks whether a request is
 * admitted, queued or refused. An admitted request holds a memory reservation and an entry in the
 * reasoning registry under its request ID, and while it holds them a further request for the model
 * waits in the queue. Tests that need a second admission therefore cancel the first request or
 * never let it be admitted. The fixture loads the model before the test body, and the tests are
 * skipped without a fixtures folder.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELRuntimeService/RuntimeEventEncoding.h"
#include "ServiceHarness.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using Kind = RuntimeEventKind;

// A warm tiny model behind a service; preflights of it measure real prompts.
class PreflightFixture : public ::testing::Test {
protected:
    // A skip or a failed assertion in here keeps the test body from running, so the bodies may use
    // the harness without checking it for null.
    void SetUp() override {
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        tiny = installTinyModel();
        // The default transient allowance of 2 GiB: a 3 GiB headroom then leaves no room under
        // the 4 GiB default maximum.
        tiny.model.runtimeProfile->transientRequestAllowanceBytes.reset();
        // The contract has version 1, which the reasoning test relies on when it asks for versions
        // 1 and 2.
        tiny.model.reasoningOutputContract =
            KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::taggedText, "<think>", "</think>", std::nullopt};
        RuntimeServiceOptions options;
        options.catalogue = catalogueOf({tiny.model});
        options.loaders = loaders.loaders();
        harness = std::make_unique<ServiceHarness>(std::move(options));
        ASSERT_EQ(harness->send(loadCommand(tiny.modelID, tiny.revision)).kind, Kind::ready);
    }

    // The default argument is evaluated at each call, so two calls without an argument make two
    // different requests of one session.
    RuntimeCommand preflight(const UUID& requestID = UUID::random()) const {
        RuntimeCommand command = commandOf(RuntimeCommandKind::preflight);
        command.requestID = requestID;
        command.sessionID = session;
        command.modelID = tiny.modelID;
        command.revision = tiny.revision;
        command.prompt = "Hello there";
        command.maxTokens = 16;
        return command;
    }

    // The kind decides which field carries the bytes; a command of another kind would be sent
    // without a figure.
    RuntimeEvent configure(RuntimeCommandKind kind, std::uint64_t bytes) {
        RuntimeCommand command = commandOf(kind);
        if (kind == RuntimeCommandKind::configureExternalMemoryHeadroom) command.externalMemoryHeadroomBytes = bytes;
        if (kind == RuntimeCommandKind::configureMemory) command.configuredMemoryBytes = bytes;
        return harness->send(command);
    }

    fixtures::TinyLlamaInstallation tiny;
    // Declared before the harness and so destroyed after it: the loaders outlive the service that
    // was given them.
    CountingLoaders loaders;
    std::unique_ptr<ServiceHarness> harness;
    const UUID session = UUID::random();
};

TEST_F(PreflightFixture, AdmitsTheFirstRequestOfAModelAndQueuesTheNext) {
    LogLines log("MemoryAdmission");
    const RuntimeCommand first = preflight();
    const RuntimeEvent admitted = harness->send(first);
    ASSERT_EQ(admitted.kind, Kind::preflighted) << admitted.message.value_or("");
    ASSERT_TRUE(admitted.outputBudget);
    // The 16 tokens asked for are granted in full, since the short prompt leaves ample room in a
    // context of 4096 tokens.
    EXPECT_EQ(admitted.outputBudget->effectiveOutputTokens, 16);
    EXPECT_GT(*admitted.outputBudget->exactPromptTokens, 0);
    EXPECT_EQ(admitted.outputBudget->validatedModelContextTokens, 4096);
    ASSERT_EQ(log.startingWith("Request memory admission: ").size(), 1u);
    // The command named no reasoning, yet an entry with the default value is stored. A later
    // generate is compared with this entry.
    EXPECT_EQ(harness->service->reasoningRequestRegistry().entry(first.requestID), RuntimeReasoningRequest{});
    EXPECT_TRUE(harness->service->memoryManager().requestReservationBytes(first.requestID));

    const RuntimeEvent queued = harness->send(preflight());
    ASSERT_EQ(queued.kind, Kind::queued) << queued.message.value_or("");
    ASSERT_TRUE(queued.queueRecord);
    EXPECT_EQ(queued.queueRecord->modelID, tiny.modelID);
    EXPECT_EQ(queued.queueRecord->sessionID, session);
    EXPECT_TRUE(readJSON(encodeRuntimeEvent(queued)).at("queueRecord").at("enqueuedAt").is_number());
    EXPECT_EQ(log.startingWith("Request scheduler preflightQueued: ").size(), 1u);
    // Still the one line of the first request: a request that is queued has not been through
    // memory admission yet.
    EXPECT_EQ(log.startingWith("Request memory admission: ").size(), 1u);
}

TEST_F(PreflightFixture, ReasoningNeedsTheModelsApprovedContractVersion) {
    RuntimeCommand wrongVersion = preflight();
    // Version 2 does not match the approved contract, although the model does support reasoning.
    wrongVersion.reasoning = RuntimeReasoningRequest{true, 2, std::nullopt};
    const RuntimeEvent refused = harness->send(wrongVersion);
    EXPECT_EQ(refused.kind, Kind::failed);
    EXPECT_EQ(refused.errorCode, RuntimeErrorCode::outputBudgetFailed);
    EXPECT_FALSE(harness->service->reasoningRequestRegistry().entry(wrongVersion.requestID)) << "refused before measuring";

    RuntimeCommand approved = preflight();
    approved.reasoning = RuntimeReasoningRequest{true, 1, std::nullopt};
    EXPECT_EQ(harness->send(approved).kind, Kind::preflighted);
    EXPECT_EQ(harness->service->reasoningRequestRegistry().entry(approved.requestID), approved.reasoning);
}

TEST_F(PreflightFixture, ExternalHeadroomIsKeptFreeBesideEveryLaterRequest) {
    const RuntimeCommand first = preflight();
    ASSERT_EQ(harness->send(first).kind, Kind::preflighted);
    // The first request has to go, because while it holds its reservation the next one would be
    // queued anyway and the headroom would prove nothing.
    ASSERT_TRUE(harness->cancel(first.requestID));

    // 3221225472 bytes are 3 GiB. With the 2 GiB allowance that makes 5 GiB against a maximum of 4
    // GiB.
    EXPECT_EQ(configure(RuntimeCommandKind::configureExternalMemoryHeadroom, 3221225472ULL).text, "3221225472");
    // 3 GiB and the 2 GiB allowance cannot stay free under the 4 GiB default maximum.
    const RuntimeEvent waiting = harness->send(preflight());
    EXPECT_EQ(waiting.kind, Kind::queued) << waiting.message.value_or("");

    // Adding anything to the largest 64-bit value would wrap round to a small sum that seems to
    // fit. The expected answer is a failure, not a place in the queue, because waiting could not
    // help.
    configure(RuntimeCommandKind::configureExternalMemoryHeadroom, UINT64_MAX);
    const RuntimeEvent overflow = harness->send(preflight());
    EXPECT_EQ(overflow.kind, Kind::failed);
    EXPECT_EQ(overflow.errorCode, RuntimeErrorCode::outputBudgetFailed);
}

TEST_F(PreflightFixture, ARequestCancelledBeforeItArrivedIsRefused) {
    const UUID early = UUID::random();
    // Nothing is known under this ID yet, but the cancel is still answered as cancelled and
    // remembered, so the preflight that arrives later is stopped.
    EXPECT_EQ(harness->send([&] {
        RuntimeCommand cancel = commandOf(RuntimeCommandKind::cancel);
        cancel.requestID = early;
        return cancel;
    }()).kind, Kind::cancelled);
    const RuntimeEvent refused = harness->send(preflight(early));
    EXPECT_EQ(refused.kind, Kind::failed);
    EXPECT_EQ(refused.errorCode, RuntimeErrorCode::outputBudgetFailed);
    // A fresh ID is admitted at once, so the refused request left no reservation that would have
    // queued this one.
    EXPECT_EQ(harness->send(preflight()).kind, Kind::preflighted) << "nothing else was held";
}

TEST_F(PreflightFixture, AColdModelOrAMissingSessionFails) {
    RuntimeCommand unloadAll = commandOf(RuntimeCommandKind::unload);
    ASSERT_EQ(harness->send(unloadAll).kind, Kind::unloaded);
    const RuntimeEvent cold = harness->send(preflight());
    EXPECT_EQ(cold.kind, Kind::failed);
    EXPECT_EQ(cold.errorCode, RuntimeErrorCode::modelLoadFailed);
    EXPECT_EQ(cold.message, "No model is loaded.");

    RuntimeCommand withoutSession = preflight();
    withoutSession.sessionID.reset();
    // Sent as raw data so that the reply can be looked at: the command is turned down before it is
    // handled, and the error comes in the reply without an event.
    const auto refused = harness->sendData(toJSON(withoutSession).dump());
    EXPECT_TRUE(refused.error) << "a preflight without its Session fails validation";
    EXPECT_FALSE(refused.event);
}

}  // namespace
}  // namespace korvel::runtime::test
