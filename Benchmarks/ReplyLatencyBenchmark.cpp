// What a person waits for, through the whole product: the real workspace model (its Session store
// a real file under a scratch storage root) sends to Session workers that are the real runtime
// executable in worker mode, started by the workspace's own worker client as the app starts them,
// serving a Llama-3.2-1B-shaped checkpoint (`--shape 3b`: the 3B shape, 28 layers, hidden 3072, 24
// query and 8 key/value heads of 128, MLP 8192) of random 4-bit weights installed as a curated model.
// The checkpoint carries the Qwen 3 fixture tokenizer, whose chat template names ids up to 151,679,
// so its vocabulary is 151,680 rows (Llama's is 128,256): the embedding and tied head are that much
// larger, and the read limits below count them.
//
// In each of `--rounds` (5) interleaved rounds:
// - cold first reply: `sendPrompt` of a 30-token prompt in a new Session (no worker yet) to the
//   first streamed text in the Session's transcript; split into worker launch and handshake and
//   model load (a second worker client doing just those, in the same round), prefill and first
//   token (the worker's own figure) and the rest (request preparation and the road back);
// - warm first reply in Sessions whose own earlier turns, sent as a person sends them, hold about
//   1,000 and 4,000 tokens;
// - streamed rate: 256 tokens after the first as the workspace model sees the transcript grow,
//   beside the raw decode rate of the same positions in-process;
// - each beside its limit of the same round: the in-process engine time for a prompt of the same
//   token count (prefill and one step), and the read-bandwidth limit of weights and cache.
// The main executor is polled every 0.2 ms, as an event loop would wake for the posted work, so
// arrival times are good to that. Figures only: nothing here passes or fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELBuildPaths.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/TokenIterator.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "LlamaShapedCheckpoint.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/WorkspaceFixture.h"

