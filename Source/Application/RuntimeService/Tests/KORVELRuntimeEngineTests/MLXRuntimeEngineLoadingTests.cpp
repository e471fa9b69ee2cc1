#include <gtest/gtest.h>

#include <atomic>

#include "EngineTestSupport.h"
#include "KORVELArray/Memory.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelAdapters/KORVELNemotronLightningCompatibility.h"
#include "KORVELModelAdapters/KORVELNemotronLightningModel.h"
#include "KORVELModelFixtures/NemotronPinFixtures.h"
#include "KORVELModelFixtures/StandInModel.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::runtime::test {
namespace {

using Case = EngineError::Case;
using Modality = KORVELModelInputModality;
using korvel::test::thrownError;
using korvel::test::writeFile;

// The one approved revision: entry() pins models to it and install() writes it into the record, so
// a test that wants a mismatch has to change one side itself.
const std::string revision = "0123456789abcdef0123456789abcdef01234567";
const std::string nemotron = "CM-NEMOTRON35-30B-A3B-4B";
const std::string brightArc = "CM-QWEN38-BRIGHT-ARC-4B";
const std::string gemmaUnified = "CM-GEMMA4-12B-IT-4B";
const std::string gemmaLarge = "CM-GEMMA4-26B-A4B-IT-4B";
const std::string generic = "CM-QWEN3-8B-4B";

// By default an entry takes text only and states no context window. Tests that need an entry with
// no modality list or no revision reset that field on the returned copy.
CuratedModel entry(std::string id, std::vector<Modality> modalities = {Modality::text},
                   std::optional<std::int64_t> contextWindow = std::nullopt) {
    // The repository is always "korvel-test/" plus the ID. The expected loader strings further
    // down spell out this form, so the two must change together.
    CuratedModel model{id, "korvel-test/" + id, id, revision};
    model.inputModalities = std::move(modalities);
    model.contextWindowTokens = contextWindow;
    return model;
}

// Keys each entry by its own ID, which is the name a test later passes to load().
MLXRuntimeEngine::ModelMap catalogue(std::initializer_list<CuratedModel> entries) {
    MLXRuntimeEngine::ModelMap models;
    for (const CuratedModel& model : entries) models.emplace(model.id, model);
    return models;
}

// Writes the installed folder of `model` at `revision`: its installation record and config.json.
std::filesystem::path install(const CuratedModel& model, const JSON& configuration = {{"max_position_embeddings", 4096}}) {
    const std::filesystem::path folder = KORVELStoragePaths::modelsRoot() / model.id;
    // The record takes the shared constant, not `model.revision`, so an entry whose revision was
    // reset still gets a complete record on disk.
    writeFile(folder / "KORVELInstallation.json",
              JSON{{"schemaVersion", 1}, {"modelID", model.id}, {"repository", model.repository}, {"revision", revision}}.dump());
    writeFile(folder / "config.json", configuration.dump());
    return folder;
}

// A stand-in for every family: each counts its runs and remembers what it was given. The
// container loaders hand out in-memory containers unless told to fail, or to wait for `gate`.
struct StandIns {
    // One count per loader. They add up over the life of the record, also when a test builds
    // several engines on it.
    std::atomic<int> generic{0}, visionLanguage{0}, nemotron{0}, unified{0}, frameVideo{0}, flash{0};
    std::vector<std::string> received;  // what the loaders were given, in order
    // The loader waits on a copy of this gate while the test decides the original, so copies of a
    // OneShot have to share one state.
    std::optional<OneShot<bool>> gate;
    // Gates of the first loader calls, one each, in place of `gate`.
    std::vector<OneShot<bool>> gatesByCall;
    // Number of container loads begun so far, counted across the generic, vision and Nemotron
    // loaders together. It is the index into `gatesByCall`.
    int calls = 0;
    OneShot<bool> loaderStarted;
    // Whether the load had been asked to stop by the time its gate opened. Each container load
    // overwrites it, so it tells about the latest one to get past its gate.
    bool stopSeenByLoader = false;
    // Runs after the gate and after `stopSeenByLoader` is set, so it can read that flag before it
    // decides to throw. When empty, the load succeeds.
    std::function<void()> failure;
    // Both Gemma processor loaders return this same pointer, so comparing addresses shows whether
    // the engine put the loader's result into the container.
    std::shared_ptr<const models::UserInputProcessor> madeProcessor;
};

// Stands in for the flash executor. Loading matters here, so prepare() and generate() return empty
// results at once.
class FakeExecutor final : public brightarc::KORVELFlashExecutor {
public:
    // Equals the window of the Bright Arc entries that are expected to load; an entry with 131072
    // is expected to be refused.
    std::int64_t contextLimit() const override { return 262144; }
    Task<void> load() override {
        ++loads;
        co_return;
    }
    Task<std::shared_ptr<const Prepared>> prepare(std::string, std::vector<brightarc::KORVELFlashMedia>,
                                                  std::optional<RuntimeBrightArcRequest>, std::optional<bool>,
                                                  std::optional<std::string>, std::shared_ptr<brightarc::KORVELFlashCancellation>,
                                                  ProgressCallback) override {
        co_return std::make_shared<Prepared>();
    }
    Task<RuntimeGenerationMetrics> generate(std::shared_ptr<const Prepared>, UUID, std::int64_t,
                                            std::shared_ptr<brightarc::KORVELFlashCancellation>,
                                            std::optional<KORVELReasoningOutputContract>, std::int64_t, BeforeNextToken,
                                            ProgressCallback, ChunkCallback) override {
        co_return RuntimeGenerationMetrics{};
    }
    // Lets a test check that the engine itself called load() on the executor, and did so once.
    int loads = 0;
};

// Wraps the wait in a Task, because the caller needs a Task on which to set a stop token.
Task<bool> passGate(OneShot<bool> gate) { co_return co_await gate; }

// Shared body of the three container loaders. It records the call, signals that it started, waits
// at its gate, notes whether a stop was requested, and then either fails or hands out a container.
Task<std::shared_ptr<models::ModelContainer>> standInContainer(std::shared_ptr<StandIns> standIns, std::string what) {
    standIns->received.push_back(std::move(what));
    // Signalled before the wait, so a test can confirm that the load is under way while the gate
    // is still closed.
    standIns->loaderStarted.succeed(true);
    const std::size_t call = static_cast<std::size_t>(standIns->calls++);
    // Gates by call come first, then the common gate. With two entries in `gatesByCall`, calls 0
    // and 1 take one each, and call 2 falls back to `gate`; if that is empty too, the load does
    // not wait.
    std::optional<OneShot<bool>> gate = call < standIns->gatesByCall.size() ? std::optional(standIns->gatesByCall[call]) : standIns->gate;
    // The gate is passed whatever becomes of the load, so a test can finish a cancelled load.
    if (gate) {
        // A default-constructed stop token never reports a stop, so cancelling the load cannot end
        // this wait; only the gate's own decision can.
        Task<bool> passing = passGate(*gate).withStopToken(std::stop_token{});
        co_await std::move(passing);
    }
    // Reads the token of this coroutine, not the empty one given to the inner wait, so a
    // cancellation that arrived while the gate was closed shows up here.
    standIns->stopSeenByLoader = (co_await currentStopToken()).stop_requested();
    if (standIns->failure) standIns->failure();
    co_return inMemoryContainer();
}

// Serves as a recognisable object: tests compare its address and never look at what it prepares.
class MarkerProcessor final : public models::UserInputProcessor {
public:
    Task<models::LMInput> prepare(models::UserInput) const override { co_return models::LMInput{}; }
};

// Builds the loader table. Each closure shares ownership of the record, so the record outlives the
// engine that holds the loaders. Entries in `received` start with the loader's name, followed by
// the arguments it got.
MLXModelLoaders standInLoaders(const std::shared_ptr<StandIns>& standIns) {
    MLXModelLoaders loaders;
    loaders.generic = [standIns](std::filesystem::path directory) {
        // Counted in the call itself, while the text is added by the task that the call returns.
        // The folder name in that text equals the model ID, because install() names folders that
        // way.
        ++standIns->generic;
        return standInContainer(standIns, "generic " + directory.filename().string());
    };
    loaders.visionLanguage = [standIns](std::filesystem::path directory) {
        ++standIns->visionLanguage;
        return standInContainer(standIns, "visionLanguage " + directory.filename().string());
    };
    loaders.nemotron = [standIns](std::filesystem::path directory, std::string repository, std::string revision) {
        ++standIns->nemotron;
        return standInContainer(standIns, "nemotron " + directory.filename().string() + " " + repository + " " + revision);
    };
    // This lambda is itself a coroutine and reads its capture through the closure object, so the
    // loader table must stay alive until the task has finished. The same holds for the two loaders
    // below.
    loaders.gemma4UnifiedProcessor = [standIns](std::filesystem::path directory, std::shared_ptr<const models::Tokenizer> tokenizer)
        -> Task<std::shared_ptr<const models::UserInputProcessor>> {
        ++standIns->unified;
        standIns->received.push_back("unified " + directory.filename().string() + (tokenizer ? " with tokenizer" : ""));
        co_return standIns->madeProcessor;
    };
    // Takes the text of the processor configuration rather than a folder. It is recorded whole, so
    // a test can see that the file's contents arrived unaltered.
    loaders.gemma4FrameVideoProcessor = [standIns](std::string configuration, std::shared_ptr<const models::Tokenizer> tokenizer)
        -> Task<std::shared_ptr<const models::UserInputProcessor>> {
        ++standIns->frameVideo;
        standIns->received.push_back("frameVideo " + configuration + (tokenizer ? " with tokenizer" : ""));
        co_return standIns->madeProcessor;
    };
    loaders.flashExecutor = [standIns](std::filesystem::path directory, std::string repository, std::string revision)
        -> Task<std::shared_ptr<brightarc::KORVELFlashExecutor>> {
        ++standIns->flash;
        standIns->received.push_back("flash " + directory.filename().string() + " " + repository + " " + revision);
        // A fresh executor for each call, so its `loads` count starts at zero for every model.
        co_return std::make_shared<FakeExecutor>();
    };
    return loaders;
}

// An error type of its own, so a test can tell whether the engine passed a loader's error on or
// replaced it with one of its own.
class StandInLoadError final : public Error {
public:
    std::string description() const override { return "The stand-in factory failed."; }
};

class ModelLoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from an empty models folder, so a record left by another test cannot satisfy a
        // load. One test calls SetUp() again for every row; that clears the disk but keeps the
        // counts, since the record object stays the same.
        std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
        standIns_->madeProcessor = std::make_shared<MarkerProcessor>();
    }
    void TearDown() override { std::filesystem::remove_all(KORVELStoragePaths::modelsRoot()); }

    // Builds a new engine in place of any earlier one, which is destroyed along with its warm
    // models and loads in flight. Installed folders stay on disk. References returned earlier
    // become invalid.
    SteppedEngine& engineFor(std::initializer_list<CuratedModel> entries) {
        engine_.emplace(catalogue(entries), standInLoaders(standIns_));
        return *engine_;
    }
    // Returns a snapshot by value. A test that keeps a reference to a warm model must first store
    // the snapshot in a local, or the reference would dangle after the statement.
    MLXRuntimeEngine::State state() { return engine_->run(engine_->engine.stateForTesting()); }
    // Gives the engine's own error, or nothing when the load succeeded. Errors of another type are
    // not caught, so they end the test instead of passing for success.
    std::optional<EngineError> loadError(const std::string& modelID, const std::string& asked = revision) {
        try {
            engine_->run(engine_->engine.load(modelID, asked));
        } catch (const EngineError& error) {
            return error;
        }
        return std::nullopt;
    }

    std::shared_ptr<StandIns> standIns_ = std::make_shared<StandIns>();
    std::optional<SteppedEngine> engine_;
};

