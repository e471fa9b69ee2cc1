#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel::test {

// A loaded workspace in the worker arrangement whose Session `session` (at index 1) selects
// "CM-m" (r1), loaded in its scripted worker and committed in the real ledger. The wall clock
// follows the executor's virtual clock; `assistantTurnUpdateHandler` records every call. The
// worker's stream ends at once without events unless a test scripts it, so a started request
// stays the Session's current generation and the test applies its events itself.
class GenerationFixture : public ::testing::Test, public WorkspaceFixture {
protected:
    static constexpr std::uint64_t GiB = WorkspaceMemoryLedger::GiB;
    static constexpr std::uint64_t requestBytes = GiB / 4;

    WorkerFactory workers;
    std::unique_ptr<WorkspaceMemoryLedger> ledger;
    std::shared_ptr<ScriptedRequestOperations> operations = std::make_shared<ScriptedRequestOperations>();
    std::shared_ptr<ScriptedRuntimeServing> worker;
    KORVELSession session = sampleSession("S", Date{1});
    // (turn ID, answer, still streaming) per handler call.
    std::vector<std::tuple<std::string, std::string, bool>> handled;

    void SetUp() override {
        // A test that starts again lets the previous model's timers and tasks end first.
        if (model) executor.advance(std::chrono::seconds(10));
        operations = std::make_shared<ScriptedRequestOperations>();
        localModels->fallbackCandidate.reset();
        handled.clear();
        ledger = std::make_unique<WorkspaceMemoryLedger>(executor, std::map<std::string, std::uint64_t>{{"CM-m", 2 * GiB}, {"CM-f", GiB}});
        localModels->catalogueValue.reset();
        localModels->addInstalled("CM-m", "r1");
        session.selectedModelID = "CM-m";
        session.selectedModelRevision = "r1";
        auto c = collaborators();
        c.sessionRuntimeClientFactory = workers.factory();
        worker = workers.prepare(session.id);
        worker->stream = [](const ScriptedRuntimeServing::Call&) { return ScriptedRuntimeServing::ScriptedStream{}; };
        c.sessionWorkerMemorySupervisorOverride = ledger->supervisor;
        c.requestOperations = operations;
        c.wallClock = [this] { return at(executor.now()); };
        auto& m = make(std::move(c));
        run(ledger->supervisor->configureMaximum(8 * GiB));
        EXPECT_EQ(run(ledger->supervisor->reserveLoad(session.id, "CM-m", "r1")).decision, LocalMemoryAdmissionDecision::admit);
        EXPECT_TRUE(run(ledger->supervisor->commitLoad(session.id, "CM-m")));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.runtimeStatus.set(RuntimeStatus::ready);
            m.sessions.set({sampleSession("Other", Date{2}), session});
            (void)m.runtimeClientFor(session.id);
            m.markModelLoaded("CM-m", session.id);
            m.featureCatalogue.set(localInferenceFeatureCatalogue());
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.assistantTurnUpdateHandler = [this](const std::string& id, const std::string& text, bool streaming) {
                handled.emplace_back(id, text, streaming);
            };
        });
    }

    // Installs "CM-f" as the fallback model; the worker the Session gets next loads it and admits
    // its request at once, and that request's stream stays open.
    void offerFallbackModel() {
        localModels->fallbackCandidate = localModels->addInstalled("CM-f", "r1");
        auto next = workers.prepare(session.id);
        next->preflightOutcome = [](const ScriptedRuntimeServing::Call&) {
            KORVELOutputBudgetResolution budget;
            budget.requestedMaxOutputTokens = 64;
            budget.effectiveOutputTokens = 48;
            LocalRequestMemoryCalculation calculation;
            calculation.reservedBytes = requestBytes;
            budget.memoryCalculation = calculation;
            return RuntimePreflightOutcome::admitted(budget);
        };
        next->stream = [](const ScriptedRuntimeServing::Call&) { return ScriptedRuntimeServing::ScriptedStream{}; };
    }
    // The request that took a failed one over, from the turns it started; none when none did.
    std::optional<KORVELRequestSnapshot> fallbackRequest() {
        const KORVELSession s = current();
        if (s.turns.empty() || !s.turns.back().requestSnapshot || !s.turns.back().requestSnapshot->fallbackFromRequestID) return std::nullopt;
        return s.turns.back().requestSnapshot;
    }

    static Date at(Executor::TimePoint time) {
        return Date{800000000.0 + std::chrono::duration<double>(time.time_since_epoch()).count()};
    }

    KORVELRequestSnapshot snapshot() const {
        KORVELRequestSnapshot s;
        s.requestID = UUID::random();
        s.capturedAt = Date{5};
        s.modelID = "CM-m";
        s.modelRevision = "r1";
        s.directPrompt = "Hello";
        s.transmittedText = "Hello";
        s.parameters.requestedMaxOutputTokens = 64;
        s.parameters.effectiveMaxOutputTokens = 48;
        return s;
    }

    // Reserves the request's memory as preparation does, then starts its generation.
    void begin(const KORVELRequestSnapshot& s, std::optional<KORVELReasoningPresentationSnapshot> presentation = std::nullopt) {
        EXPECT_TRUE(run(ledger->supervisor->reserveRequest(s.requestID, session.id, requestBytes)).isAdmitted);
        onMain([&] { model->beginGeneration(s, session.id, 1, presentation); });
    }
    UUID begin() {
        const auto s = snapshot();
        begin(s);
        return s.requestID;
    }

    static RuntimeEvent event(RuntimeEventKind kind, const UUID& requestID, std::optional<std::string> text = std::nullopt) {
        RuntimeEvent e;
        e.protocolVersion = 16;
        e.requestID = requestID;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
    void apply(const RuntimeEvent& e) {
        onMain([&] { model->apply(e, session.id); });
    }

    KORVELSession current() {
        return onMain([&] { return *model->findSession(session.id); });
    }
    KORVELTurn assistant() { return current().turns.back(); }
    std::size_t saves() {
        const auto calls = repository->calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "save session " + session.id.uuidString()));
    }
    std::uint64_t reservedRequestBytes() { return ledger->state().requestReservationBytes; }
};

}  // namespace korvel::test