namespace mx = korvel::mx;
namespace models = korvel::models;
namespace bench = korvel::benchmarks;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* checkpointVersion = "chat-1";
constexpr const char* modelID = "CM-BENCH-LLAMA";
constexpr const char* revision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::int64_t streamedTokens = 256;
constexpr double warmGoal = 1.10;
constexpr double coldGoalSeconds = 1.5;
constexpr double streamedGoal = 0.97;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Bench {
    bench::LlamaShape shape;
    std::filesystem::path checkpoint;
    test::WorkspaceFixture fixture;
    CuratedModel model;
    std::shared_ptr<const models::ModelContainer> engine;  // the same checkpoint, in-process
    std::vector<char> stream = std::vector<char>(std::size_t{1} << 30, 1);
    std::filesystem::path runtime = std::filesystem::path(KORVEL_PROGRAMS_DIR) / "KORVELTessaryVIVErodoro";

    WorkspaceModel& workspace() { return *fixture.model; }

    // Runs the main executor, its clock following real time, until `condition` holds.
    bool drive(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(600)) {
        const auto end = Clock::now() + limit;
        auto last = Clock::now();
        for (;;) {
            fixture.executor.runUntilIdle();
            if (condition()) return true;
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto now = Clock::now();
            fixture.executor.advance(now - last);
            last = now;
        }
    }

    // The text of the Session's assistant turn once it has `turns` turns.
    std::string answer(const UUID& session, std::size_t turns) {
        return fixture.onMain([&] {
            const KORVELSession* found = workspace().findSession(session);
            return found != nullptr && found->turns.size() >= turns ? found->turns[turns - 1].text : std::string();
        });
    }

    bool failed(const UUID& session) {
        return fixture.onMain([&] {
            const auto pending = workspace().pendingSubmission(session);
            return pending && pending->failureMessage;
        });
    }

    bool finished(const UUID& session, std::size_t turns) {
        return fixture.onMain([&] {
            const KORVELSession* found = workspace().findSession(session);
            return found != nullptr && found->turns.size() == turns && found->turns.back().state != KORVELTurnState::streaming &&
                   !workspace().isRequestActive(session);
        });
    }

    std::size_t turnCount(const UUID& session) {
        return fixture.onMain([&] { return workspace().findSession(session)->turns.size(); });
    }

    std::optional<KORVELGenerationMetrics> lastMetrics(const UUID& session) {
        return fixture.onMain([&] { return workspace().findSession(session)->turns.back().generationMetrics; });
    }

    UUID newSession() {
        return fixture.onMain([&] {
            const std::optional<UUID> id = workspace().createSession(true);
            if (!id) throw std::runtime_error("no Session could be created");
            workspace().assignSelectedModel(model, *id);
            return *id;
        });
    }

    // What one send showed: seconds from `sendPrompt` to the first text in the transcript, from
    // then to the last text, and the worker's figures for the reply.
    struct Reply {
        double firstText = 0;
        double lastText = 0;
        KORVELGenerationMetrics metrics;
    };

    Reply send(const UUID& session, const std::string& prompt, std::int64_t maxTokens) {
        const std::size_t before = turnCount(session);
        const auto start = Clock::now();
        const bool accepted = fixture.onMain([&] {
            return workspace().sendPrompt(prompt, session, KORVELContextStrategy::fullContext, maxTokens, {}, {},
                                          KORVELPDFProcessingMode::automatic, std::nullopt);
        });
        if (!accepted) throw std::runtime_error("the send was refused: " + fixture.onMain([&] { return workspace().errorMessage().value_or(""); }));
        Reply reply;
        std::size_t seen = 0;
        Clock::time_point lastGrowth = start;
        const bool done = drive([&] {
            const std::size_t now = answer(session, before + 2).size();
            if (now > seen) {
                if (seen == 0) reply.firstText = since(start);
                seen = now;
                lastGrowth = Clock::now();
            }
            return finished(session, before + 2) || failed(session);
        });
        if (!done || failed(session)) throw std::runtime_error("the reply did not finish");
        reply.lastText = std::chrono::duration<double>(lastGrowth - start).count() - reply.firstText;
        if (const auto metrics = lastMetrics(session)) reply.metrics = *metrics;
        return reply;
    }

    // A user text of about `tokens` tokens of the checkpoint's tokenizer: words and four-digit
    // figures, as in a pasted table, whose digits are a token each, so that a 4,000-token history
    // stays within the 12,000 characters the context builder sends of earlier turns.
    std::string textOf(std::int64_t tokens, unsigned seed) {
        static const char* words[] = {"river", "garden", "window", "quiet", "morning", "letter", "bridge", "yellow",
                                      "travel", "market", "simple", "forest", "winter", "coffee", "planet", "music"};
        std::string text;
        unsigned state = seed;
        while (static_cast<std::int64_t>(engine->tokenizer()->encode(text, false).size()) < tokens) {
            for (int i = 0; i < 4; ++i) {
                state = state * 1103515245u + 12345u;
                text += (text.empty() ? "" : " ") + std::string(words[(state >> 16) % 16]) + " " + std::to_string(1000 + (state >> 8) % 9000);
            }
        }
        return text;
    }

    // In-process: seconds of the prefill of `length` random tokens and one step, and the decode
    // rate of `steps` steps after it.
    std::pair<double, double> engineTimes(std::int64_t length, std::int64_t steps, std::uint64_t seed) {
        bench::Random random{seed};
        std::vector<std::int32_t> tokens;
        for (std::int64_t i = 0; i < length; ++i) tokens.push_back(static_cast<std::int32_t>(random.next() % 128000));
        models::GenerateParameters parameters;
        parameters.temperature = 0;
        models::LMInput input;
        input.text.tokens = mx::Array(tokens, {length});
        const mx::ThreadPool::Awake awake(mx::ThreadPool::shared());
        const auto start = Clock::now();
        models::TokenIterator iterator(std::move(input), *engine->model(), engine->model()->newCache(&parameters), parameters);
        iterator.next();
        iterator.next();
        const double first = since(start);
        double rate = 0;
        if (steps > 0) {
            const auto decodeStart = Clock::now();
            for (std::int64_t i = 0; i < steps; ++i) iterator.next();
            rate = static_cast<double>(steps) / since(decodeStart);
        }
        return {first, rate};
    }

    // Launch with handshake, then the model's load, through a worker client of its own.
    std::pair<double, double> launchAndLoad() {
        const auto client = SessionWorkerRuntimeClient::make(UUID::random(), runtime);
        const auto start = Clock::now();
        fixture.run(client->negotiate());
        const double launch = since(start);
        const auto loadStart = Clock::now();
        fixture.run(client->load(modelID, revision));
        const double load = since(loadStart);
        fixture.run(client->terminateWorkerAndWait());
        return {launch, load};
    }
};

