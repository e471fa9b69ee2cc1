/*
 * Checks how the workspace builds the reasoning presentation of a model and when it accepts a
 * changed BrightArc configuration for a Session. The fixture fills the catalogue, loads the
 * workspace and switches the feature on; a test then alters preferences, features or Session state
 * and compares the result. Calls on the workspace model go through onMain, and the executor is run
 * until idle before the repository is inspected, because saving is queued work.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using Keys = KORVELReasoningPreferenceKeys;

// The adapter is the one part that varies, so two catalogue entries built with this differ in
// their contract by adapter alone.
KORVELReasoningOutputContract channels(KORVELReasoningRuntimeAdapter adapter) {
    KORVELReasoningOutputContract contract;
    contract.version = 1;
    contract.format = KORVELReasoningOutputFormat::structuredChannels;
    contract.runtimeAdapter = adapter;
    return contract;
}

// A loaded workspace whose catalogue holds a Nemotron-adapter model, the BrightArc model and a
// model without a contract, with reasoning output enabled unless a test turns it off.
class WorkspaceReasoningTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    // The catalogue is filled before makeLoaded, and setReasoningFeature comes last because it
    // writes through the workspace model.
    void SetUp() override {
        addModel("CM-nemo", "r1", channels(KORVELReasoningRuntimeAdapter::nemotronThinking));
        addModel(std::string(RuntimeBrightArcRequest::modelID), "rb", channels(KORVELReasoningRuntimeAdapter::qwenFlashThinking));
        addModel("CM-plain", "rp", std::nullopt);
        makeLoaded();
        setReasoningFeature(true);
    }
    void addModel(const std::string& id, const std::string& revision, std::optional<KORVELReasoningOutputContract> contract) {
        // This local hides the fixture's workspace model of the same name. It is a copy, so the
        // contract set on it counts only once the copy is written back over the last catalogue
        // entry, which must be the one just added.
        CuratedModel model = localModels->addInstalled(id, revision);
        model.reasoningOutputContract = std::move(contract);
        localModels->catalogueValue->models.back() = model;
    }
    // Replaces the whole feature catalogue with a single record and also sets the build profile
    // again. A test that wants the profile absent must therefore clear it after this call.
    void setReasoningFeature(bool enabled) {
        FeatureCatalogue catalogue;
        FeatureRecord record;
        record.id = FeatureID::sessionReasoningOutput;
        record.enabled = enabled;
        record.availability = FeatureRecord::Availability::implemented;
        catalogue.features.push_back(record);
        onMain([&] {
            model->featureCatalogue.set(catalogue);
            model->buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
    }
    KORVELReasoningPresentationSnapshot snapshot(const std::string& id, const std::string& revision,
                                                 std::optional<RuntimeBrightArcRequest> brightArc = std::nullopt) {
        return onMain([&] { return model->reasoningPresentationSnapshot(id, revision, brightArc); });
    }
};

// Contract and thinking state depend on the row, while the enabled flag, the panel state and the
// export flag come out the same for every row, even for a model that is not in the catalogue.
TEST_F(WorkspaceReasoningTests, TheSnapshotFollowsTheExactCatalogueEntryAndItsAdapter) {
    defaults->setBoolean(Keys::separatesReasoning, true);
    defaults->setBoolean(Keys::nemotronThinkingEnabled, true);
    defaults->setBoolean(Keys::reasoningPanelExpanded, true);
    const std::string brightArc(RuntimeBrightArcRequest::modelID);
    const RuntimeBrightArcRequest thinking{R"({"enableThinking":true})"};
    const RuntimeBrightArcRequest plain{R"({"temperature":0.5})"};
    struct Case {
        const char* name;
        std::string id;
        std::string revision;
        std::optional<RuntimeBrightArcRequest> options;
        bool hasContract;
        // Three states: absent when no contract applies, otherwise the value found for the entry's
        // adapter.
        std::optional<bool> thinks;
    };
    // Nemotron takes its answer from the stored preference, BrightArc from the enableThinking key
    // of the options. The preference is true throughout, so the false in the last two BrightArc
    // rows shows that it does not leak across adapters. Revision r0 finds nothing because CM-nemo
    // is installed as r1.
    const Case cases[] = {
        {"unknown model", "CM-missing", "r1", thinking, false, std::nullopt},
        {"other revision", "CM-nemo", "r0", std::nullopt, false, std::nullopt},
        {"nemotron", "CM-nemo", "r1", std::nullopt, true, true},
        {"no contract", "CM-plain", "rp", thinking, false, std::nullopt},
        {"brightarc thinking", brightArc, "rb", thinking, true, true},
        {"brightarc without the key", brightArc, "rb", plain, true, false},
        {"brightarc without options", brightArc, "rb", std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        const auto s = snapshot(c.id, c.revision, c.options);
        EXPECT_EQ(s.contract.has_value(), c.hasContract) << c.name;
        EXPECT_EQ(s.modelThinkingEnabled, c.thinks) << c.name;
        EXPECT_TRUE(s.enabled) << c.name;
        EXPECT_TRUE(s.reasoningPanelExpanded) << c.name;
        // The export preference is never written in this test, so this checks its default.
        EXPECT_FALSE(s.includeReasoningInExports) << c.name;
    }

    // An unset thinking key reads false, not absent.
    defaults->remove(Keys::nemotronThinkingEnabled);
    EXPECT_EQ(snapshot("CM-nemo", "r1").modelThinkingEnabled, std::optional<bool>(false));
}

TEST_F(WorkspaceReasoningTests, SeparationNeedsTheFeatureWhateverThePreferenceSays) {
    defaults->setBoolean(Keys::separatesReasoning, true);
    setReasoningFeature(false);
    EXPECT_FALSE(snapshot("CM-nemo", "r1").enabled);
    // Without a build profile every feature reads as disabled.
    setReasoningFeature(true);
    // The feature was switched on again just above, so the missing profile alone accounts for the
    // false that follows.
    onMain([&] { model->buildProfile.set(std::nullopt); });
    EXPECT_FALSE(snapshot("CM-nemo", "r1").enabled);
}

TEST_F(WorkspaceReasoningTests, BrightArcOptionsAreRefusedWhileBusyOrArchived) {
    const RuntimeBrightArcRequest options{R"({"enableThinking":true})"};
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas capture nothing and reach their targets through
        // the two parameters.
        void (*set)(WorkspaceModel&, KORVELSession&);
    };
    const Case cases[] = {
        {"quit", [](WorkspaceModel& m, KORVELSession&) { m.isPersistenceShutdownRequested.set(true); }},
        {"maintenance", [](WorkspaceModel& m, KORVELSession&) { m.isDataMaintenanceInProgress.set(true); }},
        {"generating",
         [](WorkspaceModel& m, KORVELSession& s) { m.generationRequestIDsBySession.modify([&](auto& map) { map[s.id] = UUID::random(); }); }},
        {"preparing",
         [](WorkspaceModel& m, KORVELSession& s) { m.requestPreparationIDsBySession.modify([&](auto& map) { map[s.id] = UUID::random(); }); }},
        {"archived", [](WorkspaceModel&, KORVELSession& s) { s.isArchived = true; }},
    };
    for (const Case& c : cases) {
        // Each case gets its own workspace, so a shutdown or maintenance flag from one row cannot
        // cause the refusal in the next.
        test::WorkspaceFixture fresh;
        auto& m = fresh.makeLoaded();
        KORVELSession session = sampleSession("s", Date{100});
        fresh.onMain([&] {
            // Runs before the Session is stored, because the archived row changes the local
            // Session and that change must be in the value handed to the model.
            c.set(m, session);
            m.sessions.set({session});
        });
        EXPECT_FALSE(fresh.onMain([&] { return m.saveBrightArcConfiguration(options, session.id); })) << c.name;
        fresh.executor.runUntilIdle();
        EXPECT_EQ(fresh.onMain([&] { return *m.session(session.id); }), session) << c.name;
        EXPECT_TRUE(fresh.repository->calls().empty()) << c.name;
    }
    // The fixture's own workspace has none of the blocking states; here the refusal comes from an
    // ID that belongs to no Session.
    EXPECT_FALSE(onMain([&] { return model->saveBrightArcConfiguration(options, UUID::random()); }));
}

TEST_F(WorkspaceReasoningTests, ASavedOptionChangesOnlyTheOptionsAndQueuesOneSaveEvenInRecovery) {
    const RuntimeBrightArcRequest options{R"({"enableThinking":true})"};
    KORVELSession session = sampleSession("s", Date{100});
    onMain([&] {
        model->sessions.set({session});
        // Puts the workspace in recovery: the store did not load and a read-only message is
        // showing. The save is still accepted and written.
        model->didLoadSessionStoreSuccessfully.set(false);
        model->sessionRecoveryMessage.set("Saved data is read-only.");
    });
    EXPECT_TRUE(onMain([&] { return model->saveBrightArcConfiguration(options, session.id); }));
    executor.runUntilIdle();
    // The expected Session is the one from before the save with two fields replaced: the
    // configuration text and the update time, which moves to the fixture's clock. A change to
    // another compared field would fail the equality below.
    session.brightArcConfigurationJSON = options.configurationJSON;
    session.updatedAt = clock;
    EXPECT_EQ(onMain([&] { return *model->session(session.id); }), session);
    EXPECT_EQ(repository->calls(), std::vector<std::string>{"save session " + session.id.uuidString()});
    EXPECT_EQ(repository->storedSessions, std::vector<KORVELSession>{session});
}

}  // namespace
}  // namespace korvel
