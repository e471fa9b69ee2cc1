#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Application/Workspace/FallbackRequestPersona.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/LogCapture.h"
#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;
using Call = ScriptedRuntimeServing::Call;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;

// A loaded workspace in the worker arrangement with Local inference enabled, the real ledger and a
// 12 GiB budget. Session `session` selects "CM-big" ("Big", r1), loaded in `failedWorker`; the
// library's fallback is "CM-small" ("Small", r1), which the next worker of the Session loads.
// `failed` is the request that failed, with a pending submission of its own.
class WorkspaceFallbackTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    test::WorkerFactory workers;
    std::unique_ptr<test::WorkspaceMemoryLedger> ledger;
    CuratedModel big, small;
    KORVELSession session = sampleSession("S", Date{1});
    KORVELRequestSnapshot failed;
    std::shared_ptr<ScriptedRuntimeServing> failedWorker;
    std::shared_ptr<ScriptedRuntimeServing> fallbackWorker;
    std::optional<OneShot<std::monostate>> fallbackPreflight;

    // Also starts each row of a table afresh.
    void SetUp() override {
        if (model) {
            if (fallbackPreflight) fallbackPreflight->fail(std::make_exception_ptr(CancellationError()));
            executor.runUntilIdle();
        }
        fallbackPreflight.reset();
        localModels->catalogueValue.reset();
        localModels->installed.clear();
        big = localModels->addInstalled("CM-big", "r1");
        big.displayName = "Big";
        localModels->catalogueValue->models.front() = big;
        small = localModels->addInstalled("CM-small", "r1");
        small.displayName = "Small";
        localModels->catalogueValue->models.back() = small;
        localModels->fallbackCandidate = small;
        ledger = std::make_unique<test::WorkspaceMemoryLedger>(executor,
                                                               std::map<std::string, std::uint64_t>{{"CM-big", 2 * GiB}, {"CM-small", GiB}});
        session = sampleSession("S", Date{1});
        session.selectedModelID = "CM-big";
        session.selectedModelRevision = "r1";
        failed = KORVELRequestSnapshot{};
        failed.requestID = UUID::random();
        failed.capturedAt = Date{5};
        failed.modelID = "CM-big";
        failed.modelRevision = "r1";
        failed.directPrompt = "Hello";
        failed.transmittedText = "Hello";

        workers = test::WorkerFactory{};
        auto c = collaborators();
        c.sessionRuntimeClientFactory = workers.factory();
        c.sessionWorkerMemorySupervisorOverride = ledger->supervisor;
        c.localMemoryBudgetGiBOverride = 12;
        auto& m = make(std::move(c));
        run(ledger->supervisor->configureMaximum(12 * GiB));
        EXPECT_EQ(run(ledger->supervisor->reserveLoad(session.id, "CM-big", "r1")).decision, LocalMemoryAdmissionDecision::admit);
        EXPECT_TRUE(run(ledger->supervisor->commitLoad(session.id, "CM-big")));
        failedWorker = workers.prepare(session.id);
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.featureCatalogue.set(test::localInferenceFeatureCatalogue());
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.runtimeStatus.set(RuntimeStatus::available);
            m.sessions.set({session});
            (void)m.runtimeClientFor(session.id);
            m.markModelLoaded("CM-big", session.id);
            m.pendingSessionSubmissions.set({{session.id, PendingSessionSubmission{failed.requestID, "Hello", Date{5}, "CM-big", std::nullopt}}});
        });
        // The fallback request's preparation stops at its preflight, so each test sees the hand-over.
        fallbackWorker = workers.prepare(session.id);
        fallbackWorker->preflightOutcome = [](const Call&) { return RuntimePreflightOutcome::admitted(KORVELOutputBudgetResolution{}); };
        fallbackPreflight = fallbackWorker->hold("preflight");
    }

    // The held preparation ends before the model goes.
    void TearDown() override {
        if (fallbackPreflight) fallbackPreflight->fail(std::make_exception_ptr(CancellationError()));
        executor.runUntilIdle();
    }

    bool attempt(RuntimeErrorCode code, bool replacingPersistedTurns = false, bool announce = false,
                 std::optional<KORVELRequestSnapshot> from = std::nullopt) {
        return run(model->attemptFallback(from.value_or(failed), session.id, code, "The model failed.", replacingPersistedTurns, announce));
    }
    KORVELSession stored() { return *onMain([&] { return model->session(session.id); }); }
    std::optional<std::string> banner() { return onMain([&] { return model->errorMessage(); }); }
    // Gives the Session the failed request's user and assistant turns, saved, without a pending
    // submission, as generation start leaves them.
    void withPersistedTurns() {
        KORVELTurn user = test::sampleTurn(KORVELTurnRole::user, Date{5}, "Hello");
        user.requestID = failed.requestID;
        KORVELTurn assistant = test::sampleTurn(KORVELTurnRole::assistant, Date{5}, "");
        assistant.requestID = failed.requestID;
        KORVELTurn earlier = test::sampleTurn(KORVELTurnRole::user, Date{2}, "Earlier");
        onMain([&] {
            model->sessions.modify([&](auto& list) { list.front().turns = {earlier, user, assistant}; });
            model->pendingSessionSubmissions.set({});
        });
    }
};