void install(Bench& b, const std::filesystem::path& scratch) {
    const std::filesystem::path folder = KORVELStoragePaths::root() / "Models" / modelID;
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator(b.checkpoint)) {
        const std::filesystem::path target = folder / entry.path().filename();
        std::error_code error;
        std::filesystem::create_hard_link(entry.path(), target, error);
        if (error) std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing);
    }
    b.model = runtime::fixtures::tinyLlamaCatalogueModel(modelID, revision);
    b.model.displayName = "Benchmark Llama";
    b.model.contextWindowTokens = 16384;
    b.model.maximumOutputTokens = 1024;
    const auto weights = static_cast<std::uint64_t>(b.shape.bytesPerStep());
    const auto cache = static_cast<std::uint64_t>(b.shape.cacheBytesPerPosition(4.0) * 16384);
    b.model.runtimeProfile->requiredBytes = weights + weights / 10;
    b.model.runtimeProfile->transientRequestAllowanceBytes = cache + (512ULL << 20);
    bench::writeTextFile(folder / "KORVELInstallation.json",
                         nlohmann::json{{"schemaVersion", 1}, {"modelID", modelID}, {"repository", b.model.repository}, {"revision", revision}}
                             .dump());
    const CuratedModelCatalogue catalogue{.schemaVersion = 1, .acknowledgementVersion = "terms-test", .models = {b.model}};
    bench::writeTextFile(scratch / "resources" / "PublicCuratedModels.json", toJSON(catalogue).dump());
}

void makeWorkspace(Bench& b) {
    auto& f = b.fixture;
    f.localModels->catalogueValue = CuratedModelCatalogue{};
    f.localModels->catalogueValue->models = {b.model};
    f.localModels->installed = {modelID};
    // Automatic model caching on, so a Session's worker keeps its model between replies.
    f.localModels->caching = true;
    auto c = f.collaborators();
    c.repository = nullptr;  // the real store file under the storage root
    c.sharedRuntimeClientOverride = std::make_shared<test::ScriptedRuntimeServing>();
    c.localMemoryBudgetGiBOverride = 12;
    const std::filesystem::path runtime = b.runtime;
    // As the app makes them, with this build's runtime.
    c.sessionRuntimeClientFactory = [runtime](const UUID& id) -> std::shared_ptr<RuntimeServing> {
        return SessionWorkerRuntimeClient::make(id, runtime);
    };
    c.wallClock = [] { return Date::now(); };
    auto& workspace = f.make(std::move(c));
    f.onMain([&] {
        workspace.isSessionStoreLoaded.set(true);
        workspace.didLoadSessionStoreSuccessfully.set(true);
        FeatureCatalogue features;
        for (const FeatureID& id : {FeatureID::localInference, FeatureID::providerLocalMLX, FeatureID::sessionCreate}) {
            FeatureRecord record = test::implementedFeature(id, id == FeatureID::sessionCreate ? std::vector<std::string>{}
                                                                                                  : std::vector<std::string>{"mlx"});
            features.features.push_back(record);
        }
        workspace.featureCatalogue.set(features);
        workspace.buildProfile.set(TessaryDevelopmentBuildProfile{});
        workspace.runtimeStatus.set(RuntimeStatus::available);
    });
}

