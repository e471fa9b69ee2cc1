/*
 * Follows a submission's options from prepareFlashConfiguration through validation to the worker's
 * preflight. Validation runs as a separate task on the test executor, so a test can act between
 * its start and its end. Bad options must fail the submission without reaching the worker, good
 * ones must arrive in their validated form, and a result that comes after a stop or a newer
 * preparation must be dropped. The last test calls the validation alone, without a workspace.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Application/Workspace/BrightArcConfigurationValidation.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELPlatform/Cancellation.h"
#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;

constexpr std::string_view invalidOptions = "The Qwen options could not be validated. Review the configuration before sending again.";
// JSON that breaks off before the value, so parsing it fails.
constexpr std::string_view notJSON = "{\"temperature\": ";

// A loaded workspace in the worker arrangement (the real ledger, 4 GiB) whose Session selects the
// BrightArc model and has a pending submission of `draft`; the worker admits every preflight.
class WorkspaceBrightArcConfigurationTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    test::WorkerFactory workers;
    CuratedModel brightArc;
    KORVELSession session = sampleSession("S", Date{1});
    KORVELRequestSnapshot draft;
    std::shared_ptr<ScriptedRuntimeServing> worker;
    std::unique_ptr<test::WorkspaceMemoryLedger> ledger;

    // Tests call this again inside their loops to start each case afresh, so it must also work on
    // a used fixture. Work left from the previous model is run to its end first, and the
    // catalogue, draft, ledger and workers are then replaced. Installation, session and draft all
    // carry revision r1 so that they name the same model.
    void SetUp() override {
        if (model) executor.runUntilIdle();
        localModels->catalogueValue.reset();
        brightArc = localModels->addInstalled(std::string(RuntimeBrightArcRequest::modelID), "r1");
        session.selectedModelID = brightArc.id;
        session.selectedModelRevision = "r1";
        draft = KORVELRequestSnapshot{};
        draft.requestID = UUID::random();
        draft.modelID = brightArc.id;
        draft.modelRevision = "r1";
        draft.transmittedText = "Hello";
        // The model is charged 1 GiB against the budget of 4 GiB set below, so memory is no reason
        // for a refusal here.
        ledger = std::make_unique<test::WorkspaceMemoryLedger>(
            executor, std::map<std::string, std::uint64_t>{{brightArc.id, test::WorkspaceMemoryLedger::GiB}});
        auto c = collaborators();
        c.sessionWorkerMemorySupervisorOverride = ledger->supervisor;
        c.localMemoryBudgetGiBOverride = 4;
        workers = test::WorkerFactory{};
        c.sessionRuntimeClientFactory = workers.factory();
        make(std::move(c));
        worker = workers.prepare(session.id);
        // Admits whatever is asked, granting the full 64 requested tokens, so a preflight that
        // does not happen was held back by the workspace and not by the worker.
        worker->preflightOutcome = [](const ScriptedRuntimeServing::Call&) {
            KORVELOutputBudgetResolution resolution;
            resolution.requestedMaxOutputTokens = 64;
            resolution.effectiveOutputTokens = 64;
            LocalRequestMemoryCalculation calculation;
            calculation.reservedBytes = 1024;
            resolution.memoryCalculation = calculation;
            return RuntimePreflightOutcome::admitted(resolution);
        };
        onMain([&] {
            model->isSessionStoreLoaded.set(true);
            model->didLoadSessionStoreSuccessfully.set(true);
            model->featureCatalogue.set(test::localInferenceFeatureCatalogue());
            model->buildProfile.set(TessaryDevelopmentBuildProfile{});
            model->runtimeStatus.set(RuntimeStatus::available);
            model->sessions.set({session});
            model->pendingSessionSubmissions.set({{session.id, PendingSessionSubmission{draft.requestID, "Hello", Date{1}, brightArc.id, std::nullopt}}});
        });
    }

    void configure(const std::string& source) { onMain([&] { model->prepareFlashConfiguration(draft, source, brightArc, session.id); }); }
    // The lookup throws if the submission is gone, so callers also check that it is still pending.
    // An empty result means that it has not failed.
    std::optional<std::string> submissionFailure() {
        return onMain([&] { return model->pendingSessionSubmissions().at(session.id).failureMessage; });
    }
};

TEST_F(WorkspaceBrightArcConfigurationTests, InvalidOptionsClearThePreparationAndFailTheSubmission) {
    onMain([&] {
        // The checks share one job with the call. The validation cannot finish until this job
        // returns, so they see the preparation while it is still under way.
        model->prepareFlashConfiguration(draft, std::string(notJSON), brightArc, session.id);
        EXPECT_EQ(model->requestPhase(session.id).kind, SessionRequestPhase::Case::preflighting);
        EXPECT_TRUE(model->requestPreparationTasksBySession().contains(session.id));
    });
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(model->errorMessage(), invalidOptions);
        EXPECT_FALSE(model->requestPreparationIDsBySession().contains(session.id));
        EXPECT_FALSE(model->requestPreparationTasksBySession().contains(session.id));
    });
    EXPECT_EQ(submissionFailure(), invalidOptions);
    EXPECT_EQ(worker->count("preflight"), 0u);
}

TEST_F(WorkspaceBrightArcConfigurationTests, ValidOptionsReachPreparationOrTheReadinessWait) {
    // A resident model goes straight on to preflight; one that is not loaded has to pass the
    // readiness wait first. Both ways must end in exactly one preflight.
    for (const bool resident : {true, false}) {
        SetUp();
        if (resident) onMain([&] { model->markModelLoaded(brightArc.id, session.id); });
        configure("{}");
        if (!resident) {
            // The readiness wait loads the model first, then prepares the request.
            onMain([&] { EXPECT_TRUE(model->modelReadinessTasksBySession().contains(session.id)); });
            EXPECT_EQ(worker->count("load"), 1u);
            executor.advance(std::chrono::milliseconds(100));
        }
        executor.runUntilIdle();
        ASSERT_EQ(worker->preflightBrightArcConfigurations.size(), 1u) << resident;
        // Compared with what make builds from the same source and not with the text "{}", because
        // the worker must receive the validated configuration.
        EXPECT_EQ(worker->preflightBrightArcConfigurations.front(), RuntimeBrightArcRequest::make("{}").configurationJSON) << resident;
    }
}

TEST_F(WorkspaceBrightArcConfigurationTests, AValidationThatWasStoppedOrOvertakenChangesNothing) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceBrightArcConfigurationTests&)> interrupt;
    };
    // Each row invalidates the running preparation in a different way: its task, its stop mark,
    // its epoch or its ID. The validation has to check all four before it acts on its result.
    const std::vector<Row> rows = {
        {"task cancelled", [](auto& t) { t.model->requestPreparationTasksBySession().at(t.session.id).cancel(); }},
        {"preparation stopped", [](auto& t) { t.model->preparationStopSessionIDs.set({t.session.id}); }},
        {"newer epoch", [](auto& t) { t.model->preparationEpochs.set({{t.session.id, 1}}); }},
        {"newer preparation", [](auto& t) { t.model->requestPreparationIDsBySession.set({{t.session.id, UUID::random()}}); }},
    };
    for (const Row& row : rows) {
        // Both outcomes are tried, since a late success could start a preflight and a late failure
        // could put an error on the submission.
        for (const std::string& source : {std::string("{}"), std::string(notJSON)}) {
            SetUp();
            // With the model loaded, valid options would lead directly to a preflight. Without
            // this the zero count below could come from the readiness wait and would prove
            // nothing.
            onMain([&] { model->markModelLoaded(brightArc.id, session.id); });
            // The validation runs on the same executor, so it ends only after this job.
            onMain([&] {
                model->prepareFlashConfiguration(draft, source, brightArc, session.id);
                row.interrupt(*this);
            });
            executor.runUntilIdle();
            EXPECT_EQ(worker->count("preflight"), 0u) << row.name << " " << source;
            EXPECT_EQ(submissionFailure(), std::nullopt) << row.name << " " << source;
            onMain([&] {
                EXPECT_EQ(model->errorMessage(), std::nullopt) << row.name << " " << source;
                EXPECT_TRUE(model->requestPreparationIDsBySession().contains(session.id)) << row.name << ": left to the operation that overtook it";
            });
        }
    }
}

TEST_F(WorkspaceBrightArcConfigurationTests, ValidationEndsWithItsCaller) {
    // Cancelled before it starts: nothing is built.
    std::stop_source stop;
    stop.request_stop();
    auto cancelled = start(executor, BrightArcConfigurationValidation::request("{}", executor), stop.get_token());
    executor.runUntilIdle();
    // wait is called only once the outcome is decided, so a validation that hangs fails here
    // instead of blocking the test.
    ASSERT_TRUE(cancelled.isDecided());
    EXPECT_THROW(cancelled.wait(), CancellationError);

    auto invalid = start(executor, BrightArcConfigurationValidation::request(std::string(notJSON), executor));
    executor.runUntilIdle();
    ASSERT_TRUE(invalid.isDecided());
    // Any exception type will do: prepareFlashConfiguration shows its own fixed message, as the
    // first test checks.
    EXPECT_ANY_THROW(invalid.wait());
}

}  // namespace
}  // namespace korvel