TEST_F(WorkspaceFallbackTests, AnEnvelopeRefusalContinuesWithTheFallbackAndSaysSo) {
    test::LogCapture log("Runtime");
    EXPECT_TRUE(attempt(RuntimeErrorCode::insufficientMemory, false, true));
    onMain([&] {
        EXPECT_EQ(model->fallbackNoticeMessage(),
                  "Big exceeds the configured 12 GiB Local model memory limit. KORVEL is continuing this request with Small. The "
                  "Session's selected model remains unchanged.");
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        const PendingSessionSubmission pending = model->pendingSessionSubmissions().at(session.id);
        EXPECT_NE(pending.requestID, failed.requestID);
        EXPECT_EQ(pending.prompt, "Hello");
        EXPECT_EQ(pending.capturedAt, Date{5});
        EXPECT_EQ(pending.modelID, "CM-small");
        EXPECT_EQ(pending.failureMessage, std::nullopt);
        EXPECT_EQ(model->requestPreparationIDsBySession().at(session.id), pending.requestID) << "handed to preparation";
        EXPECT_EQ(model->loadedModelIDsBySession().at(session.id), std::set<std::string>{"CM-small"});
        EXPECT_EQ(model->latestRequestedLocalModelID(), "CM-small");
    });
    EXPECT_TRUE(log.contains("Fallback request prepared; session=" + session.id.uuidString() +
                             " primary=CM-big fallback=CM-small reason=insufficientMemory"));
    EXPECT_EQ(failedWorker->count("terminateWorkerAndWait"), 1u);
    EXPECT_EQ(fallbackWorker->count("load"), 1u);
    EXPECT_EQ(fallbackWorker->count("preflight"), 1u);
    EXPECT_EQ(stored().selectedModelID, "CM-big") << "the Session's choice stays";
    EXPECT_EQ(ledger->state().committedModelBytes, GiB);
}