// Sends a person's turns (prompts of about 940 tokens, pasted text say, replies of 16) until the
// Session holds about `tokens`; how many it holds then.
std::int64_t buildHistory(Bench& b, const UUID& session, std::int64_t tokens) {
    std::int64_t held = 0;
    unsigned seed = static_cast<unsigned>(tokens);
    while (held + 500 <= tokens) {
        const Bench::Reply reply = b.send(session, b.textOf(940, ++seed), 16);
        const std::int64_t now = reply.metrics.exactPromptTokens.value_or(0) + reply.metrics.exactGeneratedTokens.value_or(0);
        std::printf("  history turn: the Session now holds %lld tokens (first text after %.2f s)\n", static_cast<long long>(now),
                    reply.firstText);
        std::fflush(stdout);
        // The workspace may cut the context to what the model's window leaves; it stops growing then.
        if (now < held + 100) throw std::runtime_error("the Session's context stopped growing at " + std::to_string(now) + " tokens");
        held = now;
    }
    return held;
}

struct Figures {
    std::vector<double> values, limits;
    void add(double value, double limit) {
        values.push_back(value);
        limits.push_back(limit);
    }
    std::vector<double> ratios() const {
        std::vector<double> out;
        for (std::size_t i = 0; i < values.size(); ++i) out.push_back(values[i] / limits[i]);
        return out;
    }
};

// A figure beside its limit, round by round; `goal` bounds every round's ratio (none when 0).
void printRatio(const char* label, const Figures& figures, const char* unit, double goal, bool atMost, double steal) {
    const std::vector<double> ratios = figures.ratios();
    const double m = bench::median(ratios);
    std::printf("%s: median %.3f %s against a limit of %.3f %s; ratio median %.3f (rounds", label, bench::median(figures.values), unit,
                bench::median(figures.limits), unit, m);
    for (const double r : ratios) std::printf(" %.3f", r);
    std::printf(")");
    if (goal > 0) {
        const bool met =
            atMost ? *std::max_element(ratios.begin(), ratios.end()) <= goal : *std::min_element(ratios.begin(), ratios.end()) >= goal;
        std::printf("; goal %s %.2f in every round: %s", atMost ? "<=" : ">=", goal, met ? "met" : "not met");
    }
    std::printf("; steal %.1f %%; load average %s\n", steal, bench::loadAverage().c_str());
}