TEST_F(ModelLoadingTest, OnlyApprovedModelsAtTheirApprovedRevisionLoad) {
    CuratedModel unpinned = entry(nemotron, {Modality::text}, 4096);
    // With no approved revision in its entry, the model has to be refused even though the
    // requested revision matches the installed record.
    unpinned.revision.reset();
    engineFor({unpinned, entry(generic)});
    // Both models are installed, so a missing record cannot be the cause of the refusals below.
    install(unpinned);
    install(entry(generic));
    AllocatorLog log;

    // One row for each reason: an ID outside the catalogue, an entry without a revision, and a
    // revision that differs from the approved one in its first character.
    const struct {
        std::string modelID, revision;
    } refused[] = {{"CM-UNKNOWN", revision}, {nemotron, revision}, {generic, "f123456789abcdef0123456789abcdef01234567"}};
    for (const auto& row : refused) {
        const auto error = loadError(row.modelID, row.revision);
        ASSERT_TRUE(error) << row.modelID;
        EXPECT_EQ(error->description(), "The requested model is not an approved KORVEL runtime model.");
    }
    EXPECT_TRUE(log.lines().empty());  // not even a cache-policy lease for the Nemotron ID
    EXPECT_TRUE(state().nemotronCachePolicyLeases.empty());
    EXPECT_EQ(standIns_->generic + standIns_->nemotron, 0);

    // An engine set up without a catalogue approves nothing, so even the ordinary model is
    // refused.
    EngineHarness unconfigured;
    EXPECT_EQ(unconfigured.awaitError<EngineError>(unconfigured.engine.load(generic, revision)),
              EngineError(Case::unsupportedModelIdentity));
}

