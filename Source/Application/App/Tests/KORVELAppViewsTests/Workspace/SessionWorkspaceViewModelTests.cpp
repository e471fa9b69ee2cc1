/*
 * Checks the values the Session view model derives from the workspace model, the window state, the
 * defaults and the stored connections: status text, revision strings, output limits, picker
 * options, files to send, and the request snapshot with its capacity estimate. Most tests adjust
 * the fixture, call make() and compare inside onMain; the tables build a new fixture for each row.
 * Two later tests look at how values stay current: build counters show when a kept snapshot or
 * estimate is made again, and an observer shows which sources are passed on as changes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "KORVELCore/Context/KORVELContextBuilder.h"
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Phase = SessionRequestPhase::Case;
using Origin = SessionWorkspaceViewModel::FileToSend::Origin;

// A submission with a failure text stands for a request that did not get through; null means it is
// still under way. The text and date are fixed, as the status text does not depend on them.
PendingSessionSubmission submission(std::string modelID, std::optional<std::string> failure = std::nullopt) {
    return PendingSessionSubmission{UUID::random(), "hello", Date{1}, std::move(modelID), std::move(failure)};
}

// Puts the Session's request into `phase` through the model's own maps.
void enterPhase(WorkspaceModel& model, const UUID& sessionID, Phase phase, std::int64_t position = 3) {
    // Each phase follows from one entry in one of the model's collections. Every set() replaces
    // the whole collection, so the helper suits a model with a single Session. Idle is the absence
    // of all entries, so its case has nothing to do.
    switch (phase) {
        case Phase::waiting: {
            LocalRequestQueueRecord record;
            record.sessionID = sessionID;
            // Shown to the user as given: the default 3 appears as "position 3" in the waiting
            // row.
            record.position = position;
            model.requestQueueRecordsBySession.set({{sessionID, record}});
            break;
        }
        case Phase::idle: break;
        case Phase::releasingModel: model.resettingSessionWorkerIDs.set({sessionID}); break;
        case Phase::preparingModel:
            // The task finishes without doing anything. Its entry under the Session's id is what
            // stands for the phase, so no model has to be loaded.
            model.modelReadinessTasksBySession.set({{sessionID, WorkspaceTask::start(model.mainExecutor(), []() -> Task<void> { co_return; }())}});
            break;
        case Phase::preflighting: model.requestPreparationIDsBySession.set({{sessionID, UUID::random()}}); break;
        case Phase::generating: model.generationRequestIDsBySession.set({{sessionID, UUID::random()}}); break;
    }
}

// A user turn whose request sent `attachment`, then the assistant's answer to it.
std::vector<KORVELTurn> exchangeSending(const KORVELAcceptedAttachment& attachment) {
    KORVELTurn asked = sampleTurn(KORVELTurnRole::user, Date{2});
    KORVELRequestSnapshot sent;
    // Ties the snapshot to the turn that asked, as both carry the same request id.
    sent.requestID = asked.requestID;
    KORVELAttachmentReference reference;
    // The id is what links the sent file to the Session's stored attachment; only the name is
    // filled in besides it.
    reference.id = attachment.id;
    reference.displayName = attachment.displayName;
    sent.attachmentReferences = {reference};
    asked.requestSnapshot = sent;
    KORVELTurn answered = sampleTurn(KORVELTurnRole::assistant, Date{3});
    // Question and answer share one request id, which makes the two turns a single exchange.
    answered.requestID = asked.requestID;
    return {asked, answered};
}

}  // namespace

// Fixes the state a new view model starts with when nothing has been configured.
TEST(SessionWorkspaceViewModel, StartsWithItsDefaults) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        const auto& state = f.view->state;
        EXPECT_EQ(f.view->presentation(), SessionWorkspaceViewModel::Presentation::workspace);
        EXPECT_TRUE(f.view->given().companionResponsesVisible);
        EXPECT_EQ(state.companionBubbleHeight, 72);
        EXPECT_EQ(state.brightArcConfigurationDraft, "{}");
        // Session, request, model and performance expanded; the other six collapsed.
        EXPECT_TRUE(state.isSessionInspectorExpanded && state.isRequestInspectorExpanded && state.isModelInspectorExpanded &&
                    state.isPerformanceInspectorExpanded);
        EXPECT_FALSE(state.isStoredAttachmentsInspectorExpanded || state.isContextInspectorExpanded ||
                     state.isGenerationLifecycleInspectorExpanded || state.isAttachmentsInspectorExpanded ||
                     state.isErrorsInspectorExpanded || state.isAttachmentStorageAuditInspectorExpanded);
        // No limit is stored in the defaults of this fixture, and the missing value reads as 0.
        EXPECT_EQ(f.view->configuredMaximumOutputTokens(), 0);
    });
}

// The failure text wins in each of the six phases. Without a failure the phase chooses the text,
// and without a submission the text is empty even while a request is generating.
TEST(SessionWorkspaceViewModel, PendingStatusTextFollowsThePhase) {
    // `modelID` matters only in the loading rows: "known" is in the catalogue and shows its
    // display name, while "absent" is not and falls back to "Local model".
    struct Case {
        const char* name;
        bool hasSubmission;
        std::optional<std::string> failure;
        Phase phase;
        std::string modelID;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"failure while waiting", true, "Model failed to load.", Phase::waiting, "m", "Model failed to load."},
        {"failure while idle", true, "Model failed to load.", Phase::idle, "m", "Model failed to load."},
        {"failure while releasing", true, "Model failed to load.", Phase::releasingModel, "m", "Model failed to load."},
        {"failure while preparing", true, "Model failed to load.", Phase::preparingModel, "m", "Model failed to load."},
        {"failure while preflighting", true, "Model failed to load.", Phase::preflighting, "m", "Model failed to load."},
        {"failure while generating", true, "Model failed to load.", Phase::generating, "m", "Model failed to load."},
        {"waiting", true, std::nullopt, Phase::waiting, "m", "Waiting for Local memory \u00B7 position 3"},
        {"idle", true, std::nullopt, Phase::idle, "m", "Preparing the request\u2026"},
        {"releasing", true, std::nullopt, Phase::releasingModel, "m", "Releasing the previous model\u2026"},
        {"loading, model unknown", true, std::nullopt, Phase::preparingModel, "absent", "Loading Local model\u2026"},
        {"loading, model known", true, std::nullopt, Phase::preparingModel, "known", "Loading Known Model\u2026"},
        {"preflighting", true, std::nullopt, Phase::preflighting, "m", "Calculating the exact token and memory budget\u2026"},
        {"generating", true, std::nullopt, Phase::generating, "m", "Starting generation\u2026"},
        {"no submission", false, std::nullopt, Phase::generating, "m", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionViewModelFixture f;
        CuratedModel known = f.workspace.localModels->addInstalled("known", "r1");
        // Changes the entry in the catalogue itself. addInstalled() returns its model by value, so
        // a new name given to the returned object would not reach the view model.
        f.workspace.localModels->catalogueValue->models.back().displayName = "Known Model";
        f.make();
        f.workspace.onMain([&] {
            const UUID id = f.session.id;
            if (c.hasSubmission) f.model().pendingSessionSubmissions.set({{id, submission(c.modelID, c.failure)}});
            // Comes after the submission is stored, so the text is computed from both together.
            enterPhase(f.model(), id, c.phase);
            EXPECT_EQ(f.view->pendingStatusText(), c.expected);
            const auto pending = f.model().pendingSubmission(id);
            // Mirrors the end of the revision: request id, then status text. For the row without a
            // submission the expected ending is "-none-", because the status text after the last
            // dash is empty.
            const std::string requestPart = pending ? pending->requestID.uuidString() : "none";
            EXPECT_TRUE(f.view->transcriptActivityRevision().ends_with("-" + requestPart + "-" + c.expected));
        });
    }
}

// The revision is a cheap sign that the transcript moved. It reacts to a new turn and to a longer
// last text, and repeated calls without a change give the same string.
TEST(SessionWorkspaceViewModel, TranscriptActivityRevisionChangesWithTheLastTurn) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        const std::string empty = f.view->transcriptActivityRevision();
        KORVELSession changed = f.session;
        changed.turns.push_back(sampleTurn(KORVELTurnRole::assistant, Date{2}, "ab"));
        f.update(changed);
        const std::string oneTurn = f.view->transcriptActivityRevision();
        EXPECT_NE(oneTurn, empty);
        EXPECT_EQ(f.view->transcriptActivityRevision(), oneTurn);
        changed.turns.back().text += "\u00E9";
        f.update(changed);
        EXPECT_NE(f.view->transcriptActivityRevision(), oneTurn);
        // An edit of equal length keeps the revision.
        const std::string grown = f.view->transcriptActivityRevision();
        // Same length as before in characters and in bytes, with the turn's id unchanged. Since
        // the revision stays equal, it follows the size of the last text and not its content.
        changed.turns.back().text = "xy\u00E9";
        f.update(changed);
        EXPECT_EQ(f.view->transcriptActivityRevision(), grown);
    });
}

// The stored setting is a limit for Local models only. A Session with a provider target reports 0
// whether or not the setting exists.
TEST(SessionWorkspaceViewModel, MaxOutputTokensIsTheSettingForLocalAndZeroForClient) {
    struct Case {
        const char* name;
        bool client;
        std::optional<std::int64_t> setting;
        std::int64_t expected;
    };
    const std::vector<Case> cases{
        {"Local, setting 4096", false, 4096, 4096},
        {"Local, no setting", false, std::nullopt, 0},
        {"Client, setting 4096", true, 4096, 0},
        {"Client, no setting", true, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionViewModelFixture f;
        // Written only for rows that have a value, so the others test a missing key and not a
        // stored zero.
        if (c.setting) f.workspace.defaults->setInteger(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, *c.setting);
        // Set before make(), which is what copies the Session into the model and the view model.
        if (c.client) f.session.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
        f.make();
        f.workspace.onMain([&] { EXPECT_EQ(f.view->maxOutputTokens(), c.expected); });
    }
}

// The nine pieces are joined with bars. The provider piece contains two bars of its own, so the
// longer string below shows eleven parts although it still has nine pieces.
TEST(SessionWorkspaceViewModel, ReconciliationRevisionListsItsNinePieces) {
    SessionViewModelFixture f;
    f.workspace.localModels->addInstalled("a", "r1");
    f.workspace.localModels->addInstalled("unpinned", "x");
    // A model without a revision cannot be listed as id@revision and is left out. "b" has one but
    // is disabled, so only "a@r1" remains.
    f.workspace.localModels->catalogueValue->models.back().revision.reset();
    f.workspace.localModels->addInstalled("b", "r2");
    f.workspace.localModels->disabled.insert("b");
    f.make();
    f.workspace.onMain([&] {
        std::vector<std::string> ids;
        for (const auto& model : f.view->installedAvailableModels()) ids.push_back(model.id);
        EXPECT_EQ(ids, std::vector<std::string>{"a"});
        // The state before any choice: no Private Mode, no reset, no provider, and placeholders
        // where a model would be named.
        EXPECT_EQ(f.view->modelSelectionReconciliationRevision(), "normal|ready|idle|local|none|none|none|automatic|a@r1");

        // All sources change before the next comparison. Private Mode gives "private", the reset
        // gives "deferred", and the preferred and fallback models replace "none" and "automatic"
        // with "a".
        f.workspace.privateMode->enabled = true;
        f.workspace.localModels->preferred = f.workspace.localModels->catalogueValue->models[0];
        f.workspace.localModels->protectedFallback = f.workspace.localModels->catalogueValue->models[0];
        f.model().isFactoryResetInProgress.set(true);
        KORVELSession changed = f.session;
        const UUID connection = UUID::random();
        const UUID version = UUID::random();
        changed.providerTarget = KORVELProviderTarget{connection, "gpt", version};
        changed.selectedModelID = "a";
        changed.selectedModelRevision = "r1";
        f.update(changed);
        EXPECT_EQ(f.view->modelSelectionReconciliationRevision(),
                  "private|deferred|idle|provider:" + connection.uuidString() + "|gpt|version:" + version.uuidString() + "|a|r1|a|a|a@r1");
        // Only the version is removed. The target still names its connection and model, and the
        // last part of its piece becomes "unversioned".
        changed.providerTarget->configurationVersion.reset();
        f.update(changed);
        EXPECT_TRUE(f.view->modelSelectionReconciliationRevision().find("|gpt|unversioned|") != std::string::npos);
    });
}

// The name is found by looking up the Session's project id in the model's list, so both the id and
// the entry are needed.
TEST(SessionWorkspaceViewModel, ProjectNameNeedsTheSessionsNotebook) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        EXPECT_EQ(f.view->projectName(), std::nullopt);
        KORVELProject project{UUID::random(), "Research", Date{1}, Date{1}};
        KORVELSession changed = f.session;
        changed.projectID = project.id;
        // The Session now points to a project that the model does not hold yet, which must give no
        // name instead of an error.
        f.update(changed);
        EXPECT_EQ(f.view->projectName(), std::nullopt);  // not in the list
        f.model().projects.set({project});
        EXPECT_EQ(f.view->projectName(), "Research");
    });
}

// Covers which models are offered and in which order; the loop also checks how each option is put
// together.
TEST(SessionWorkspaceViewModel, ProviderPickerOrdersFavouritesThenIDs) {
    struct Case {
        const char* name;
        bool privateMode;
        std::vector<ProviderConnection> connections;
        std::vector<std::string> expectedModels;
    };
    // By id alone "a" would lead. The favourite flag on "b" puts it first.
    ProviderConnection favourites = connectionWith("Lab", {choice("a"), choice("b", true)});
    ProviderConnection plain = connectionWith("Lab", {choice("b"), choice("a")});
    ProviderConnection disabled = connectionWith("Off", {choice("c")}, false);
    ProviderConnection partly = connectionWith("Lab", {choice("z"), choice("y")});
    // Turns off "y", which would otherwise come before "z", so the row would fail both on the
    // count and on the order if it were still listed.
    partly.models[1].enabled = false;
    const std::vector<Case> cases{
        {"favourite first", false, {favourites}, {"b", "a"}},
        {"ids ascending", false, {plain}, {"a", "b"}},
        {"disabled connection adds none", false, {disabled, plain}, {"a", "b"}},
        {"disabled model left out", false, {partly}, {"z"}},
        {"Private Mode lists none", true, {favourites, plain}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionViewModelFixture f;
        // The order in the store is the order of the row; both the connections and Private Mode
        // are in place before the view model is built.
        f.providers->stored = c.connections;
        f.workspace.privateMode->enabled = c.privateMode;
        f.make();
        f.workspace.onMain([&] {
            const auto options = f.view->providerPickerOptions();
            std::vector<std::string> models;
            for (const auto& option : options) {
                models.push_back(option.target.modelID);
                // Finds the connection through the option's own target, which also shows that the
                // target points to a stored connection. Title, id and version are then compared
                // with it.
                const ProviderConnection owner = *f.providers->connection(option.target.connectionID);
                EXPECT_EQ(option.id, "provider:" + owner.id.uuidString() + "|" + option.target.modelID);
                EXPECT_EQ(option.title, owner.name + " \u00B7 " + option.target.modelID);
                EXPECT_EQ(option.target.configurationVersion, owner.version);
            }
            // Compares the whole list in order, so an extra, missing or misplaced model fails the
            // row.
            EXPECT_EQ(models, c.expectedModels);
            EXPECT_EQ(f.view->modelSelectionReconciliationRevision().starts_with(c.privateMode ? "private|" : "normal|"), true);
        });
    }
}

// Follows two attachments through the ways a file can join a request: carried by earlier turns,
// added by hand, or taken in by the full context strategy.
TEST(SessionWorkspaceViewModel, FilesToSendNamesEachOrigin) {
    SessionViewModelFixture f;
    KORVELAcceptedAttachment stored = textAttachment("stored.txt");
    stored.contentSHA256 = std::string(64, 'a');
    KORVELAcceptedAttachment replaced = textAttachment("old.txt");
    replaced.contentSHA256 = std::string(64, 'b');
    // Both are stored in the Session, but only the first was sent in an earlier exchange. The
    // second is there to be replaced.
    f.session.attachments = {stored, replaced};
    // An earlier exchange that sent the stored attachment.
    f.session.turns = exchangeSending(stored);
    f.make();
    f.workspace.onMain([&] {
        // Without a model there is no snapshot and nothing to send, and no estimate.
        f.view->setDraft("Question");
        EXPECT_TRUE(f.view->filesToSend().empty());
        EXPECT_EQ(f.view->inputCapacityEstimate(), std::nullopt);

        // A selected model is what makes a snapshot possible. The helper also gives it a window of
        // 8192 tokens, the figure repeated in the estimate below.
        f.selectLocalModel("m");
        // Keeps the id and hash of the stored file and changes just the name. The list then shows
        // "new.txt" under the old id, and "old.txt" does not appear beside it.
        KORVELAcceptedAttachment pending = replaced;
        pending.displayName = "new.txt";
        f.window->appendAttachments({pending}, f.session.id);
        auto files = f.view->filesToSend();
        ASSERT_EQ(files.size(), 2u);
        // Carried by the recent turns without a strategy entry; the replacement once, manual.
        std::map<UUID, std::pair<std::string, Origin>> byID;
        // Keyed by id because the order of the list is not what is tested; the size check above
        // has already ruled out extra entries.
        for (const auto& file : files) byID[file.id()] = {file.attachment.displayName, file.origin};
        EXPECT_EQ(byID[stored.id], std::make_pair(std::string("stored.txt"), Origin::recentTurns));
        EXPECT_EQ(byID[replaced.id], std::make_pair(std::string("new.txt"), Origin::manual));

        // The estimate uses summary plus recent turns without an entry.
        KORVELInputCapacityArguments arguments{.session = f.session};
        const std::string draft = "Question";
        std::vector<KORVELAcceptedAttachment> attachments;
        for (const auto& file : files) attachments.push_back(file.attachment);
        arguments.directPrompt = draft;
        arguments.strategy = KORVELContextStrategy::summaryPlusRecent;
        arguments.attachments = attachments;
        arguments.modelID = "m";
        arguments.modelDisplayName = "m";
        arguments.contextWindowTokens = 8192;
        EXPECT_EQ(f.view->inputCapacityEstimate(), KORVELInputCapacityEstimator::estimate(arguments));

        // An explicit strategy now exists for this Session, so the stored file is attributed to
        // the full context and no longer to the recent turns.
        f.window->setContextStrategy(KORVELContextStrategy::fullContext, f.session.id);
        files = f.view->filesToSend();
        for (const auto& file : files) {
            if (file.id() == stored.id) {
                EXPECT_EQ(file.origin, Origin::fullContext);
            }
        }
        // A stored attachment the snapshot leaves out is not listed.
        f.window->setAutomaticAttachmentExcluded(true, stored.id, f.session.id);
        files = f.view->filesToSend();
        // Two files minus the excluded one. The exclusion applies to automatic files; the one
        // added by hand stays.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].id(), replaced.id);
    });
}

// Checks through the two counters that reading is free until something changes, and that each
// change costs one new build.
TEST(SessionWorkspaceViewModel, SnapshotAndEstimateAreKeptUntilAnInputChanges) {
    SessionViewModelFixture f;
    // Stored before the model is made; the same 512 appears as the output limit in the expected
    // snapshot.
    f.workspace.defaults->setInteger(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, 512);
    f.make();
    f.workspace.onMain([&] {
        const CuratedModel model = f.selectLocalModel("m");
        f.view->setDraft("Hello there");
        const auto first = f.view->attachmentTransmissionSnapshot();
        ASSERT_TRUE(first);
        // Taken as a starting point instead of assuming 1, as the steps before it may have built
        // more than one snapshot.
        const int builds = f.view->snapshotBuildCount();
        f.view->attachmentTransmissionSnapshot();
        f.view->filesToSend();
        f.view->inputCapacityEstimate();
        f.view->inputCapacityEstimate();
        EXPECT_EQ(f.view->snapshotBuildCount(), builds);
        // Two estimates were asked for and one was built. This counter is compared with absolute
        // numbers, since no earlier step asked for an estimate.
        EXPECT_EQ(f.view->estimateBuildCount(), 1);

        // What a send with the same inputs captures, apart from its own id and time.
        KORVELContextBuildArguments arguments{.session = f.session};
        // The id and the capture time are made anew for each snapshot, so they are copied from the
        // first one; every other field has to match by itself.
        arguments.requestID = first->requestID;
        arguments.capturedAt = first->capturedAt;
        arguments.modelID = "m";
        arguments.modelRevision = *model.revision;
        arguments.directPrompt = "Hello there";
        arguments.strategy = KORVELContextStrategy::summaryPlusRecent;
        arguments.maxOutputTokens = 512;
        arguments.pdfProcessingMode = KORVELPDFProcessingMode::automatic;
        EXPECT_EQ(*first, KORVELContextBuilder::buildSnapshot(arguments));

        f.view->setDraft("Hello there!");
        // A different request id proves that this is a new snapshot and not the kept one with its
        // text changed.
        EXPECT_NE(f.view->attachmentTransmissionSnapshot()->requestID, first->requestID);
        EXPECT_EQ(f.view->snapshotBuildCount(), builds + 1);
        f.view->inputCapacityEstimate();
        EXPECT_EQ(f.view->estimateBuildCount(), 2);

        // An equal Session keeps both; a changed one is read again: the new turn's file is sent
        // and counted.
        f.update(f.session);
        f.view->filesToSend();
        f.view->inputCapacityEstimate();
        // Storing an equal Session again is not a change, so both counters stand still.
        EXPECT_EQ(f.view->snapshotBuildCount(), builds + 1);
        EXPECT_EQ(f.view->estimateBuildCount(), 2);
        KORVELSession changed = f.session;
        KORVELAcceptedAttachment stored = textAttachment("stored.txt");
        // Declares 4000 extracted characters, an amount large enough to be recognised in the
        // estimate's total.
        stored.extractedCharacterCount = 4000;
        changed.attachments.push_back(stored);
        changed.turns = exchangeSending(stored);
        // Read before the update. Nothing has changed since the last estimate, so this call does
        // not add to the counter.
        const std::int64_t before = f.view->inputCapacityEstimate()->estimatedTransmittedCharacters;
        f.update(changed);
        const auto files = f.view->filesToSend();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].id(), stored.id);
        // One build for the new draft and one for the new turns, on top of the starting point.
        EXPECT_EQ(f.view->snapshotBuildCount(), builds + 2);
        // The difference exceeds the 4000 characters of the file, so the attachment is counted and
        // not merely listed.
        EXPECT_GT(f.view->inputCapacityEstimate()->estimatedTransmittedCharacters, before + 4000);
        // Three builds in all: the first draft, the changed draft and the changed Session.
        EXPECT_EQ(f.view->estimateBuildCount(), 3);
    });
}

// For a Client Session the output limit comes from the connection, and the snapshot carries an
// empty model revision.
TEST(SessionWorkspaceViewModel, ClientSnapshotUsesTheConnectionsLimitAndTextPDFs) {
    SessionViewModelFixture f;
    ProviderConnection connection = connectionWith("Lab", {choice("gpt")});
    connection.maximumOutputTokens = 700;
    // Marks the 700 as a limit that was set on purpose; the snapshot is expected to request
    // exactly that number.
    connection.hasExplicitOutputTokenLimit = true;
    f.providers->stored = {connection};
    // Id, model and version all match the stored connection, so the target resolves while the
    // connection exists.
    f.session.providerTarget = KORVELProviderTarget{connection.id, "gpt", connection.version};
    f.make();
    f.workspace.onMain([&] {
        f.view->setDraft("Hi");
        const auto snapshot = f.view->attachmentTransmissionSnapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->modelID, "gpt");
        EXPECT_EQ(snapshot->modelRevision, "");
        EXPECT_EQ(snapshot->parameters.requestedMaxOutputTokens, 700);
        // The connection deleted: the Local branch, which has no model for a Client Session.
        f.providers->stored.clear();
        // A new draft is an input change, so the snapshot is worked out again now that the
        // connection is gone and the earlier one is not handed back.
        f.view->setDraft("Hi again");
        EXPECT_EQ(f.view->attachmentTransmissionSnapshot(), std::nullopt);
    });
}

// A view that observes only the view model has to hear of a change in any source its values depend
// on. Each row touches one source.
TEST(SessionWorkspaceViewModel, RelaysEveryChangeItsValuesRead) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        int heard = 0;
        auto subscription = f.view->changes().observe([&] { ++heard; });
        struct Case {
            const char* name;
            std::function<void()> change;
        };
        const std::vector<Case> cases{
            {"the window's draft", [&] { f.view->setDraft("typed"); }},
            {"the workspace model", [&] { f.model().projects.set({KORVELProject{UUID::random(), "N", Date{1}, Date{1}}}); }},
            {"the Local model library", [&] { f.model().localModels().changes().notifyChanged(); }},
            {"the Client connections", [&] { f.model().providers().changes().notifyChanged(); }},
            {"Private Mode", [&] { f.model().privateModePreferences().changes().notifyChanged(); }},
            {"the Session", [&] {
                 KORVELSession changed = f.session;
                 changed.title = "Renamed";
                 // Goes to the view model alone, unlike the fixture's update(), which would also
                 // change the model's list and so be heard through the workspace model.
                 f.view->setSession(changed);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Taken anew for each row, so a notification from an earlier row cannot pass for this
            // one.
            const int before = heard;
            c.change();
            // At least one, because a single change may be passed on more than once; the test asks
            // only that it is not lost.
            EXPECT_GE(heard, before + 1);
        }
        // The same Session again is no change.
        const int before = heard;
        // Hands back the Session the view model already holds. The count must stay exactly the
        // same, so observers do not refresh for nothing.
        f.view->setSession(f.view->session());
        EXPECT_EQ(heard, before);
    });
}