int run(Bench& b, int rounds, std::int64_t shortTokens, std::int64_t longTokens) {
    mx::ThreadPool& pool = mx::ThreadPool::shared();
    const double weightBytes = b.shape.bytesPerStep();
    const double element = b.engine->model()->cacheStorage() ? 2.0 : 4.0;
    std::printf("%d threads (worker and in-process engine alike); load average %s; %.0f weight bytes a step\n", pool.threadCount(),
                bench::loadAverage().c_str(), weightBytes);
    std::fflush(stdout);

    const UUID short_ = b.newSession();
    const UUID long_ = b.newSession();
    const auto buildStart = Clock::now();
    const std::int64_t shortHeld = buildHistory(b, short_, shortTokens);
    const std::int64_t longHeld = buildHistory(b, long_, longTokens);
    std::printf("histories built as a person sends them: %lld and %lld tokens (%.1f s)\n", static_cast<long long>(shortHeld),
                static_cast<long long>(longHeld), since(buildStart));
    std::fflush(stdout);

    Figures cold, warmShort, warmLong, streamed;
    std::vector<double> launches, loads, prefills, rests, bandwidths;
    const bench::ProcessorTimes runStart = bench::ProcessorTimes::now();
    for (int round = 0; round < rounds; ++round) {
        const bench::ProcessorTimes roundStart = bench::ProcessorTimes::now();
        const double bandwidth = bench::readBandwidth(b.stream);
        bandwidths.push_back(bandwidth);

        // Cold: a new Session whose worker starts with the send.
        const auto [launch, load] = b.launchAndLoad();
        const UUID fresh = b.newSession();
        const Bench::Reply first = b.send(fresh, b.textOf(30, 100u + static_cast<unsigned>(round)), 2);
        const std::int64_t coldPrompt = first.metrics.exactPromptTokens.value_or(40);
        const double coldEngine = b.engineTimes(coldPrompt, 0, 1 + static_cast<std::uint64_t>(round)).first;
        cold.add(first.firstText, coldEngine);
        launches.push_back(launch);
        loads.push_back(load);
        const double prefill = first.metrics.promptProcessingSeconds.value_or(0);
        prefills.push_back(prefill);
        rests.push_back(first.firstText - launch - load - prefill);
        b.fixture.onMain([&] { b.workspace().deleteSession(fresh); });
        b.drive([&] { return !b.fixture.onMain([&] { return b.workspace().isRequestActive(fresh); }); });

        // Warm, in the Sessions with history. A Session's worker stays warm only while no other
        // Session's worker has since taken the same model (the workspace ends such idle workers),
        // so each is first sent a short turn that brings its worker back, then the measured one.
        Bench::Reply streamedReply;
        for (const auto& [session, figures] : {std::pair{short_, &warmShort}, std::pair{long_, &warmLong}}) {
            b.send(session, b.textOf(10, 150u + static_cast<unsigned>(round)), 1);
            const Bench::Reply reply = b.send(session, b.textOf(30, 200u + static_cast<unsigned>(round)), 2);
            const std::int64_t prompt = reply.metrics.exactPromptTokens.value_or(0);
            figures->add(reply.firstText, b.engineTimes(prompt, 0, 7 + static_cast<std::uint64_t>(round)).first);
            // Streamed: 256 tokens after the first, in the ~1,000-token Session while its worker is warm.
            if (session == short_) streamedReply = b.send(session, b.textOf(30, 300u + static_cast<unsigned>(round)), streamedTokens + 1);
        }
        const Bench::Reply& longReply = streamedReply;
        const std::int64_t after = longReply.metrics.exactGeneratedTokens.value_or(streamedTokens + 1) - 1;
        const double observed = static_cast<double>(after) / longReply.lastText;
        const double raw =
            b.engineTimes(longReply.metrics.exactPromptTokens.value_or(1000), after, 11 + static_cast<std::uint64_t>(round)).second;
        streamed.add(observed, raw);
        std::printf("round %d: cold %.3f s, warm %.3f s and %.3f s, streamed %.1f tokens/s (raw %.1f); read limit %.1f tokens/s; steal "
                    "%.1f %%\n",
                    round + 1, first.firstText, warmShort.values.back(), warmLong.values.back(), observed, raw, bandwidth / weightBytes,
                    bench::stealPercentSince(roundStart));
        std::fflush(stdout);
    }
    const double steal = bench::stealPercentSince(runStart);
    const double bandwidth = bench::median(bandwidths);
    std::printf("\nread-only bandwidth (all threads, 1 GiB): %.1f GB/s; read limit of the weights: %.1f tokens/s\n", bandwidth / 1e9,
                bandwidth / weightBytes);
    printRatio("cold first reply, 30-token prompt, against the in-process prefill and one step", cold, "s", 0, true, steal);
    std::printf("  absolute: median %.3f s, worst %.3f s; goal <= %.1f s: %s\n", bench::median(cold.values),
                *std::max_element(cold.values.begin(), cold.values.end()), coldGoalSeconds,
                *std::max_element(cold.values.begin(), cold.values.end()) <= coldGoalSeconds ? "met" : "not met");
    std::printf("  split (medians): worker launch and handshake %.3f s, model load %.3f s, prefill and first token %.3f s (the "
                "worker's figure), request preparation and the road back %.3f s\n",
                bench::median(launches), bench::median(loads), bench::median(prefills), bench::median(rests));
    const std::string shortLabel = "warm first reply, " + std::to_string(shortHeld) + "-token history, against the in-process prefill and one step";
    const std::string longLabel = "warm first reply, " + std::to_string(longHeld) + "-token history, against the in-process prefill and one step";
    printRatio(shortLabel.c_str(), warmShort, "s", warmGoal, true, steal);
    printRatio(longLabel.c_str(), warmLong, "s", warmGoal, true, steal);
    const double cacheAt = b.shape.cacheBytesPerPosition(element) * static_cast<double>(shortHeld + 128);
    printRatio("streamed rate, 256 tokens after the first, against the in-process decode of the same positions", streamed, "tokens/s",
               streamedGoal, false, steal);
    std::printf("  read limit of weights and cache at those positions: %.1f tokens/s\n", bandwidth / (weightBytes + cacheAt));
    double resident = 0;
    b.fixture.onMain([&] {
        const auto& clients = b.workspace().sessionRuntimeClients();
        if (const auto found = clients.find(long_); found != clients.end()) {
            if (const auto sample = found->second->workerMemorySample()) resident = static_cast<double>(sample->residentBytes);
        }
    });
    const double bound = (weightBytes + b.shape.cacheBytesPerPosition(element) * static_cast<double>(longHeld + rounds * 60)) * 1.1;
    std::printf("resident memory of the long-history Session's worker after its replies: %.1f MiB; bound (weights + cache + 10 %%) %.1f MiB: %s\n",
                resident / 1048576.0, bound / 1048576.0, resident > 0 && resident <= bound ? "met" : "not met");
    std::printf("(load average now %s; steal over the run %.1f %%)\n", bench::loadAverage().c_str(), steal);
    return 0;
}

}  // namespace