TEST_F(ModelLoadingTest, AWarmModelReturnsAtOnceAndAnotherRevisionIsRefused) {
    engineFor({entry(generic), entry("CM-OTHER")});
    // Placed straight into the engine and never installed: if the load looked at the disk, it
    // would fail for want of a record.
    engine_->run(engine_->engine.placeWarmModelForTesting(generic, warmModel(revision, 7)));
    engine_->run(engine_->engine.placeWarmModelForTesting("CM-OTHER", warmModel("an older revision", 3)));
    AllocatorLog log;

    engine_->run(engine_->engine.load(generic, revision));
    // Asking for a warm model does not count as a use. Its ordinal stays at 7 and the engine's
    // counter at 0, so the order of last use is untouched.
    EXPECT_EQ(state().warmModels.at(generic).lastUsedOrdinal, 7U);
    EXPECT_EQ(state().useOrdinal, 0U);
    EXPECT_TRUE(log.lines().empty());

    // The entry approves the requested revision, but a different one is warm. The engine reports
    // the mismatch and keeps the warm model rather than replacing it.
    EXPECT_EQ(loadError("CM-OTHER"), EngineError(Case::revisionMismatch));
    EXPECT_EQ(state().warmModels.at("CM-OTHER").revision, "an older revision");
    EXPECT_EQ(standIns_->generic, 0);
}

