/*
 * Builds a library from state that a test changes first and then hands over through `options`. The
 * catalogue text and `installerHook` are copied when `options` runs, while `clock` is read at each
 * request for the time, so a test sets up models, served digests and hook before `make`, but may
 * move the clock afterwards. The library is created and destroyed in jobs of `main`, and its
 * installer gets the `background` pool for its work. The disk helpers prepare what a library finds
 * for `root`, taking identities from the same decoded catalogue.
 */
#pragma once

// A curated Local model library over a temporary models folder, with catalogue models that pass
// validation, a JSON defaults file, an injected clock and a fake network path monitor.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelDownloadQueueStore.h"
#include "LocalModels/ModelTermsAcknowledgement.h"
#include "Support/Driving.h"
#include "Support/ForkedChild.h"
#include "Support/ManagedModelFixture.h"

namespace korvel::test {

using Library = CuratedLocalModelLibrary;
using JobState = ManagedModelDownloadJobState;
namespace fs = std::filesystem;

// Stands in for the system monitor: the test reports paths itself, on the main executor.
class FakeNetworkPathMonitor final : public NetworkPathMonitor {
public:
    // Keeps the handler so that `report` can call it later; nothing is reported at the start
    // itself.
    void start(Handler handler) override {
        ++starts;
        handler_ = std::move(handler);
    }
    // Only counts: the handler stays, so a later `report` still reaches it.
    void stop() override { ++stops; }
    void report(bool usable) {
        // Before `start` there is no handler, and the report is dropped.
        if (handler_) handler_(usable);
    }
    int starts = 0;
    int stops = 0;

private:
    Handler handler_;
};

// Bytes a served model file holds, different for each salt.
inline std::string servedBytes(std::size_t count, char salt) {
    std::string bytes(count, '\0');
    // The i / 7 term keeps the bytes from repeating every 256, so a range taken from a wrong
    // offset is more likely to show. With salt 'a' (97), byte 0 is 97, byte 1 is 31 + 0 + 97 =
    // 128, and byte 7 is 217 + 1 + 97 = 315, which the mask cuts to 59.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 31 + i / 7 + salt) & 0xff);
    return bytes;
}

inline CuratedModel catalogueReady(std::string id) {
    CuratedModel model = fixtureModel(std::move(id));
    model.contextWindowTokens = 8192;
    model.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text};
    return model;
}

class CuratedLibraryFixture : public ::testing::Test {
protected:
    CuratedLibraryFixture() {
        for (const char* id : {"CM-a", "CM-b", "CM-c", "CM-d", "CM-e", "CM-f", "CM-g"}) models.push_back(catalogueReady(id));
    }
    ~CuratedLibraryFixture() override {
        // The library goes in a job of `main`, before any member is destroyed, because its options
        // hold callbacks that point into this fixture.
        runAsJob(main, [&] { library.reset(); });
    }

    std::string catalogueBytes() const { return toJSON(fixtureCatalogue(models)).dump(); }
    // The model as the library holds it, after decoding.
    CuratedModel model(const std::string& id) const {
        for (const CuratedModel& m : CuratedModelCatalogueLoader::decode(catalogueBytes()).models) {
            if (m.id == id) return m;
        }
        // Reached for an identifier that `models` does not list, so a mistyped one ends the test
        // at once.
        throw std::runtime_error("no such model");
    }

    Library::Options options(bool withDefaults = true) {
        Library::Options o;
        // The catalogue is fixed as text here; changing `models` later affects only options made
        // after that.
        o.bundle = Library::Bundle{catalogueBytes(), "2.0", "7"};
        o.rootOverride = root;
        if (withDefaults) o.selectionDefaults = defaults;
        o.now = [this] { return clock; };
        o.installer = std::make_shared<ManagedModelInstaller>(background, main, installerOptions());
        // The caller owns the monitor it gets. The fixture keeps a plain pointer to the latest
        // one, usable only while that owner keeps it.
        o.monitorFactory = [this](Executor&) -> std::unique_ptr<NetworkPathMonitor> {
            auto made = std::make_unique<FakeNetworkPathMonitor>();
            monitor = made.get();
            ++monitorsMade;
            return made;
        };
        return o;
    }

    // Every file comes from the test's loopback server, never from the network.
    ManagedModelInstaller::Options installerOptions() {
        ManagedModelInstaller::Options installing;
        installing.fixtureBaseURL = server.url("");
        // Gives no figure for free space, so results do not depend on the disk of the machine
        // running the test.
        installing.availableBytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
        installing.now = [this] { return clock; };
        installing.testHook = installerHook;
        return installing;
    }
    // An installer on a forked child's own threads, which the parent's installer lacks there.
    std::shared_ptr<ManagedModelInstaller> childInstaller(ThreadPool& pool, TestExecutor& childMain,
                                                          std::function<void(std::string_view)> hook = {}) {
        // A fork copies only the calling thread, so the pool and executor must be created in the
        // child. The server's address stays that of the parent, whose threads answer the requests.
        // A given `hook` replaces `installerHook`; an empty one leaves it in place.
        ManagedModelInstaller::Options installing = installerOptions();
        if (hook) installing.testHook = std::move(hook);
        return std::make_shared<ManagedModelInstaller>(pool, childMain, installing);
    }