TEST_F(WorkspaceFallbackTests, RequestsThatMustNotFallBackAnswerFalseAndTouchNothing) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceFallbackTests&, KORVELRequestSnapshot&)> arrange;
        RuntimeErrorCode code = RuntimeErrorCode::modelLoadFailed;
    };
    const std::vector<Row> rows = {
        {"already a fallback", [](auto&, auto& r) { r.fallbackFromModelID = "CM-big"; r.fallbackFromModelRevision = "r1"; }},
        {"BrightArc options", [](auto&, auto& r) { r.brightArc = RuntimeBrightArcRequest::make("{}"); }},
        {"BrightArc model",
         [](auto& t, auto& r) {
             r.modelID = std::string(RuntimeBrightArcRequest::modelID);
             t.onMain([&] { t.model->sessions.modify([&](auto& list) { list.front().selectedModelID = r.modelID; }); });
         }},
        {"hard stop", [](auto&, auto&) {}, RuntimeErrorCode::hardStopped},
        {"cancellation deadline", [](auto&, auto&) {}, RuntimeErrorCode::cancellationDeadlineExceeded},
        {"repetition", [](auto&, auto&) {}, RuntimeErrorCode::repetitiveOutputDetected},
        {"media reference", [](auto&, auto&) {}, RuntimeErrorCode::invalidMediaReference},
        {"companion Session",
         [](auto& t, auto&) {
             t.onMain([&] { t.model->sessions.modify([](auto& list) { list.front().companionCharacter = KORVELCompanionCharacter::tarin; }); });
         }},
        {"exact-model companion conversation", [](auto& t, auto&) { t.onMain([&] { t.model->companionExactModelSessionIDs = {t.session.id}; }); }},
        {"selection changed", [](auto& t, auto&) { t.onMain([&] { t.model->sessions.modify([](auto& list) { list.front().selectedModelRevision = "r2"; }); }); }},
        {"archived", [](auto& t, auto&) { t.onMain([&] { t.model->sessions.modify([](auto& list) { list.front().isArchived = true; }); }); }},
        {"only the failed model", [](auto& t, auto&) { t.localModels->fallbackCandidate = t.big; }},
        {"no image-capable model",
         [](auto&, auto& r) {
             KORVELAttachmentReference image;
             image.format = KORVELAttachmentFormat::image;
             r.attachmentReferences = {image};
         }},
    };
    for (const Row& row : rows) {
        SetUp();
        KORVELRequestSnapshot request = failed;
        row.arrange(*this, request);
        const KORVELSession before = stored();
        EXPECT_FALSE(attempt(row.code, true, true, request)) << row.name;
        EXPECT_EQ(banner(), std::nullopt) << row.name;
        EXPECT_EQ(failedWorker->count("terminateWorkerAndWait"), 0u) << row.name;
        EXPECT_EQ(stored(), before) << row.name;
        onMain([&] {
            EXPECT_EQ(model->pendingSessionSubmissions().at(session.id).requestID, failed.requestID) << row.name;
            EXPECT_EQ(model->fallbackNoticeMessage(), std::nullopt) << row.name;
        });
    }
}

TEST_F(WorkspaceFallbackTests, AttachmentsLimitTheFallbackToModelsThatTakeThem) {
    struct Row {
        const char* name;
        std::optional<KORVELAttachmentFormat> format;
        bool imageCapable;
        bool fallsBack;
    };
    const std::vector<Row> rows = {
        {"image to an image model", KORVELAttachmentFormat::image, true, true},
        {"image to a text model", KORVELAttachmentFormat::image, false, false},
        {"PDF to a text model", KORVELAttachmentFormat::searchablePDF, false, true},
        {"no format", std::nullopt, false, true},
    };
    for (const Row& row : rows) {
        SetUp();
        if (row.imageCapable) {
            localModels->fallbackCandidate->inputModalities = std::vector<KORVELModelInputModality>{
                KORVELModelInputModality::text, KORVELModelInputModality::document, KORVELModelInputModality::image};
        }
        KORVELRequestSnapshot request = failed;
        KORVELAttachmentReference reference;
        reference.format = row.format;
        request.attachmentReferences = {reference};
        EXPECT_EQ(attempt(RuntimeErrorCode::generationFailed, false, false, request), row.fallsBack) << row.name;
    }
}

TEST_F(WorkspaceFallbackTests, FailuresOnTheWayKeepTheFailedAttemptsTurns) {
    const std::string invalidEvent = errorDescription(std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::invalidEvent)));
    struct Row {
        const char* name;
        std::function<void(WorkspaceFallbackTests&)> arrange;
        std::optional<std::string> message;
        std::size_t fallbackWorkerExits;
    };
    const std::vector<Row> rows = {
        {"release unconfirmed", [](auto& t) { t.failedWorker->terminationConfirmed = false; },
         "KORVEL could not release the failed selected model before fallback.", 0},
        {"load refused",
         [](auto& t) {
             t.fallbackWorker->respond = [](const Call& call) {
                 auto event = ScriptedRuntimeServing::defaultReply(call);
                 if (call.name == "load") event.kind = RuntimeEventKind::failed;
                 return event;
             };
         },
         "The selected model failed, and KORVEL could not prepare fallback Small: " + invalidEvent, 1},
        {"selection changed during the load",
         [](auto& t) {
             t.fallbackWorker->respond = [&t](const Call& call) {
                 if (call.name == "load") t.model->sessions.modify([](auto& list) { list.front().selectedModelID = "CM-other"; });
                 return ScriptedRuntimeServing::defaultReply(call);
             };
         },
         std::nullopt, 1},
    };
    for (const Row& row : rows) {
        SetUp();
        withPersistedTurns();
        row.arrange(*this);
        const std::size_t savesBefore = repository->calls().size();
        EXPECT_FALSE(attempt(RuntimeErrorCode::generationFailed, true)) << row.name;
        EXPECT_EQ(banner(), row.message) << row.name;
        EXPECT_EQ(stored().turns.size(), 3u) << row.name;
        executor.runUntilIdle();
        EXPECT_EQ(repository->calls().size(), savesBefore) << row.name << ": nothing saved";
        EXPECT_EQ(fallbackWorker->count("terminateWorkerAndWait"), row.fallbackWorkerExits) << row.name;
        onMain([&] {
            EXPECT_TRUE(model->pendingSessionSubmissions().empty()) << row.name;
            if (row.fallbackWorkerExits > 0) {
                EXPECT_FALSE(model->loadedModelIDsBySession().contains(session.id)) << row.name << ": no fallback model left behind";
            }
        });
    }
}