TEST_F(ModelLoadingTest, AGenericModelLoadsWithItsContextWindowAndProfile) {
    engineFor({entry(generic)});
    JSON configuration = models::fixtures::standInConfiguration();
    // The entry states no window, so the 2048 expected below can only have come from the installed
    // config.json.
    configuration["max_position_embeddings"] = 2048;
    install(entry(generic), configuration);
    AllocatorLog log;

    engine_->run(engine_->engine.load(generic, revision));

    const MLXRuntimeEngine::State loaded = state();
    const WarmModel& warm = loaded.warmModels.at(generic);
    EXPECT_TRUE(warm.container);
    EXPECT_FALSE(warm.flash);
    EXPECT_EQ(warm.revision, revision);
    EXPECT_EQ(warm.modelContextTokens, 2048);
    ASSERT_TRUE(warm.requestMemoryProfile);
    EXPECT_EQ(warm.requestMemoryProfile->attentionLayerCount, 2);
    EXPECT_EQ(warm.inputModalities, std::set<Modality>{Modality::text});
    // The counter starts at 0 and registering the model takes the next number, so the first load
    // gets 1.
    EXPECT_EQ(warm.lastUsedOrdinal, 1U);
    EXPECT_FALSE(warm.keepInMemory || warm.generationActive || warm.generationCancelled);
    EXPECT_TRUE(loaded.inFlightLoadIDs.empty());
    EXPECT_EQ(log.reclaimReasons(), std::vector<std::string>{"modelLoadCompleted"});
    EXPECT_EQ(standIns_->received, std::vector<std::string>{"generic " + generic});
}

TEST_F(ModelLoadingTest, AnEntryThatListsNoModalitiesTakesTextAndDocuments) {
    CuratedModel unlisted = entry(generic);
    // Makes the list absent, which is not the same as a list that names text only. The absent list
    // is what brings in the default of text and documents.
    unlisted.inputModalities.reset();
    CuratedModel nemotronUnlisted = entry(nemotron, {}, 4096);
    nemotronUnlisted.inputModalities.reset();
    engineFor({unlisted, nemotronUnlisted});
    install(unlisted);
    install(nemotronUnlisted);

    engine_->run(engine_->engine.load(generic, revision));
    // That this load succeeds also shows that the default set satisfies the stricter modality rule
    // for the Nemotron entry.
    engine_->run(engine_->engine.load(nemotron, revision));

    const std::set<Modality> textAndDocuments{Modality::text, Modality::document};
    EXPECT_EQ(state().warmModels.at(generic).inputModalities, textAndDocuments);
    EXPECT_EQ(state().warmModels.at(nemotron).inputModalities, textAndDocuments);
    EXPECT_EQ(standIns_->generic, 1);
    EXPECT_EQ(standIns_->nemotron, 1);
}

TEST_F(ModelLoadingTest, AnUnreadableConfigurationLeavesTheModelWarmWithoutProfile) {
    engineFor({entry(generic)});
    const std::filesystem::path folder = install(entry(generic));
    std::filesystem::remove(folder / "config.json");
    // A directory in place of the file: the path exists, but it cannot be read as a configuration.
    std::filesystem::create_directory(folder / "config.json");

    engine_->run(engine_->engine.load(generic, revision));

    const MLXRuntimeEngine::State loaded = state();
    const WarmModel& warm = loaded.warmModels.at(generic);
    // The profile and the window are extras for a generic model. When they cannot be worked out
    // they stay empty, and the load still succeeds.
    EXPECT_FALSE(warm.requestMemoryProfile);
    EXPECT_FALSE(warm.modelContextTokens);
}

TEST_F(ModelLoadingTest, TheInstallationRecordIsCheckedBeforeAnythingLoads) {
    engineFor({entry(generic)});
    AllocatorLog log;
    // Nothing was installed, so the record is the first thing found missing. The loader count of 0
    // below shows that the check comes before the factory.
    EXPECT_EQ(loadError(generic), EngineError(Case::installationRecordMissing));
    // A load that fails this early still reclaims the cache, and it logs the failure as the
    // reason.
    EXPECT_EQ(log.reclaimReasons(), std::vector<std::string>{"modelLoadFailed"});
    const MLXRuntimeEngine::State failed = state();
    EXPECT_TRUE(failed.warmModels.empty());
    EXPECT_TRUE(failed.inFlightLoadIDs.empty());
    EXPECT_EQ(standIns_->generic, 0);
}