    Library& make(Library::Options o) {
        runAsJob(main, [&] {
            // The previous library ends before the next is built, so two never work on the same
            // folder at once.
            library.reset();
            library = std::make_unique<Library>(main, background, std::move(o));
        });
        return *library;
    }
    Library& make() { return make(options()); }

    void onMain(const std::function<void()>& work) { runAsJob(main, work); }

    // Serves the model's files from the loopback server with their true digests in the
    // catalogue; a response of "sub/c.bin" waits after `holdAt` bytes until released.
    void serve(const std::string& id, std::optional<std::size_t> holdAt = std::nullopt) {
        // Call before `options` or `make`: the digests are written into `models`, and a catalogue
        // already turned into text keeps the old ones.
        for (CuratedModel& m : models) {
            if (m.id != id) continue;
            char salt = id.back();
            for (CuratedModelFile& file : m.files) {
                // The salt starts at the identifier's last letter and rises by one per file: the
                // first file of "CM-a" uses 'a', the second 'b'. Files of one model therefore
                // differ even when their sizes are equal.
                const std::string body = servedBytes(static_cast<std::size_t>(file.sizeBytes), salt++);
                file.sha256 = SHA256::hex(body);
                server.route("/" + id + "/" + file.path,
                             {.body = body, .honourRange = true, .holdAt = file.path == "sub/c.bin" ? holdAt : std::nullopt});
            }
        }
    }

    // Drives the main executor until the library's installation task has ended.
    void finishInstallation() {
        // The condition is checked between runs of the executor, so the inner job can be posted
        // and finished there. The limit is real time, since the transfer runs on other threads.
        driveUntil(main, [&] { return runAsJob(main, [&] { return !library->installTask(); }); }, std::chrono::seconds(20));
    }

    // A complete installation of the model under the models folder.
    void installOnDisk(const std::string& id) {
        const CuratedModel m = model(id);
        for (const auto& file : m.files) writeSizedFile(root / id / file.path, static_cast<std::size_t>(file.sizeBytes));
        writeFile(root / id / "KORVELInstallation.json",
                        installationRecordFileText({1, m.id, m.repository, *m.revision, "2025-06-01T09:15:30Z"}));
    }
    void journal(const std::string& id, JobState state, std::optional<std::string> lastError = std::nullopt,
                 std::optional<Date> nextRetryAt = std::nullopt) {
        // The staging folder is created before the job is saved, and the retained bytes are
        // calculated from `root` at this point, so a test that wants partial files counted puts
        // them there first.
        const CuratedModel m = model(id);
        fs::create_directories(stagingFolder(m, root));
        ManagedModelDownloadJob job = fixtureJob(m);
        job.state = state;
        job.lastError = std::move(lastError);
        job.nextRetryAt = nextRetryAt;
        job.retainedBytes = ManagedModelInstaller::resumableRetainedBytes(m, root);
        ManagedModelDownloadJournal::save(job, root);
    }
    void acknowledge(const std::string& id) {
        ModelAcknowledgementStore(acknowledgementDataRoot(root) / "Compliance")
            .record(model(id), "2025-01", "0.1.0", "1", {true, true}, clock, UUID::random());
    }
    // `itemID` must be a well-formed UUID, as the parsed value is used without a check. The
    // manifest digest comes from the current `models`, so call this after `serve` when both are
    // used.
    ManagedModelDownloadQueueItem queueItem(const std::string& id, const char* itemID) const {
        const CuratedModel m = model(id);
        return {1, *UUID::parse(itemID), m.id, m.repository, *m.revision, ManagedModelDownloadJournal::manifestSHA256(m), "2025-01", clock};
    }
    // A second object on the same file shows what reached the disk, not what `defaults` holds in
    // memory.
    std::shared_ptr<JSONFileUserDefaults> reopenedDefaults() const { return std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"); }

    // Declared before `root` and `defaults`, which are built from its path, and so destroyed after
    // them.
    TemporaryFolder folder;
    fs::path root = folder / "Models";
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    std::vector<CuratedModel> models;
    Date clock = fixtureDate("2025-06-01T09:15:30Z");
    LoopbackHTTPServer server;
    std::function<void(std::string_view)> installerHook;
    TestExecutor main;
    ThreadPool background{2};
    FakeNetworkPathMonitor* monitor = nullptr;
    int monitorsMade = 0;
    // Declared last because it uses the executors and the state above, which must outlive it.
    std::unique_ptr<Library> library;
};

}  // namespace korvel::test