TEST_F(WorkspaceFallbackTests, ASuccessfulFallbackReplacesTheFailedTurnsAndKeepsThePrompt) {
    withPersistedTurns();
    EXPECT_TRUE(attempt(RuntimeErrorCode::generationFailed, true));
    executor.runUntilIdle();
    const KORVELSession after = stored();
    ASSERT_EQ(after.turns.size(), 1u);
    EXPECT_EQ(after.turns.front().text, "Earlier");
    EXPECT_EQ(after.updatedAt, clock);
    ASSERT_FALSE(repository->storedSessions.empty());
    EXPECT_EQ(repository->storedSessions.back().turns.size(), 1u) << "saved without them";
    onMain([&] {
        const PendingSessionSubmission pending = model->pendingSessionSubmissions().at(session.id);
        EXPECT_EQ(pending.requestID, model->requestPreparationIDsBySession().at(session.id));
        EXPECT_EQ(pending.prompt, "Hello");
        EXPECT_EQ(pending.capturedAt, Date{5});
        EXPECT_EQ(pending.modelID, "CM-small");
        EXPECT_EQ(pending.failureMessage, std::nullopt);
        EXPECT_EQ(model->fallbackNoticeMessage(), std::nullopt) << "only an envelope refusal is announced";
    });
}

TEST_F(WorkspaceFallbackTests, APendingSubmissionOfAnotherRequestStaysAsItIs) {
    const PendingSessionSubmission other{UUID::random(), "Other", Date{7}, "CM-big", std::string("failed before")};
    onMain([&] { model->pendingSessionSubmissions.set({{session.id, other}}); });
    EXPECT_TRUE(attempt(RuntimeErrorCode::serviceUnavailable));
    onMain([&] { EXPECT_EQ(model->pendingSessionSubmissions().at(session.id), other); });
}

TEST(FallbackRequestPersonaTests, TheFailedPersonaIsRebuiltForTheFallbackModel) {
    CuratedModel primary;
    primary.id = "CM-big";
    primary.displayName = "Big";
    primary.revision = "r1";
    CuratedModel fallback = primary;
    fallback.id = "CM-small";
    fallback.displayName = "Small";
    using P = KORVELPersonaSnapshot;
    struct Row {
        const char* name;
        std::optional<P> failed;
        std::optional<P> expected;
    };
    std::optional<P> unknown = P::nyla(primary, "Ada");
    unknown->profileID = "someone-else";
    const std::vector<Row> rows = {
        {"tarin", P::tarin(primary, "Ada"), P::tarin(fallback, "Ada")},
        {"korvel", P::korvel(primary, "Ada"), P::korvel(fallback, "Ada")},
        {"mireo becomes nyla", P::mireo(primary, "Ada"), P::nyla(fallback, "Ada")},
        {"nyla", P::nyla(primary, "Ada"), P::nyla(fallback, "Ada")},
        {"Session personalisation", P::personalisedSession(primary, "Ada"), P::personalisedSession(fallback, "Ada")},
        {"unknown profile", unknown, std::nullopt},
        {"no persona", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        KORVELRequestSnapshot snapshot;
        snapshot.persona = row.failed;
        snapshot.userFriendlyName = "Ada";
        EXPECT_EQ(fallbackRequestPersona(snapshot, fallback), row.expected) << row.name;
    }
}

}  // namespace
}  // namespace korvel