TEST_F(ModelLoadingTest, FamilyRulesOfTheNemotronAndBrightArcEntries) {
    // The window is a string here, not a number, so it yields no usable value. A generic model
    // loads without one; the Nemotron entry cannot be matched against its 4096 and is refused.
    const JSON textWindow = {{"max_position_embeddings", "4096"}};
    struct Row {
        CuratedModel model;
        JSON configuration;
        bool loads;
    };
    // The Nemotron rows need a numeric window equal to the entry's, so 8192 against 4096 fails,
    // and so does an entry with no window. They allow text and documents but no images. The Bright
    // Arc rows allow images and video, refuse audio, and need the window of 262144.
    const Row rows[] = {
        {entry(generic), textWindow, true},
        {entry(nemotron, {Modality::text}, 4096), textWindow, false},
        {entry(nemotron, {Modality::text}, 4096), JSON{{"max_position_embeddings", 8192}}, false},
        {entry(nemotron, {Modality::text}, std::nullopt), JSON{{"max_position_embeddings", 4096}}, false},
        {entry(nemotron, {Modality::text, Modality::image}, 4096), JSON{{"max_position_embeddings", 4096}}, false},
        {entry(nemotron, {Modality::text, Modality::document}, 4096), JSON{{"max_position_embeddings", 4096}}, true},
        {entry(brightArc, {Modality::text, Modality::audio}, 262144), JSON::object(), false},
        {entry(brightArc, {Modality::text, Modality::image}, 131072), JSON::object(), false},
        {entry(brightArc, {Modality::text, Modality::document, Modality::image, Modality::video}, 262144), JSON::object(), true},
    };
    for (const Row& row : rows) {
        // Clears the previous row's folder. The counts are deliberately carried on, because the
        // totals are checked after the loop.
        SetUp();
        engineFor({row.model});
        install(row.model, row.configuration);
        const std::string label = row.model.id + " " + row.configuration.dump();

        const auto error = loadError(row.model.id);

        // Compares optionals: a row that loads expects no error at all, the others exactly this
        // one.
        EXPECT_EQ(error, row.loads ? std::nullopt : std::optional(EngineError(Case::unsupportedModelIdentity))) << label;
        const MLXRuntimeEngine::State after = state();
        EXPECT_EQ(after.warmModels.contains(row.model.id), row.loads) << label;
        if (row.model.id == generic) {
            EXPECT_FALSE(after.warmModels.at(generic).modelContextTokens) << label;
        }
        EXPECT_TRUE(after.nemotronCachePolicyLeases.empty()) << label;
        EXPECT_TRUE(after.inFlightLoadIDs.empty()) << label;
    }
    // The Nemotron context window is compared with the catalogue's after the factory ran; the
    // modality rules refuse before any loader runs.
    EXPECT_EQ(standIns_->nemotron, 4);
    // Of the five Nemotron rows only the one with images stops before the factory, which leaves 4.
    // Both refused Bright Arc rows stop before theirs, the one with the smaller window included,
    // which leaves 1.
    EXPECT_EQ(standIns_->flash, 1);
}

TEST_F(ModelLoadingTest, TheNemotronModelLoadsThroughItsPinnedFactory) {
    const CuratedModel model = entry(nemotron, {Modality::text}, 4096);
    engineFor({model});
    install(model);
    AllocatorLog log;

    engine_->run(engine_->engine.load(nemotron, revision));

    EXPECT_EQ(standIns_->received, std::vector<std::string>{"nemotron " + nemotron + " korvel-test/" + nemotron + " " + revision});
    EXPECT_EQ(state().warmModels.at(nemotron).modelContextTokens, 4096);
    // The lease holds the cache at zero from before the load until it is registered.
    EXPECT_EQ(log.reclaimReasons(), (std::vector<std::string>{"nemotronCacheDisabled", "modelLoadCompleted"}));
    EXPECT_TRUE(state().nemotronCachePolicyLeases.empty());
    // The limit belongs to the whole process. It is still zero after the lease has gone, now that
    // the model is warm.
    EXPECT_EQ(mx::get_cache_limit(), 0U);
}

TEST_F(ModelLoadingTest, TheBrightArcModelLoadsThroughItsExecutor) {
    const CuratedModel model = entry(brightArc, {Modality::text, Modality::image}, 262144);
    engineFor({model});
    install(model);

    engine_->run(engine_->engine.load(brightArc, revision));

    const MLXRuntimeEngine::State loaded = state();
    const WarmModel& warm = loaded.warmModels.at(brightArc);
    ASSERT_TRUE(warm.flash);
    EXPECT_FALSE(warm.container);
    // The cast to a reference throws if the engine holds some other executor, so a wrong type
    // fails the test too.
    EXPECT_EQ(dynamic_cast<FakeExecutor&>(*warm.flash).loads, 1);
    // The installed config.json says 4096, install()'s default, so this window was not taken from
    // that file.
    EXPECT_EQ(warm.modelContextTokens, 262144);
    EXPECT_EQ(standIns_->received, std::vector<std::string>{"flash " + brightArc + " korvel-test/" + brightArc + " " + revision});

    // Without an executor in this build the model cannot load.
    SteppedEngine production(catalogue({model}), MLXModelLoaders{});
    // The folder is still installed and the entry is the one that loaded above, so the empty
    // loader table is the only thing that can cause this refusal.
    EXPECT_EQ(thrownError<EngineError>([&] { production.run(production.engine.load(brightArc, revision)); }),
              EngineError(Case::unsupportedModelIdentity));
}

