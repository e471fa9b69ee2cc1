/*
 * Exercises the entry of a prompt into the workspace: what is refused, what the application
 * answers itself, and how a submission waits for its Local model. A test sends through `send`,
 * then reads the Session, the banner, the pending submission and the scripted runtime's calls. A
 * prompt meant for the model is kept as a pending submission while a readiness task polls the
 * load; once the model is resident the draft goes on to preflight, and if the wait fails the
 * reason is stored with the submission. Polls and deadlines follow the executor's time, while
 * `clock` supplies the timestamps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <unicode/timezone.h>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;
using namespace std::chrono_literals;

// 64 hexadecimal digits, the length of a SHA-256 digest written as text. It has the right form but
// is not the digest of "hello".
constexpr std::string_view sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

FeatureRecord feature(FeatureID id, std::vector<std::string> capabilities) {
    FeatureRecord record;
    record.id = std::move(id);
    record.enabled = true;
    record.availability = FeatureRecord::Availability::implemented;
    record.requiredCapabilities = std::move(capabilities);
    return record;
}

KORVELAcceptedAttachment textAttachment(const std::string& name) {
    KORVELAcceptedAttachment value;
    value.id = UUID::random();
    value.displayName = name;
    // Both counts agree with the text: "hello" is five characters of one byte each.
    value.byteCount = 5;
    value.extractedCharacterCount = 5;
    value.contentSHA256 = std::string(sha);
    value.extractedText = "hello";
    return value;
}

KORVELAcceptedAttachment mediaAttachment(KORVELAttachmentFormat format, const std::string& name) {
    KORVELAcceptedAttachment value = textAttachment(name);
    value.format = format;
    // Media has no extracted text, so the text and the count taken over from `textAttachment` are
    // cleared together; a count of 5 would contradict the empty text.
    value.extractedText.clear();
    value.extractedCharacterCount = 0;
    value.declaredMIMEType = format == KORVELAttachmentFormat::image ? "image/png" : format == KORVELAttachmentFormat::audio ? "audio/wav" : "video/mp4";
    KORVELMediaMetadata metadata;
    // The metadata follows the format: an image gets width and height, audio gets duration, sample
    // rate and channels, and a video gets width, height, duration and frame rate.
    if (format != KORVELAttachmentFormat::audio) {
        metadata.pixelWidth = 4;
        metadata.pixelHeight = 4;
    }
    if (format != KORVELAttachmentFormat::image) metadata.durationMilliseconds = 1000;
    if (format == KORVELAttachmentFormat::audio) {
        metadata.sampleRateHz = 16000;
        metadata.channelCount = 1;
    }
    if (format == KORVELAttachmentFormat::video) metadata.nominalFrameRate = 30;
    value.mediaMetadata = metadata;
    return value;
}

// A loaded workspace in single-client mode (the scripted runtime serves every Session) with one
// installed Local model, "CM-local", that takes text, documents and images, and a Local Session
// that may send. Request-side hand-overs are scripted.
class WorkspaceSendEntryTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    std::shared_ptr<ScriptedRuntimeServing> runtime = std::make_shared<ScriptedRuntimeServing>();
    std::shared_ptr<test::ScriptedRequestOperations> operations = std::make_shared<test::ScriptedRequestOperations>();
    CuratedModel installed;
    KORVELSession local;

    void SetUp() override {
        // `adoptDefault` takes ownership of the zone, so nothing is deleted here. A fixed default
        // keeps the results independent of the machine's own zone; the companion titles expected
        // below are built with "UTC".
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        installed = localModels->addInstalled("CM-local", "rev-1");
        installed.displayName = "Local Model";
        installed.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text,
                                                                          KORVELModelInputModality::document,
                                                                          KORVELModelInputModality::image};
        // `installed` is a copy, so the new name and modalities take effect only when written back
        // to the catalogue, where the model just added is the last entry.
        localModels->catalogueValue->models.back() = installed;
        local = sampleSession("Local", Date{1});
        local.selectedModelID = "CM-local";
        local.selectedModelRevision = "rev-1";
        auto c = collaborators();
        c.runtimeClient = runtime;
        c.requestOperations = operations;
        auto& fresh = make(std::move(c));
        // Puts the workspace in a state from which a Local send can start. No model is marked as
        // loaded, so a first prompt for "CM-local" has to load it.
        onMain([&] {
            fresh.isSessionStoreLoaded.set(true);
            fresh.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue catalogue;
            catalogue.features = {feature(FeatureID::localInference, {"mlx"}), feature(FeatureID::providerLocalMLX, {"mlx"})};
            fresh.featureCatalogue.set(catalogue);
            fresh.buildProfile.set(TessaryDevelopmentBuildProfile{});
            fresh.runtimeStatus.set(RuntimeStatus::available);
            fresh.sessions.set({local});
        });
    }

    // Fixes the arguments that the tests do not vary. The result says whether the prompt was
    // taken, not whether it was answered: a submission accepted with true can still fail later
    // while its model loads.
    bool send(const std::string& prompt, const UUID& sessionID, std::vector<KORVELAcceptedAttachment> attachments = {},
              std::optional<KORVELCompanionCharacter> character = std::nullopt) {
        return onMain([&] {
            return model->sendPrompt(prompt, sessionID, KORVELContextStrategy::fullContext, 256, attachments, {},
                                     KORVELPDFProcessingMode::automatic, character);
        });
    }
    // The result is dereferenced at once, so `id` must name a Session that is in the store.
    KORVELSession current(const UUID& id) { return *onMain([&] { return model->session(id); }); }
    std::optional<std::string> banner() { return onMain([&] { return model->errorMessage(); }); }
    std::size_t saves() {
        // Saves run on the executor, so it is drained before counting, which also runs other work
        // that is ready. The count covers the whole test, not just the latest send.
        executor.runUntilIdle();
        std::size_t n = 0;
        for (const auto& call : repository->calls()) n += call.rfind("save session", 0) == 0 ? 1 : 0;
        return n;
    }
    void setSession(const KORVELSession& session) {
        onMain([&] {
            model->sessions.modify([&](auto& list) {
                for (auto& s : list) {
                    // Replaces the whole record, so turns and title from an earlier send go with
                    // it. An id that is not in the list changes nothing.
                    if (s.id == session.id) s = session;
                }
            });
        });
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& call : operations->calls) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

TEST_F(WorkspaceSendEntryTests, BlankPromptsAreRefusedSilently) {
    // A message already on the banner shows that the refusal neither sets a new one nor clears the
    // old.
    onMain([&] { model->errorMessage.set("Earlier."); });
    EXPECT_FALSE(send("  \n\t ", local.id));
    EXPECT_EQ(banner(), "Earlier.");
    onMain([&] { EXPECT_TRUE(model->pendingSessionSubmissions().empty()); });
}

TEST_F(WorkspaceSendEntryTests, ClientSessionsNeverTakeTheLocalPath) {
    // The Session also names a Local model; its Client target decides. The connection is unknown,
    // so the Client path refuses it.
    KORVELSession client = sampleSession("Client", Date{2});
    client.selectedModelID = "CM-local";
    client.selectedModelRevision = "rev-1";
    client.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", UUID::random()};
    onMain([&] { model->sessions.modify([&](auto& list) { list.push_back(client); }); });
    EXPECT_FALSE(send("  hello ", client.id));
    // The refusal comes before any Local load and before any request is handed over.
    EXPECT_TRUE(runtime->calls().empty());
    EXPECT_TRUE(operations->calls.empty());
    onMain([&] { EXPECT_TRUE(model->pendingSessionSubmissions().empty()); });
}

TEST_F(WorkspaceSendEntryTests, NameQuestionsAreAnsweredByTheApplication) {
    clock = Date{1000};
    EXPECT_TRUE(send("What is your name?", local.id));
    // Read without stepping the executor: both turns are already complete when `send` returns.
    const KORVELSession session = current(local.id);
    ASSERT_EQ(session.turns.size(), 2u);
    const KORVELTurn& user = session.turns[0];
    const KORVELTurn& assistant = session.turns[1];
    EXPECT_EQ(user.role, KORVELTurnRole::user);
    EXPECT_EQ(user.text, "What is your name?");
    EXPECT_EQ(user.state, KORVELTurnState::completed);
    EXPECT_EQ(assistant.role, KORVELTurnRole::assistant);
    EXPECT_EQ(assistant.state, KORVELTurnState::completed);
    EXPECT_EQ(assistant.origin, KORVELTurnOrigin::appModelDisclosure);
    EXPECT_EQ(assistant.requestID, user.requestID);
    // `send` asks for the full context, yet both snapshots must record `noMemory` and no persona,
    // so they describe how the answer was made and not what was requested.
    for (const KORVELTurn* turn : {&user, &assistant}) {
        ASSERT_TRUE(turn->requestSnapshot.has_value());
        EXPECT_EQ(turn->requestSnapshot->contextStrategy, KORVELContextStrategy::noMemory);
        EXPECT_FALSE(turn->requestSnapshot->persona.has_value());
    }
    onMain([&] { EXPECT_TRUE(model->pendingSessionSubmissions().empty()); });
    EXPECT_TRUE(runtime->calls().empty());
    // The question and its answer are stored by a single save, so neither is written without the
    // other.
    EXPECT_EQ(saves(), 1u);

    // With an attachment the same question goes to the model.
    EXPECT_TRUE(send("What is your name?", local.id, {textAttachment("notes.txt")}));
    onMain([&] { EXPECT_TRUE(model->pendingSessionSubmissions().contains(local.id)); });
}

TEST_F(WorkspaceSendEntryTests, AnsweredCompanionQuestionsRenewOnlyAutomaticTitles) {
    clock = Date::fromUnixTime(1741525509);
    KORVELSession automatic = local;
    automatic.companionCharacter = KORVELCompanionCharacter::oska;
    automatic.createdAt = Date::fromUnixTime(1741500000);
    // The stored title is exactly what `make` gives for the creation time, which makes it an
    // automatic one. The clock stands 25,509 s (7 h 5 min 9 s) after creation, so the renewed
    // title is built from a later time.
    automatic.title = CompanionSessionTitle::make(automatic.createdAt, KORVELCompanionCharacter::oska, "UTC");
    setSession(automatic);
    EXPECT_TRUE(send("What is your name?", local.id));
    EXPECT_EQ(current(local.id).title, CompanionSessionTitle::make(clock, KORVELCompanionCharacter::oska, "UTC"));

    // This title is not one built by `make` from the creation time, so the same question must
    // leave it alone.
    automatic.title = "Trip planning";
    automatic.turns.clear();
    setSession(automatic);
    EXPECT_TRUE(send("What is your name?", local.id));
    EXPECT_EQ(current(local.id).title, "Trip planning");
}

TEST_F(WorkspaceSendEntryTests, CompanionCharactersBindOnceAndGuardTheirConversations) {
    KORVELSession oska = local;
    oska.companionCharacter = KORVELCompanionCharacter::oska;
    setSession(oska);
    // The Session is bound to `oska` but the prompt names `tarin`. Comparing the whole Session
    // afterwards shows that the refusal adds no turn and leaves the binding as it was.
    EXPECT_FALSE(send("Hello", local.id, {}, KORVELCompanionCharacter::tarin));
    EXPECT_EQ(banner(), "This conversation belongs to a different companion. Open its own conversation before sending.");
    EXPECT_EQ(current(local.id), oska);

    // Back to a Session without a companion: the first prompt that names one binds it, and the
    // binding reaches the store with one save.
    setSession(local);
    EXPECT_TRUE(send("Hello", local.id, {}, KORVELCompanionCharacter::tarin));
    EXPECT_EQ(current(local.id).companionCharacter, KORVELCompanionCharacter::tarin);
    EXPECT_EQ(saves(), 1u);
}

TEST_F(WorkspaceSendEntryTests, RefusalsNameWhatTheModelCannotTake) {
    KORVELAcceptedAttachment brokenImage = mediaAttachment(KORVELAttachmentFormat::image, "broken.png");
    // Images are among the modalities of this model, so the malformed digest is what is left to
    // refuse.
    brokenImage.contentSHA256 = "not a digest";
    struct Row {
        const char* name;
        std::vector<KORVELAcceptedAttachment> attachments;
        std::vector<KORVELAcceptedAttachment> stored;
        std::string message;
    };
    // In the first row the image is acceptable, so the message names audio alone. In the second,
    // two attachments of the same kind are named once.
    const std::vector<Row> rows = {
        {"image then audio",
         {mediaAttachment(KORVELAttachmentFormat::image, "a.png"), mediaAttachment(KORVELAttachmentFormat::audio, "b.wav")},
         {},
         "Local Model cannot process the pending audio input in KORVEL. Remove those attachments or select a compatible installed model."},
        {"two videos",
         {mediaAttachment(KORVELAttachmentFormat::video, "a.mp4"), mediaAttachment(KORVELAttachmentFormat::video, "b.mp4")},
         {},
         "Local Model cannot process the pending video input in KORVEL. Remove those attachments or select a compatible installed model."},
        {"pending reference",
         {brokenImage},
         {},
         "One or more pending media attachments has an invalid managed reference. Remove and import the affected file again."},
    };
    for (const Row& row : rows) {
        KORVELSession session = local;
        session.attachments = row.stored;
        setSession(session);
        // Cleared for each row, so that the message compared comes from this row's refusal.
        onMain([&] { model->errorMessage.set(std::nullopt); });
        EXPECT_FALSE(send("Describe these", local.id, row.attachments)) << row.name;
        EXPECT_EQ(banner(), row.message) << row.name;
        // A refused prompt leaves the Session untouched and nothing pending, so the user can
        // correct the attachments and send again.
        EXPECT_EQ(current(local.id), session) << row.name;
        onMain([&] { EXPECT_TRUE(model->pendingSessionSubmissions().empty()) << row.name; });
    }
}

TEST_F(WorkspaceSendEntryTests, AnUnverifiableModelIdentityIsRefused) {
    CuratedModel unnamed = installed;
    // The name has 257 characters. The question asks the application to state the model's
    // identity, and it refuses with a message instead of answering with this name.
    unnamed.displayName = std::string(257, 'n');
    localModels->catalogueValue->models.back() = unnamed;
    KORVELSession companion = local;
    companion.companionCharacter = KORVELCompanionCharacter::korvel;
    setSession(companion);
    EXPECT_FALSE(send("Which model are you?", local.id));
    EXPECT_EQ(banner(), "KORVEL could not verify the selected Local model identity. Review the selected model before sending.");
    EXPECT_EQ(current(local.id), companion);
}

TEST_F(WorkspaceSendEntryTests, AModelNotResidentIsLoadedWhileTheSubmissionWaits) {
    // The held load keeps the model from becoming resident while the waiting submission is
    // inspected.
    auto load = runtime->hold("load");
    clock = Date{2000};
    EXPECT_TRUE(send("  Plan my week  ", local.id));
    executor.runUntilIdle();
    onMain([&] {
        const auto submission = model->pendingSubmission(local.id);
        ASSERT_TRUE(submission.has_value());
        // The prompt is stored trimmed at both ends, and its time is taken from `clock`.
        EXPECT_EQ(submission->prompt, "Plan my week");
        EXPECT_EQ(submission->capturedAt, Date{2000});
        EXPECT_EQ(submission->modelID, "CM-local");
        EXPECT_FALSE(submission->failureMessage.has_value());
        EXPECT_EQ(model->latestRequestedLocalModelID(), "CM-local");
        EXPECT_TRUE(model->modelReadinessTasksBySession().contains(local.id));
    });
    EXPECT_EQ(runtime->count("load"), 1u);
    const auto first = onMain([&] { return model->pendingSubmission(local.id); });
    // A Session has room for one waiting submission. The second prompt is refused, and comparing
    // the whole record shows that the first was not overwritten.
    EXPECT_FALSE(send("Another", local.id));
    EXPECT_EQ(onMain([&] { return model->pendingSubmission(local.id); }), first);

    // The load ends at 0.35 s; the poll at 0.4 s hands the draft to preparation.
    executor.advance(350ms);
    load.succeed({});
    executor.runUntilIdle();
    // The load has ended, but the waiting task notices this at its next poll, so preflight must
    // not have begun at 0.35 s. The remaining 50 ms bring the time to 0.4 s.
    EXPECT_EQ(runtime->count("preflight"), 0u);
    executor.advance(50ms);
    executor.runUntilIdle();
    EXPECT_EQ(runtime->count("preflight"), 1u);
    onMain([&] { EXPECT_FALSE(model->modelReadinessTasksBySession().contains(local.id)); });
}

TEST_F(WorkspaceSendEntryTests, ALoadFailureFailsTheSubmissionWithTheRightRemedy) {
    runtime->respond = [](const ScriptedRuntimeServing::Call& call) -> RuntimeEvent {
        RuntimeEvent event;
        // `load` is answered with `failed`, `configureModelRetention` with its own kind, and other
        // calls with `memoryConfigured` and their argument as text. The message is set on every
        // reply, but the failed load's is the one quoted on the banner.
        event.kind = call.name == "load" ? RuntimeEventKind::failed : RuntimeEventKind::memoryConfigured;
        event.message = "The weights are damaged.";
        if (call.name != "load") event.text = call.argument;
        if (call.name == "configureModelRetention") event.kind = RuntimeEventKind::modelRetentionConfigured;
        return event;
    };
    for (const bool companion : {true, false}) {
        onMain([&] {
            // Membership in this set decides the remedy: a listed Session may use its chosen model
            // alone, while for the other the message says that no fallback was available.
            model->companionExactModelSessionIDs = companion ? WorkspaceModel::SessionIDSet{local.id} : WorkspaceModel::SessionIDSet{};
            // The first pass leaves its failed submission recorded, so it is removed for the
            // second pass to start afresh.
            model->pendingSessionSubmissions.set({});
            model->runtimeStatus.set(RuntimeStatus::available);
        });
        EXPECT_TRUE(send("Hello", local.id));
        // The readiness task leaves the map when the wait is over, so its absence is the signal
        // that the outcome can be read.
        test::driveUntil(executor, [&] { return onMain([&] { return !model->modelReadinessTasksBySession().contains(local.id); }); });
        const std::string remedy =
            companion ? "Companion Mode uses only the model selected in Settings." : "No distinct compatible fallback was available.";
        EXPECT_EQ(banner(), "KORVEL could not load the selected Local model: The weights are damaged. " + remedy);
        // The submission keeps a fixed text; the runtime's own message goes to the banner alone.
        EXPECT_EQ(onMain([&] { return model->pendingSubmission(local.id)->failureMessage; }), "The selected model could not be loaded.");
    }
}

TEST_F(WorkspaceSendEntryTests, AnUnavailableRuntimeFailsTheSubmission) {
    auto load = runtime->hold("load");
    EXPECT_TRUE(send("Hello", local.id));
    // The status changes while the load is still held. The wait sees it at the poll 100 ms later
    // and gives up without the load having ended.
    onMain([&] { model->runtimeStatus.set(RuntimeStatus::unavailable); });
    executor.advance(100ms);
    executor.runUntilIdle();
    EXPECT_EQ(banner(), "KORVEL could not prepare this Session's selected Local model.");
    EXPECT_EQ(onMain([&] { return model->pendingSubmission(local.id)->failureMessage; }),
              "KORVEL could not prepare this Session's selected Local model.");
    // Ends the held call so that the test does not finish with a load outstanding. The submission
    // has failed already, before this error arrives.
    load.fail(std::make_exception_ptr(std::runtime_error("gone")));
    executor.runUntilIdle();
}

TEST_F(WorkspaceSendEntryTests, ALoadThatNeverEndsStopsThePreparationAtTheDeadline) {
    struct Case {
        bool sharedRuntimeHoldsAnotherModel;
        std::string_view submissionFailure;
    };
    // A refused stop (the shared runtime holds another Session's model) leaves nothing that would
    // end the submission, so the wait fails it instead of holding every gate shut.
    const Case cases[] = {{false, "Local model preparation was stopped. Review the prompt and send it again."},
                          {true, "The selected model could not be loaded."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sharedRuntimeHoldsAnotherModel);
        const UUID other = UUID::random();
        onMain([&] {
            // Both cases run on one workspace, so the submission and the loaded-model records of
            // the first are emptied before the second begins.
            model->pendingSessionSubmissions.set({});
            model->loadedModelIDsBySession.set({});
            model->loadedModelIDs.set({});
            if (c.sharedRuntimeHoldsAnotherModel) model->markModelLoaded("CM-other", other);
        });
        // The runtime counts calls across both cases, so the number before the send is subtracted
        // to get this case's own terminations.
        const std::size_t terminations = runtime->count("terminateWorkerAndWait");
        auto load = runtime->hold("load");
        EXPECT_TRUE(send("Hello", local.id));
        executor.runUntilIdle();
        // 1,799,900 ms + 100 ms = 1,800,000 ms, or 30 minutes. The check in between shows that the
        // submission does not fail early, and those after it that the deadline has taken effect.
        executor.advance(1799900ms);
        executor.runUntilIdle();
        EXPECT_FALSE(onMain([&] { return model->pendingSubmission(local.id)->failureMessage.has_value(); }));
        executor.advance(100ms);
        executor.runUntilIdle();
        // No termination when the stop is refused: ending the shared runtime would also take away
        // the model that the other Session holds.
        EXPECT_EQ(runtime->count("terminateWorkerAndWait") - terminations, c.sharedRuntimeHoldsAnotherModel ? 0u : 1u);
        onMain([&] {
            EXPECT_EQ(model->pendingSubmission(local.id)->failureMessage, std::string(c.submissionFailure));
            EXPECT_FALSE(model->modelReadinessTasksBySession().contains(local.id));
        });
        // A load that succeeds after the deadline must not revive the prompt, so no request may
        // become active.
        load.succeed({});
        executor.runUntilIdle();
        onMain([&] { EXPECT_TRUE(model->activeRequestSessionIDs().empty()); });
    }
}

TEST_F(WorkspaceSendEntryTests, BrightArcSessionsWithoutOptionsAreConfiguredFromAnEmptyObject) {
    CuratedModel brightArc = localModels->addInstalled(std::string(RuntimeBrightArcRequest::modelID), "rev-b");
    KORVELSession session = local;
    session.selectedModelID = brightArc.id;
    session.selectedModelRevision = "rev-b";
    setSession(session);
    // Holding the load separates two stages: the options are checked when the prompt is taken,
    // while the configuration is seen at preflight, after the load.
    auto load = runtime->hold("load");
    EXPECT_TRUE(send("Hello", local.id));
    // The options validate, and the request waits for its model, whose load has begun.
    EXPECT_EQ(runtime->count("load"), 1u);
    onMain([&] { EXPECT_TRUE(model->modelReadinessTasksBySession().contains(local.id)); });
    load.succeed({});
    // The wait notices the resident model at its next poll, 100 ms on, and preflight follows from
    // there.
    executor.advance(100ms);
    executor.runUntilIdle();
    // `ASSERT` stops the test here if there was no preflight, as `front()` on an empty vector is
    // undefined. The value checked next shows that a configuration is sent even though the Session
    // has no options of its own.
    ASSERT_EQ(runtime->preflightBrightArcConfigurations.size(), 1u);
    EXPECT_TRUE(runtime->preflightBrightArcConfigurations.front().has_value());
}

}  // namespace
}  // namespace korvel