// `--shape 1b|3b`, `--rounds N`, `--histories N M` (the two histories' tokens, 1000 4000), `--folder PATH`
// (where the checkpoint is kept).
int main(int argc, char** argv) {
    bench::LlamaShape shape = bench::LlamaShape::llama1B();
    std::string shapeName = "1b";
    int rounds = 5;
    std::int64_t shortTokens = 1000, longTokens = 4000;
    std::optional<std::filesystem::path> folder;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--shape" && i + 1 < argc) shapeName = argv[++i];
        else if (argument == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--histories" && i + 2 < argc) {
            shortTokens = std::max(600, std::atoi(argv[++i]));
            longTokens = std::max(600, std::atoi(argv[++i]));
        }
        else if (argument == "--folder" && i + 1 < argc) folder = argv[++i];
    }
    if (shapeName == "3b") shape = bench::LlamaShape::llama3B();
    // Every identifier of the Qwen 3 fixture tokenizer, its chat template's special tokens included.
    shape.vocabulary = bench::LlamaShape::fixtureTokenizerVocabulary;
    if (!models::fixtures::fixturesConfigured()) {
        std::fprintf(stderr, "This benchmark needs the tokenizer fixtures (scripts/install-fixtures).\n");
        return 1;
    }
    const char* home = std::getenv("HOME");
    const std::filesystem::path cache = std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache/KORVELTessary/benchmarks";
    Bench b;
    b.shape = shape;
    b.checkpoint = folder.value_or(cache / ("llama-3.2-" + shapeName + "-shaped-chat"));
    if (!bench::checkpointStamped(b.checkpoint, checkpointVersion)) {
        bench::writeLlamaCheckpoint(b.checkpoint, shape, checkpointVersion);
        mx::clear_cache();
    }
    // A scratch storage root and resources folder beside the checkpoint (one file system, so the
    // install hard-links the weights); the workers inherit both.
    const std::filesystem::path scratch = cache / ("reply-latency-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch / "data");
    std::filesystem::create_directories(scratch / "resources");
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    setenv(std::string(ApplicationResources::environmentOverride).c_str(), (scratch / "resources").c_str(), 1);
    int status = 1;
    try {
        install(b, scratch);
        b.engine = models::LLMModelFactory().loadContainer(b.checkpoint, models::TokenizerFolderLoader());
        makeWorkspace(b);
        status = run(b, rounds, shortTokens, longTokens);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
    }
    b.fixture.model.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}