TEST_F(ModelLoadingTest, Gemma4ModelsGetTheirOwnInputProcessors) {
    const std::vector<Modality> media = {Modality::text, Modality::image, Modality::video};
    engineFor({entry(gemmaUnified, media), entry(gemmaLarge, media), entry("CM-GEMMA4-31B-IT-4B", {Modality::text})});
    const std::filesystem::path unified = install(entry(gemmaUnified, media));
    const std::filesystem::path large = install(entry(gemmaLarge, media));
    install(entry("CM-GEMMA4-31B-IT-4B", {Modality::text}));

    engine_->run(engine_->engine.load(gemmaUnified, revision));
    EXPECT_EQ(state().warmModels.at(gemmaUnified).container->processor(), standIns_->madeProcessor);

    // Without processor_config.json the larger models stay cold.
    AllocatorLog log;
    // The vision factory has already run when the missing file is noticed, so a finished container
    // is dropped here and the model must not appear as warm.
    const auto missing = thrownError<models::ModelLoadingError>([&] { engine_->run(engine_->engine.load(gemmaLarge, revision)); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->subject(), "processor_config.json");
    EXPECT_FALSE(state().warmModels.contains(gemmaLarge));
    EXPECT_EQ(log.reclaimReasons(), std::vector<std::string>{"modelLoadFailed"});

    writeFile(large / "processor_config.json", R"({"image_seq_length": 280})");
    // The same engine tries again and succeeds: a failed load is not remembered, and the file is
    // read afresh.
    engine_->run(engine_->engine.load(gemmaLarge, revision));
    EXPECT_EQ(state().warmModels.at(gemmaLarge).container->processor(), standIns_->madeProcessor);

    // A Gemma 4 entry that lists only text is a generic model.
    engine_->run(engine_->engine.load("CM-GEMMA4-31B-IT-4B", revision));
    // The large model's factory appears twice, once for the failed attempt and once for the retry.
    // Its processor appears once, because the first attempt ended before reaching it.
    EXPECT_EQ(standIns_->received, (std::vector<std::string>{
                                       "visionLanguage " + gemmaUnified,
                                       "unified " + gemmaUnified + " with tokenizer",
                                       "visionLanguage " + gemmaLarge,
                                       "visionLanguage " + gemmaLarge,
                                       R"(frameVideo {"image_seq_length": 280} with tokenizer)",
                                       "generic CM-GEMMA4-31B-IT-4B",
                                   }));
}

TEST_F(ModelLoadingTest, AFailedLoadLeavesNothingBehindAndPassesItsErrorUnchanged) {
    const CuratedModel model = entry(nemotron, {Modality::text}, 4096);
    engineFor({model});
    install(model);
    // Thrown inside the factory, so by then the cache lease has been taken and the load is in
    // flight; both have to be undone.
    standIns_->failure = [] { throw StandInLoadError(); };
    AllocatorLog log;

    EXPECT_TRUE(thrownError<StandInLoadError>([&] { engine_->run(engine_->engine.load(nemotron, revision)); }));

    const MLXRuntimeEngine::State after = state();
    EXPECT_TRUE(after.warmModels.empty());
    EXPECT_TRUE(after.inFlightLoadIDs.empty());
    EXPECT_TRUE(after.nemotronCachePolicyLeases.empty());
    // The first entry shows that the lease was really taken, so the empty lease list above means
    // it was given back.
    EXPECT_EQ(log.reclaimReasons(), (std::vector<std::string>{"nemotronCacheDisabled", "modelLoadFailed"}));
}

TEST_F(ModelLoadingTest, ConcurrentLoadsOfOneModelShareOneLoad) {
    engineFor({entry(generic)});
    install(entry(generic));
    // Keeps the first load inside its factory until the second request has arrived.
    standIns_->gate.emplace();
    AllocatorLog log;

    auto first = engine_->begin(engine_->engine.load(generic, revision));
    // begin() does not wait for the result; this runs the engine until the load is stuck at the
    // gate.
    engine_->executor.runUntilIdle();
    ASSERT_TRUE(standIns_->loaderStarted.isDecided());
    auto second = engine_->begin(engine_->engine.load(generic, revision));
    engine_->executor.runUntilIdle();
    EXPECT_EQ(state().inFlightLoadIDs, (std::set<std::string, std::less<>>{generic}));

    standIns_->gate->succeed(true);
    engine_->executor.runUntilIdle();
    first.wait();
    second.wait();

    EXPECT_EQ(standIns_->generic, 1);
    const MLXRuntimeEngine::State after = state();
    EXPECT_EQ(after.warmModels.size(), 1U);
    // Each waiter registers a use of its own: the first takes ordinal 1 and the second 2, although
    // the factory ran once.
    EXPECT_EQ(after.useOrdinal, 2U);
    EXPECT_EQ(after.warmModels.at(generic).lastUsedOrdinal, 2U);
    EXPECT_TRUE(after.inFlightLoadIDs.empty());
    // One line for each waiter, not one for each factory run.
    EXPECT_EQ(log.reclaimReasons(), (std::vector<std::string>{"modelLoadCompleted", "modelLoadCompleted"}));
}

TEST_F(ModelLoadingTest, ALaterWaiterDoesNotUndoAGenerationThatStartedAfterTheFirstRegistration) {
    engineFor({entry(generic)});
    install(entry(generic));
    standIns_->gate.emplace();
    auto first = engine_->begin(engine_->engine.load(generic, revision));
    engine_->executor.runUntilIdle();
    auto second = engine_->begin(engine_->engine.load(generic, revision));
    engine_->executor.runUntilIdle();

    // The first waiter's completion is logged right after it registered the model; a generation
    // starts there, before the second waiter runs.
    const UUID request = UUID::random();
    bool started = false;
    // The sink is called while the engine is logging, which gives the test a point between the two
    // waiters. `started` limits the change to the first matching message; otherwise the second
    // waiter's line would set the fields again and hide a lost value.
    Logger::setSinkForTesting([&](Logger::Level, std::string_view, std::string_view, std::string_view message) {
        if (started || !message.starts_with("MLX cache reclaim modelLoadCompleted")) return;
        started = true;
        engine_->engine.modifyWarmModelOnStrandForTesting(generic, [&](WarmModel& warm) {
            warm.generationActive = true;
            warm.activeGenerationRequestID = request;
        });
    });
    standIns_->gate->succeed(true);
    engine_->executor.runUntilIdle();
    // The sink refers to locals of this test, so it has to be removed before they go out of scope.
    Logger::setSinkForTesting({});
    first.wait();
    second.wait();

    ASSERT_TRUE(started);
    const MLXRuntimeEngine::State after = state();
    const WarmModel& warm = after.warmModels.at(generic);
    EXPECT_TRUE(warm.generationActive);
    EXPECT_EQ(warm.activeGenerationRequestID, request);
    // The second waiter still records its use. It must update the entry that exists rather than
    // put a fresh one in its place, which would clear the running generation.
    EXPECT_EQ(warm.lastUsedOrdinal, 2U);
    EXPECT_EQ(after.useOrdinal, 2U);
}

TEST_F(ModelLoadingTest, UnloadAllCancelsALoadThatIsRegisteredIfItFinishesAnyway) {
    engineFor({entry(generic)});
    install(entry(generic));
    standIns_->gate.emplace();
    auto waiting = engine_->begin(engine_->engine.load(generic, revision));
    engine_->executor.runUntilIdle();

    // The list is empty because no model was warm yet; the load in flight is cancelled and
    // forgotten but not reported.
    EXPECT_TRUE(engine_->run(engine_->engine.unloadAll()).empty());
    EXPECT_TRUE(state().inFlightLoadIDs.empty());
    standIns_->gate->succeed(true);
    engine_->executor.runUntilIdle();
    waiting.wait();

    // The loader saw the stop request but returned a container all the same. The waiter then
    // registers the model instead of throwing the finished work away.
    EXPECT_TRUE(standIns_->stopSeenByLoader);
    EXPECT_TRUE(state().warmModels.contains(generic));
}

TEST_F(ModelLoadingTest, ALoadDroppedByUnloadAllLeavesALaterLoadInFlight) {
    engineFor({entry(generic)});
    install(entry(generic));
    // A gate for each call, so the test can finish the dropped load while the later one is still
    // held.
    standIns_->gatesByCall = {OneShot<bool>(), OneShot<bool>()};
    auto dropped = engine_->begin(engine_->engine.load(generic, revision));
    engine_->executor.runUntilIdle();
    engine_->run(engine_->engine.unloadAll());
    auto later = engine_->begin(engine_->engine.load(generic, revision));
    engine_->executor.runUntilIdle();
    // A count of 2 shows that the later request started a load of its own instead of joining the
    // cancelled one.
    EXPECT_EQ(standIns_->generic, 2);

    // The dropped load finishes anyway: its waiter registers the model but leaves the later load's
    // entry alone.
    standIns_->gatesByCall[0].succeed(true);
    engine_->executor.runUntilIdle();
    dropped.wait();
    // A waiter may remove only the entry of its own load. If it removed by model ID alone, the
    // later load would vanish from this set, and a third request would start yet another one.
    EXPECT_EQ(state().inFlightLoadIDs, (std::set<std::string, std::less<>>{generic}));
    EXPECT_TRUE(state().warmModels.contains(generic));

    standIns_->gatesByCall[1].succeed(true);
    engine_->executor.runUntilIdle();
    later.wait();
    const MLXRuntimeEngine::State after = state();
    EXPECT_TRUE(after.inFlightLoadIDs.empty());
    // The dropped load's waiter took ordinal 1 and the later one 2, so both count as uses of the
    // same warm model.
    EXPECT_EQ(after.useOrdinal, 2U);
    EXPECT_EQ(after.warmModels.at(generic).lastUsedOrdinal, 2U);
}

TEST_F(ModelLoadingTest, ALoadThatStopsWhenCancelledLeavesTheModelCold) {
    engineFor({entry(generic)});
    install(entry(generic));
    standIns_->gate.emplace();
    // Captures a raw pointer because the function is stored inside the record itself; a shared
    // pointer here would form a cycle and the record would never be freed.
    standIns_->failure = [standIns = standIns_.get()] {
        if (standIns->stopSeenByLoader) throw CancellationError();
    };
    auto waiting = engine_->begin(engine_->engine.load(generic, revision));
    engine_->executor.runUntilIdle();
    engine_->run(engine_->engine.unloadAll());
    standIns_->gate->succeed(true);
    engine_->executor.runUntilIdle();

    // The loader's cancellation reaches the caller as the same type, not turned into an engine
    // error.
    EXPECT_THROW(waiting.wait(), CancellationError);
    EXPECT_TRUE(state().warmModels.empty());
}

TEST(ModelLoadingOnDisk, ATinyCheckpointLoadsThroughTheGenericPath) {
    KORVEL_REQUIRE_ENGINE_FIXTURES();
    // These tests do not use the fixture class, so they clear the models folder themselves at both
    // ends.
    std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
    models::fixtures::registerStandInModel();
    const CuratedModel model = entry(generic);
    JSON configuration = models::fixtures::standInConfiguration();
    configuration["max_position_embeddings"] = 1024;
    const std::filesystem::path folder = install(model, configuration);
    models::fixtures::writeCheckpoint(folder, configuration);

    // Declared before the harness and therefore destroyed after it, so the pool outlives the
    // engine whose loaders were built with it.
    ThreadPool blocking(1);
    EngineHarness harness(catalogue({model}), MLXModelLoaders::production(blocking));
    harness.await(harness.engine.load(generic, revision));

    const auto state = harness.await(harness.engine.stateForTesting());
    const WarmModel& warm = state.warmModels.at(generic);
    ASSERT_TRUE(warm.container);
    // The type comes from the checkpoint on disk, which shows that the production factory read the
    // folder.
    EXPECT_EQ(warm.container->configuration().modelType, models::fixtures::standInModelType);
    EXPECT_EQ(warm.modelContextTokens, 1024);
    ASSERT_TRUE(warm.requestMemoryProfile);
    // The evidence ID is a fixed prefix, the model ID and the revision joined by colons, so it
    // changes with either of the last two.
    EXPECT_EQ(warm.requestMemoryProfile->evidenceID, "KORVEL-KVCACHE-UPPERBOUND-V2:" + generic + ":" + revision);
    std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
}

// The production loaders send the Nemotron entry through the compatibility adapter, checked
// against the pin they were given: the production pin approves no revision yet, a pin whose
// digest is not the installed config.json's refuses it, and the right pin loads the adapter's
// model with the catalogue's context window.
TEST(ModelLoadingOnDisk, ProductionLoadersLoadTheNemotronModelThroughItsPinnedAdapter) {
    KORVEL_REQUIRE_ENGINE_FIXTURES();
    using CompatibilityError = adapters::KORVELNemotronLightningCompatibility::CompatibilityError;
    std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
    const CuratedModel model = entry(nemotron, {Modality::text, Modality::document}, 4096);
    NemotronPinnedModel pin = models::fixtures::tinyNemotronPin();
    models::fixtures::setPinnedVocabulary(pin, models::fixtures::qwen3FixtureVocabularySize);
    // The repository and revision must equal the entry's, or the adapter would refuse the model on
    // its identity before the digest matters.
    pin.repository = model.repository;
    pin.revision = revision;
    const std::filesystem::path folder = install(model);
    models::fixtures::CheckpointOptions options;
    options.editTensors = [](mx::ParameterMap& tensors) { models::fixtures::shapeNemotronHWeights(tensors); };
    models::fixtures::writeCheckpoint(folder, models::fixtures::approvedNemotronConfiguration(pin), options);
    // Taken from the file itself, after the last step that writes to the folder, so it covers
    // exactly the bytes that the loader will find.
    pin.configurationSHA256 = SHA256::hex(korvel::test::readFile(folder / "config.json"));

    // Differs from the working pin in the digest alone, so the refusal cannot come from the
    // repository or the revision.
    NemotronPinnedModel otherDigest = pin;
    otherDigest.configurationSHA256 = std::string(64, '0');
    const struct {
        const char* label;
        NemotronPinnedModel pin;
        CompatibilityError::Kind refusal;
    } refused[] = {{"production pin", NemotronPinnedModel::production(), CompatibilityError::Kind::unsupportedIdentity},
                   {"other digest", otherDigest, CompatibilityError::Kind::configurationDigestMismatch}};
    for (const auto& [label, refusingPin, refusal] : refused) {
        // Every row gets its own pool and engine, so nothing from one refusal carries over to the
        // next.
        ThreadPool blocking(1);
        EngineHarness harness(catalogue({model}), MLXModelLoaders::production(blocking, refusingPin));
        const auto error = harness.awaitError<CompatibilityError>(harness.engine.load(nemotron, revision));
        ASSERT_TRUE(error) << label;
        EXPECT_EQ(error->kind(), refusal) << label;
        const auto state = harness.await(harness.engine.stateForTesting());
        EXPECT_TRUE(state.warmModels.empty()) << label;
        // The adapter refuses inside the loader, after the cache lease was taken, so this checks
        // that the lease is released on that path too.
        EXPECT_TRUE(state.nemotronCachePolicyLeases.empty()) << label;
    }

    ThreadPool blocking(1);
    EngineHarness harness(catalogue({model}), MLXModelLoaders::production(blocking, pin));
    harness.await(harness.engine.load(nemotron, revision));
    const auto state = harness.await(harness.engine.stateForTesting());
    const WarmModel& warm = state.warmModels.at(nemotron);
    ASSERT_TRUE(warm.container);
    // The cast gives null for any other model class, so this fails if the folder went through the
    // generic path.
    EXPECT_NE(dynamic_cast<const adapters::KORVELNemotronLightningModel*>(warm.container->model().get()), nullptr);
    EXPECT_EQ(warm.modelContextTokens, 4096);
    EXPECT_TRUE(state.nemotronCachePolicyLeases.empty());
    std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
}

}  // namespace
}  // namespace korvel::runtime::test
