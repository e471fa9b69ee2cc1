/*
 * Runs the model installer end to end against a loopback HTTP server and a temporary folder, then
 * checks what is left behind: published files, staged bytes, journal, requests and error. The
 * fixture starts an install on a test executor and drives it until the outcome is decided, so a
 * failure comes back as an exception pointer. Tests steer the installer through served routes, a
 * fixed clock, a free-space figure and hooks at named points. The derived fixture installs in a
 * forked child, kills it midway and installs again over what is on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelInstallError.h"
#include "LocalModels/ManagedModelInstallationCheck.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "LocalModels/ModelDownloadURLError.h"
#include "Support/Driving.h"
#include "Support/ForkedChild.h"
#include "Support/ManagedModelFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHTTPServer;
using test::LoopbackResponse;
using Disposition = ManagedModelInstaller::CancellationDisposition;
using namespace std::chrono_literals;

constexpr std::int64_t GiB = 1073741824;

// The bytes depend only on position and salt, so digests are repeatable and each file differs. The
// i / 97 term breaks the 256-byte period of i * 13: position 0 holds the salt and position 256
// holds salt + 2, so bytes joined at a wrong offset change the digest.
std::string servedBytes(std::size_t count, char salt) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 13 + i / 97 + salt) & 0xff);
    return bytes;
}

// Rethrows the pointer to recover a typed copy of the error. A null pointer (success) and an error
// of another type both give nullopt, so comparing the result with an expected error fails in
// either case.
template <class E>
std::optional<E> errorOf(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

std::string stageText(const LocalModelInstallStage& stage) {
    switch (stage.kind()) {
    case LocalModelInstallStage::Case::preparing: return "preparing";
    case LocalModelInstallStage::Case::registering: return "registering";
    case LocalModelInstallStage::Case::downloading: return "downloading " + stage.path();
    case LocalModelInstallStage::Case::verifying: return "verifying " + stage.path();
    }
    // The switch has no default label, so a compiler can warn when a new case lacks a text. This
    // line is reached only for a value that matches none of the labels.
    return {};
}

// Member order matters here. The installer is built by a default initializer that calls options(),
// which reads server and caFile, and it also takes pool and mainExecutor, so all four have to be
// declared before it.
class ManagedModelInstallerTests : public ::testing::Test {
protected:
    ManagedModelInstallerTests() {
        // The sizes add up to 1000 bytes, which makes the progress after each file 0.1, 0.4 and
        // 1.0. The manifest below repeats these sizes and hashes these same bodies, so the two
        // have to change together.
        bodies = {servedBytes(100, 1), servedBytes(300, 2), servedBytes(600, 3)};
        model = test::fixtureModel("CM-t", {{"a.bin", 100, SHA256::hex(bodies[0])},
                                            {"sub/c.bin", 300, SHA256::hex(bodies[1])},
                                            {"d e.bin", 600, SHA256::hex(bodies[2])}});
        serveAll();
    }

    // Puts the normal answers back after a test has replaced a route with a failing or held one.
    // Routes are keyed by the path as it is sent, hence the encoded space in the last one.
    void serveAll() {
        server.route("/CM-t/a.bin", {.body = bodies[0], .honourRange = true});
        server.route("/CM-t/sub/c.bin", {.body = bodies[1], .honourRange = true});
        server.route("/CM-t/d%20e.bin", {.body = bodies[2], .honourRange = true});
    }

    // The two callbacks read available and clock when they are called, so a test may change those
    // after the installer exists. The base URL and caFile are copied now; changing caFile later
    // affects only options made afterwards.
    ManagedModelInstaller::Options options() {
        ManagedModelInstaller::Options o;
        o.fixtureBaseURL = server.url("");
        o.availableBytes = [this](const fs::path& at) {
            spaceProbes.push_back(at);
            return available;
        };
        o.now = [this] { return clock; };
        o.configuration.caFile = caFile;
        return o;
    }

    // Copies model and root as they stand, so a test edits them before calling this. Both
    // callbacks append to the fixture's vectors, which therefore collect the reports of every
    // install a test makes with them.
    ManagedModelInstaller::InstallRequest request(std::uint64_t run = 1) {
        ManagedModelInstaller::InstallRequest r;
        r.model = model;
        r.root = root;
        r.acknowledgementVersion = "2025-01";
        r.applicationVersion = "1.0";
        r.applicationBuild = "100";
        r.consent = {true, true};
        r.recordAcknowledgement = true;
        r.run = run;
        r.stage = [this](const LocalModelInstallStage& s) { stages.push_back(stageText(s)); };
        r.progress = [this](double f) { progress.push_back(f); };
        return r;
    }

    // Only starts the install. Its main-executor work advances while the test drives that
    // executor, so the outcome has to go to finish or be followed by a drive loop.
    OneShot<std::monostate> begin(ManagedModelInstaller::InstallRequest r, std::stop_token token = {}) {
        return start(mainExecutor, installer.install(std::move(r)), token);
    }

    // Returns null for success and the thrown error otherwise, so callers can compare with nullptr
    // or unwrap the error with errorOf. The wait is bounded at 20 seconds.
    std::exception_ptr finish(const OneShot<std::monostate>& outcome) {
        try {
            test::driveUntilDecided(mainExecutor, outcome, 20s);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::exception_ptr install(ManagedModelInstaller::InstallRequest r) { return finish(begin(std::move(r))); }

    // Drives until the write is decided, so the disposition is in place before the caller's next
    // statement, which is often the stop request that depends on it.
    void setDisposition(Disposition d, std::uint64_t run) { test::driveUntilDecided(mainExecutor, start(mainExecutor, installer.setCancellationDisposition(d, run))); }

    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& r : server.requests()) paths.push_back(r.path);
        return paths;
    }

    // Both paths lie directly in root, so removing root clears staging, journal and any published
    // model together.
    fs::path staging() const { return test::stagingFolder(model, root); }
    fs::path journal() const { return root / (".download-CM-t-" + std::string(test::fixtureRevision) + ".json"); }
    // Goes through the real loader, which may refuse a journal that is present on disk. A nullopt
    // here is therefore weaker than the file being absent, and tests that need absence check
    // journal() as well.
    std::optional<ManagedModelDownloadJob> loadedJournal() const { return ManagedModelDownloadJournal::load(model, root); }

    test::TemporaryFolder folder;
    // Neither data nor Models exists at first, which lets tests prove that a refused request
    // created nothing.
    fs::path root = folder / "data/Models";
    std::vector<std::string> bodies;
    CuratedModel model;
    std::optional<fs::path> caFile;
    LoopbackHTTPServer server;
    std::optional<std::uint64_t> available;  // no figure unless a test sets one
    std::vector<fs::path> spaceProbes;
    // Time stands still, so the installation time and the next retry time can be compared exactly.
    Date clock = test::fixtureDate("2025-06-01T09:15:30Z");
    ThreadPool pool{2};
    TestExecutor mainExecutor;
    ManagedModelInstaller installer{pool, mainExecutor, options()};
    std::vector<std::string> stages;
    std::vector<double> progress;
};

TEST_F(ManagedModelInstallerTests, InstallsThroughTheFixtureBaseAndPublishesTheVerifiedFiles) {
    ASSERT_EQ(install(request()), nullptr);

    // One download and verify pair per file in manifest order; registering comes once, after the
    // last file has been verified.
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "downloading a.bin", "verifying a.bin", "downloading sub/c.bin",
                                                "verifying sub/c.bin", "downloading d e.bin", "verifying d e.bin", "registering"}));
    // The installer's own exact ratios, between the downloader's reports below 0.999.
    // (The downloader's last report of a file may already be its exact ratio.)
    std::vector<double> exact;
    for (const double f : progress) {
        if (f == 0.1 || f == 0.4 || f == 1.0) {
            // Repeats of 0.1 and 0.4 in a row collapse to one, because the downloader may already
            // have reported the same ratio. 1.0 is kept each time, so the number of final reports
            // stays visible.
            if (exact.empty() || f == 1.0 || exact.back() != f) exact.push_back(f);
        } else {
            EXPECT_LE(f, 0.999);
        }
    }
    // 0.1 is 100/1000, 0.4 is 400/1000 and the first 1.0 is 1000/1000 after the last file. The
    // second 1.0 belongs to no file: an install with an empty manifest reports exactly that one.
    EXPECT_EQ(exact, (std::vector<double>{0.1, 0.4, 1.0, 1.0}));
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/CM-t/a.bin", "/CM-t/sub/c.bin", "/CM-t/d%20e.bin"}));
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.header("Range"), std::nullopt);
        // Identity asks the server not to compress. Sizes, digests and resume offsets all count
        // the file's own bytes, so an encoded body would match none of them.
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    }

    const fs::path installed = root / "CM-t";
    EXPECT_EQ(test::readFile(installed / "a.bin"), bodies[0]);
    EXPECT_EQ(test::readFile(installed / "sub/c.bin"), bodies[1]);
    EXPECT_EQ(test::readFile(installed / "d e.bin"), bodies[2]);
    ManagedModelInstallationRecord record;
    fromJSON(JSON::parse(test::readFile(installed / "KORVELInstallation.json")), record);
    EXPECT_EQ(record, (ManagedModelInstallationRecord{1, "CM-t", "example/model", test::fixtureRevision, "2025-06-01T09:15:30Z"}));
    EXPECT_TRUE(isInstalled(model, installed));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(journal()));
    // Acknowledgements are kept beside the models folder, not inside it.
    const auto acknowledgements = ModelAcknowledgementStore(folder / "data/Compliance").records();
    ASSERT_EQ(acknowledgements.size(), 1u);
    EXPECT_EQ(acknowledgements[0].modelID, "CM-t");
    // The models folder did not exist yet: free space was read where a folder did.
    ASSERT_EQ(spaceProbes.size(), 1u);
    EXPECT_EQ(spaceProbes[0], folder.path());
}

TEST_F(ManagedModelInstallerTests, FormsHubAndFixtureURLsWithEncodedPaths) {
    ThreadPool otherPool{1};
    TestExecutor otherMain;
    // Without a fixture base URL the installer forms addresses for the public hub, from
    // repository, revision and file path.
    ManagedModelInstaller hub(otherPool, otherMain);
    CuratedModel m = model;
    m.repository = "org/m";
    const std::string rev = test::fixtureRevision;
    EXPECT_EQ(hub.downloadURL(m.files[2], m, rev), "https://huggingface.co/org/m/resolve/" + rev + "/d%20e.bin?download=true");
    // Slashes stay as separators while ?, # and % are escaped. Left alone, ? would start the query
    // and # the fragment, and the rest of the file name would be lost from the path.
    EXPECT_EQ(hub.downloadURL({"x/y?#%.bin", 1, ""}, m, rev), "https://huggingface.co/org/m/resolve/" + rev + "/x/y%3F%23%25.bin?download=true");
    m.repository = "org/m?x=1";
    // A repository name with such a character is refused, not escaped as a file path would be.
    EXPECT_THROW((void)hub.downloadURL(m.files[2], m, rev), ManagedModelInstallError);

    ManagedModelInstaller::Options o;
    o.fixtureBaseURL = "http://127.0.0.1:9/base";  // the missing "/" is added
    ManagedModelInstaller fixture(otherPool, otherMain, o);
    // A fixture address is the base, the model id and the file path; repository and revision play
    // no part in it.
    EXPECT_EQ(fixture.downloadURL(model.files[2], model, rev), "http://127.0.0.1:9/base/CM-t/d%20e.bin");
}

TEST_F(ManagedModelInstallerTests, RefusesBadManifestsAnExistingInstallationAndMissingConsentBeforeCreatingAnything) {
    struct Case {
        const char* name;
        std::vector<CuratedModelFile> files;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Every digest is 64 hex digits, so only the size or path can be at fault. In the overflow row
    // each size is valid alone, but max + 1 does not fit in a signed 64-bit total.
    for (const Case& c : {Case{"zero size", {{"a.bin", 0, std::string(64, 'a')}}},
                          Case{"overflow", {{"a.bin", max, std::string(64, 'a')}, {"b.bin", 1, std::string(64, 'b')}}},
                          Case{"absolute path", {{"/etc/x", 10, std::string(64, 'a')}}}}) {
        auto r = request();
        r.model.files = c.files;
        EXPECT_EQ(errorOf<ManagedModelInstallError>(install(std::move(r))), ManagedModelInstallError::invalidResponse()) << c.name;
        // Even the parent of the models folder is absent, so the manifest is checked before any
        // folder is made.
        EXPECT_FALSE(fs::exists(folder / "data")) << c.name;
    }

    // One consent flag is false, and the refused requests above left no stored acknowledgement to
    // fall back on, so the install ends before staging or journal exist.
    auto noConsent = request();
    noConsent.recordAcknowledgement = false;
    noConsent.consent = {true, false};
    EXPECT_EQ(errorOf<ModelAcknowledgementError>(install(std::move(noConsent))),
              ModelAcknowledgementError(ModelAcknowledgementError::Case::consentRequired));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(journal()));

    // An empty folder is enough to take the name; it need not hold a finished installation.
    fs::create_directories(root / "CM-t");
    EXPECT_EQ(errorOf<ManagedModelInstallError>(install(request())), ManagedModelInstallError::destinationExists());
    // The request asked for the acknowledgement to be recorded, so its absence shows that the
    // destination is checked before anything is recorded.
    EXPECT_FALSE(fs::exists(folder / "data/Compliance"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ManagedModelInstallerTests, NeedsTheMissingBytesPlusOneGiBFree) {
    // 5 GiB wanted less 1 GiB staged leaves 4 GiB to fetch, and 1 GiB on top makes 5 GiB the
    // smallest figure that passes.
    model.files = {{"big.bin", 5 * GiB, std::string(64, 'b')}};
    // 1 GiB staged, sparse.
    fs::create_directories(staging());
    const int fd = ::open((staging() / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, which is enough because the staged size is what counts
    // towards the missing bytes.
    ASSERT_EQ(::ftruncate(fd, GiB), 0);
    ::close(fd);
    fs::create_directories(root / "CM-t");  // stops an installation that passes the check

    available = 4 * GiB + GiB / 2;
    // 4.5 GiB covers the missing bytes but not the extra one. The destination exists too, so this
    // error also shows that space is checked first.
    EXPECT_EQ(errorOf<ManagedModelInstallError>(install(request())), ManagedModelInstallError::insufficientDisk());
    // Exactly 5 GiB passes, and so does having no figure at all: an unknown amount of free space
    // does not stop an install. Passing shows as the next check's error, without downloading
    // anything.
    for (const std::optional<std::uint64_t> figure : {std::optional<std::uint64_t>(5 * GiB), std::optional<std::uint64_t>()}) {
        available = figure;
        EXPECT_EQ(errorOf<ManagedModelInstallError>(install(request())), ManagedModelInstallError::destinationExists());
    }
    // The models folder exists by now, yet space was read at its parent.
    EXPECT_EQ(spaceProbes.back(), folder / "data");
}

TEST_F(ManagedModelInstallerTests, ResumesStagedFilesFromTheirSizeAndRefetchesOnesThatAreTooLong) {
    test::writeFile(staging() / "a.bin", bodies[0]);                           // complete: only hashed
    test::writeFile(staging() / "sub/c.bin", bodies[1].substr(0, 120));        // partial: the rest asked for
    test::writeFile(staging() / "d e.bin", bodies[2] + "extra");               // too long: fetched again from 0
    ASSERT_EQ(install(request()), nullptr);

    const auto requests = server.requests();
    // a.bin has its full size already, so no request is made for it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/CM-t/sub/c.bin");
    EXPECT_EQ(requests[0].header("Range"), "bytes=120-");
    EXPECT_EQ(requests[1].path, "/CM-t/d%20e.bin");
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    // 180 is 300 - 120, the missing part of sub/c.bin. Had its range been ignored, the sum would
    // be 900.
    EXPECT_EQ(server.bodyBytesSent(), 180u + 600u);
    EXPECT_EQ(test::readFile(root / "CM-t/sub/c.bin"), bodies[1]);
    EXPECT_EQ(test::readFile(root / "CM-t/d e.bin"), bodies[2]);
}

TEST_F(ManagedModelInstallerTests, AStagedFileWithTheWrongDigestDiscardsStagingAndJournal) {
    // The size is right and only the content is wrong, so nothing is fetched and hashing finds the
    // fault. No byte of such a file can be relied on, so the whole staging folder goes instead of
    // being resumed.
    test::writeFile(staging() / "a.bin", std::string(100, 'z'));
    EXPECT_EQ(errorOf<ManagedModelInstallError>(install(request())), ManagedModelInstallError::hashMismatch("a.bin"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(root / "CM-t"));
}

// The steps build on each other: one staging folder and one journal pass through all of them.
// a.bin starts with 40 bytes, grows to 60 when the connection drops, and is finished by the last
// install.
TEST_F(ManagedModelInstallerTests, ServerFailuresLeaveTheJournalInTheRightState) {
    // A ranged answer with another range: needs attention, the staged bytes kept.
    test::writeFile(staging() / "a.bin", bodies[0].substr(0, 40));
    server.route("/CM-t/a.bin", {.status = 206, .headers = {{"Content-Range", "bytes 0-99/100"}}, .body = bodies[0].substr(40)});
    // The request asked for bytes from 40 on, but the answer claims to start at 0. Appending it
    // could put bytes at the wrong offset, so it is refused and the 40 staged bytes stay as they
    // were.
    EXPECT_EQ(errorOf<ManagedModelInstallError>(install(request())), ManagedModelInstallError::invalidResponse());
    auto job = loadedJournal();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, ManagedModelDownloadJobState::needsAttention);
    EXPECT_EQ(job->lastError, "The model server returned an invalid response.");
    EXPECT_EQ(job->retainedBytes, 40);
    EXPECT_EQ(test::readFile(staging() / "a.bin"), bodies[0].substr(0, 40));
    const UUID firstJob = job->jobID;

    // 503 with Retry-After: waits, one retry more, the next retry 120 s ahead.
    server.route("/CM-t/a.bin", {.status = 503, .headers = {{"Retry-After", "120"}}, .body = "busy"});
    EXPECT_EQ(errorOf<ManagedModelInstallError>(install(request())),
              ManagedModelInstallError::recoverableNetwork("The model server returned HTTP 503.", 120.0));
    job = loadedJournal();
    ASSERT_TRUE(job);
    // The second install took up the existing journal instead of starting a new job.
    EXPECT_EQ(job->jobID, firstJob);
    EXPECT_EQ(job->state, ManagedModelDownloadJobState::waitingForNetwork);
    // The count is 1 although this is the second failure: the invalid response was not counted as
    // a network retry.
    EXPECT_EQ(job->retryCount, 1);
    EXPECT_EQ(job->lastError, "The model server returned HTTP 503.");
    EXPECT_EQ(job->nextRetryAt, clock.addingSeconds(120));

    // A dropped connection: resumable at once, the bytes received kept.
    server.route("/CM-t/a.bin", {.body = bodies[0], .honourRange = true, .dropAfter = 20});
    // The clock still stands 120 seconds before the planned retry. An install that is asked for
    // directly goes ahead anyway.
    const auto dropped = errorOf<ManagedModelInstallError>(install(request()));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->kind(), ManagedModelInstallError::Case::recoverableNetwork);
    EXPECT_EQ(dropped->retryAfterSeconds(), std::nullopt);
    job = loadedJournal();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, ManagedModelDownloadJobState::waitingForNetwork);
    EXPECT_EQ(job->retryCount, 2);
    // No Retry-After came with this failure, so the time left by the 503 is cleared and not
    // carried over.
    EXPECT_EQ(job->nextRetryAt, std::nullopt);
    // 40 bytes were staged and the server sent 20 more before dropping the connection.
    EXPECT_EQ(job->retainedBytes, 60);
    EXPECT_EQ(test::readFile(staging() / "a.bin"), bodies[0].substr(0, 60));

    // Back to normal: the rest of a.bin only, and the retry count starts over after it.
    serveAll();
    ASSERT_EQ(install(request()), nullptr);
    // The last three requests are one per file in manifest order, so the third from the end is the
    // one for a.bin.
    EXPECT_EQ(server.requests()[server.requests().size() - 3].header("Range"), "bytes=60-");
    EXPECT_TRUE(isInstalled(model, root / "CM-t"));
}

TEST_F(ManagedModelInstallerTests, AnUndelimitedBodyEndingEarlyIsAnInterruptionThatResumes) {
    // Longer than declared is a mismatch, which discards staging and journal.
    server.route("/CM-t/sub/c.bin", {.body = bodies[1] + "x", .framing = LoopbackResponse::Framing::closeDelimited});
    // The body is ended by closing the connection, so HTTP gives no length to compare with. Only
    // the manifest size shows that 301 bytes are too many for a 300-byte file.
    const auto longer = errorOf<ManagedModelInstallError>(install(request()));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->kind(), ManagedModelInstallError::Case::sizeMismatch);
    // The verified a.bin is lost along with the faulty file, so the next install fetches it again.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(journal()));

    // Shorter is an interruption: every byte kept.
    server.route("/CM-t/sub/c.bin", {.body = bodies[1].substr(0, 120), .framing = LoopbackResponse::Framing::closeDelimited});
    const auto cut = errorOf<ManagedModelInstallError>(install(request(2)));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->kind(), ManagedModelInstallError::Case::recoverableNetwork);
    EXPECT_EQ(cut->description(), "The model download was interrupted and will resume automatically. The connection to the model server was lost.");
    EXPECT_EQ(cut->retryAfterSeconds(), std::nullopt);
    const auto job = loadedJournal();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, ManagedModelDownloadJobState::waitingForNetwork);
    EXPECT_EQ(job->retryCount, 1);
    EXPECT_EQ(test::readFile(staging() / "a.bin"), bodies[0]);
    EXPECT_EQ(test::readFile(staging() / "sub/c.bin"), bodies[1].substr(0, 120));

    serveAll();
    const std::size_t before = server.requests().size();
    ASSERT_EQ(install(request(3)), nullptr);
    const auto requests = server.requests();
    // Two more requests: the rest of sub/c.bin and all of "d e.bin". a.bin is complete in staging
    // and needs none.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].path, "/CM-t/sub/c.bin");
    EXPECT_EQ(requests[before].header("Range"), "bytes=120-");
    EXPECT_TRUE(isInstalled(model, root / "CM-t"));
}

TEST_F(ManagedModelInstallerTests, AnUntrustedCertificateNeedsAttention) {
    fs::create_directories(folder / "tls");
    const auto certificate = test::makeLoopbackCertificate(folder / "tls");
    LoopbackHTTPServer secure{certificate};
    secure.route("/CM-t/a.bin", {.body = bodies[0]});
    // caFile is still unset in these options, so the client is not told to accept the certificate
    // made for this server.
    auto o = options();
    o.fixtureBaseURL = secure.url("");
    ManagedModelInstaller tls(pool, mainExecutor, o);
    const auto failure = finish(start(mainExecutor, tls.install(request())));
    // The transport error comes through with its own type, not wrapped in an install error.
    // Waiting would not cure it, which is why the journal ends in needsAttention and not in
    // waitingForNetwork.
    const auto error = errorOf<ModelDownloadURLError>(failure);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ModelDownloadURLError::Code::serverCertificateUntrusted);
    const auto job = loadedJournal();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, ManagedModelDownloadJobState::needsAttention);
    EXPECT_EQ(job->lastError, error->description());
    EXPECT_TRUE(fs::exists(staging()));
}

// Each case stops an install in the middle of its second file and checks which state the
// disposition leads to: paused, waiting for the network, or discarded.
TEST_F(ManagedModelInstallerTests, ACancellationFollowsTheDispositionWrittenForItsRun) {
    struct Case {
        const char* name;
        std::optional<Disposition> disposition;
        std::uint64_t writtenFor;
        bool beforeStart;
    };
    std::size_t cancelled = 0;
    // The install below is run 1. The last row writes for run 0, so its pause does not apply and
    // the outcome is a discard.
    for (const Case& c : {Case{"pause", Disposition::pauseByUser, 1, false}, Case{"network", Disposition::waitForNetwork, 1, false},
                          Case{"discard", Disposition::discard, 1, false}, Case{"pause before start", Disposition::pauseByUser, 1, true},
                          Case{"pause of an earlier run", Disposition::pauseByUser, 0, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // Holding at byte 150 of 300 leaves the transfer open while a.bin is already verified, so
        // the stop always lands inside a file.
        server.route("/CM-t/sub/c.bin", {.body = bodies[1], .honourRange = true, .holdAt = 150});
        if (c.beforeStart) setDisposition(*c.disposition, c.writtenFor);
        std::stop_source stop;
        const auto outcome = begin(request(1), stop.get_token());
        // Polls with a zero timeout, because the install needs this thread to drive its executor;
        // a blocking wait here would stall it before it reached the hold.
        test::driveUntil(mainExecutor, [&] { return server.waitUntilHeld("/CM-t/sub/c.bin", 0ms); });
        // Has to come before the stop request, since the cancellation acts on the disposition it
        // finds.
        if (!c.beforeStart) setDisposition(*c.disposition, c.writtenFor);
        stop.request_stop();
        // The held response ends when the cancelled transfer closes its connection.
        const auto failure = finish(outcome);
        ++cancelled;
        // Closes add up over the cases, so the target rises by one each time. Waiting keeps a
        // connection of this case from overlapping the next one.
        test::driveUntil(mainExecutor, [&] { return server.peerCloses() >= cancelled; });

        const auto job = loadedJournal();
        if (c.disposition == Disposition::pauseByUser && c.writtenFor == 1) {
            EXPECT_EQ(errorOf<ManagedModelInstallError>(failure), ManagedModelInstallError::paused());
            ASSERT_TRUE(job);
            EXPECT_EQ(job->state, ManagedModelDownloadJobState::pausedByUser);
            EXPECT_FALSE(job->automaticResumeEnabled);
            EXPECT_EQ(job->lastError, std::nullopt);
            EXPECT_EQ(test::readFile(staging() / "a.bin"), bodies[0]);
        } else if (c.disposition == Disposition::waitForNetwork) {
            EXPECT_EQ(errorOf<ManagedModelInstallError>(failure),
                      ManagedModelInstallError::recoverableNetwork("The network connection is unavailable.", std::nullopt));
            ASSERT_TRUE(job);
            EXPECT_EQ(job->state, ManagedModelDownloadJobState::waitingForNetwork);
            EXPECT_EQ(job->lastError, "The network connection is unavailable.");
            EXPECT_TRUE(fs::exists(staging() / "a.bin"));
        } else {
            // A discard surfaces as the plain cancellation error and leaves neither staging nor
            // journal. It is the outcome when no disposition applies to the run.
            EXPECT_TRUE(test::holds<CancellationError>(failure));
            EXPECT_FALSE(job);
            EXPECT_FALSE(fs::exists(staging()));
            EXPECT_FALSE(fs::exists(journal()));
        }
    }
    // A disposition is used once: the next cancellation of the same run is a discard.
    serveAll();
    fs::remove_all(root);
    setDisposition(Disposition::pauseByUser, 1);
    server.route("/CM-t/a.bin", {.body = bodies[0], .holdAt = 50});
    std::stop_source stop;
    auto first = begin(request(1), stop.get_token());
    test::driveUntil(mainExecutor, [&] { return server.waitUntilHeld("/CM-t/a.bin", 0ms); });
    stop.request_stop();
    EXPECT_EQ(errorOf<ManagedModelInstallError>(finish(first)), ManagedModelInstallError::paused());
    std::stop_source again;
    // The run number is again 1, so only the earlier use of the pause can explain a different
    // outcome.
    auto second = begin(request(1), again.get_token());
    test::driveUntil(mainExecutor, [&] { return server.waitUntilHeld("/CM-t/a.bin", 0ms); });
    again.request_stop();
    EXPECT_TRUE(test::holds<CancellationError>(finish(second)));
    server.release("/CM-t/a.bin");
}

// Covers a pause that arrives before any download has begun. The hook stops the install while the
// acknowledgement is being recorded, and the test writes the disposition and requests the stop
// during that time.
TEST_F(ManagedModelInstallerTests, APauseWrittenWhileTheAcknowledgementIsRecordedStillPauses) {
    test::writeFile(staging() / "a.bin", bodies[0].substr(0, 40));
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    auto o = options();
    o.testHook = [&](std::string_view point) {
        if (point != "recording acknowledgement") return;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the drive loop read held. The hook has to run on
        // another thread than the test, since only the test thread can set released.
        changed.wait(lock, [&] { return released; });
    };
    ManagedModelInstaller holding(pool, mainExecutor, o);
    std::stop_source stop;
    const auto outcome = start(mainExecutor, holding.install(request(7)), stop.get_token());
    test::driveUntil(mainExecutor, [&] {
        const std::lock_guard lock(mutex);
        return held;
    });
    // The installer is off its strand while the store works, so the disposition is written now.
    test::driveUntilDecided(mainExecutor, start(mainExecutor, holding.setCancellationDisposition(Disposition::pauseByUser, 7)));
    // Requested before the hook is let go, so the cancellation is already pending when the install
    // continues.
    stop.request_stop();
    {
        const std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();

    EXPECT_EQ(errorOf<ManagedModelInstallError>(finish(outcome)), ManagedModelInstallError::paused());
    const auto job = loadedJournal();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, ManagedModelDownloadJobState::pausedByUser);
    EXPECT_FALSE(job->automaticResumeEnabled);
    EXPECT_EQ(job->retainedBytes, 40);
    EXPECT_EQ(test::readFile(staging() / "a.bin"), bodies[0].substr(0, 40));
    // The install stopped before its first request, yet the journal records the 40 bytes that were
    // staged beforehand.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ManagedModelInstallerTests, ANameTakenBeforePublicationIsNeverReplaced) {
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case& c : {Case{"a folder with another file", true}, Case{"a plain file", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        const fs::path taken = root / "CM-t";
        auto o = options();
        // At this point the files are verified and the record is in staging, and the destination
        // check at the start has long passed. Taking the name now leaves only the publishing step
        // to notice it.
        o.testHook = [&](std::string_view point) {
            if (point != "record written") return;
            test::writeFile(c.folder ? taken / "other.txt" : taken, "someone else's");
        };
        ManagedModelInstaller racing(pool, mainExecutor, o);
        EXPECT_EQ(errorOf<ManagedModelInstallError>(finish(start(mainExecutor, racing.install(request())))),
                  ManagedModelInstallError::destinationExists());
        EXPECT_EQ(test::readFile(c.folder ? taken / "other.txt" : taken), "someone else's");
        // Nothing was merged into the existing folder. For the plain file this path leads through
        // a file, which exists() reports as absent instead of throwing.
        EXPECT_FALSE(fs::exists(taken / "a.bin"));

        // Staging keeps the verified files (and gives its record back), the journal needs attention.
        const auto job = loadedJournal();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->state, ManagedModelDownloadJobState::needsAttention);
        EXPECT_EQ(job->lastError, "This exact model revision is already installed.");
        EXPECT_EQ(job->retainedBytes, 1000);
        EXPECT_EQ(test::readFile(staging() / "d e.bin"), bodies[2]);
        // Staging that holds a record makes the journal refuse to load, so the record has to be
        // taken out again for the job to be resumable.
        EXPECT_FALSE(fs::exists(staging() / "KORVELInstallation.json"));

        // With the name free again the staged files are published without a request.
        fs::remove_all(taken);
        const std::size_t before = server.requests().size();
        ASSERT_EQ(install(request()), nullptr);
        EXPECT_EQ(server.requests().size(), before);
        EXPECT_TRUE(isInstalled(model, taken));
    }
}

TEST_F(ManagedModelInstallerTests, AnEmptyManifestPublishesOnlyTheRecord) {
    model.files.clear();
    ASSERT_EQ(install(request()), nullptr);
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "registering"}));
    // With no bytes in total there is no ratio to compute; the one report is the final 1.0.
    EXPECT_EQ(progress, (std::vector<double>{1.0}));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "CM-t")) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"KORVELInstallation.json"}));
    EXPECT_FALSE(fs::exists(journal()));
}

// A child process runs `install` against the test's server until a named point, where it reports
// the point through a pipe and blocks; the test kills it there and installs again.
class ManagedModelInstallerCrashTests : public ManagedModelInstallerTests {
protected:
    // Kills the child at `point`, or, with an empty point, once `heldPath` is held by the server.
    void killChildAt(const std::string& point, const std::string& heldPath = {}) {
        test::ForkedChild child([&](const test::ChildReport& report) {
            // A fork copies only the calling thread, so the fixture's pool has no workers in the
            // child. The child needs a pool, executor and installer of its own.
            ThreadPool childPool{2};
            TestExecutor childMain;
            auto o = options();
            // The child works on its own copy of memory, so anything it added to the fixture's
            // vectors would not reach the test. The space, stage and progress callbacks are
            // replaced or dropped for that reason.
            o.availableBytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
            o.testHook = [&](std::string_view reached) {
                if (reached == point) report.reachedAndWait(reached);
            };
            ManagedModelInstaller childInstaller(childPool, childMain, o);
            auto r = request();
            r.stage = nullptr;
            r.progress = nullptr;
            const auto outcome = start(childMain, childInstaller.install(std::move(r)));
            test::driveUntilDecided(childMain, outcome, 20s);
        });
        // A fatal assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(child.started());
        if (point.empty()) {
            EXPECT_TRUE(server.waitUntilHeld(heldPath, 20s));
        } else {
            EXPECT_EQ(child.waitForReport(20s, point.size()), point);
        }
        EXPECT_TRUE(child.killAndReap());
        const fs::path installed = root / "CM-t";
        // The rule every kill point has to keep: the final name is either absent or holds a
        // complete installation, with nothing in between.
        EXPECT_TRUE(!fs::exists(installed) || isInstalled(model, installed)) << point;
    }

    // Installs again in this process, noting the job of the journal it starts from.
    std::exception_ptr installAgain() {
        requestsBefore = server.requests().size();
        bytesBefore = server.bodyBytesSent();
        auto o = options();
        o.testHook = [this](std::string_view reached) {
            // The journal is gone after a successful install, so its job id has to be read while
            // the install is running.
            if (reached == "journal saved") resumedJob = journalJobID();
        };
        ManagedModelInstaller again(pool, mainExecutor, o);
        return finish(start(mainExecutor, again.install(request())));
    }

    // Read from the file itself: a journal beside staging that holds a record does not load.
    std::optional<UUID> journalJobID() const {
        if (!fs::exists(journal())) return std::nullopt;
        // Applies while it is in scope, so it has to be set up before the journal's dates are
        // decoded.
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        ManagedModelDownloadJob job;
        fromJSON(JSON::parse(test::readFile(journal())), job);
        return job.jobID;
    }

    // The server keeps every request since the test began; this leaves out those made by the
    // killed child.
    std::vector<test::LoopbackRequest> laterRequests() const {
        const auto all = server.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(requestsBefore), all.end()};
    }

    std::size_t requestsBefore = 0;
    std::size_t bytesBefore = 0;
    std::optional<UUID> resumedJob;
};

TEST_F(ManagedModelInstallerCrashTests, AKillAfterTheJournalKeepsTheJobAndFetchesEverything) {
    killChildAt("journal saved");
    const auto job = journalJobID();
    ASSERT_TRUE(job);
    ASSERT_EQ(installAgain(), nullptr);
    EXPECT_EQ(resumedJob, job);
    const auto later = laterRequests();
    ASSERT_EQ(later.size(), 3u);
    // The child had staged no bytes, so each file is fetched whole.
    for (const auto& r : later) EXPECT_EQ(r.header("Range"), std::nullopt) << r.path;
    EXPECT_TRUE(isInstalled(model, root / "CM-t"));
}

TEST_F(ManagedModelInstallerCrashTests, AKillInsideAFileResumesFromTheBytesOnDisk) {
    server.route("/CM-t/sub/c.bin", {.body = bodies[1], .honourRange = true, .holdAt = 150});
    killChildAt("", "/CM-t/sub/c.bin");
    test::driveUntil(mainExecutor, [&] { return server.peerCloses() >= 1; });
    serveAll();
    // How much of the 150 sent bytes reached the disk before the kill varies, so the expected
    // numbers are taken from the file itself. With 150 on disk, the second install receives 300 -
    // 150 + 600 = 750 bytes.
    const auto onDisk = static_cast<std::int64_t>(fs::file_size(staging() / "sub/c.bin"));
    ASSERT_EQ(installAgain(), nullptr);
    const auto later = laterRequests();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].path, "/CM-t/sub/c.bin");
    if (onDisk > 0) {
        EXPECT_EQ(later[0].header("Range"), "bytes=" + std::to_string(onDisk) + "-");
    }
    EXPECT_EQ(later[1].path, "/CM-t/d%20e.bin");
    EXPECT_EQ(server.bodyBytesSent() - bytesBefore, static_cast<std::size_t>(300 - onDisk + 600));
    EXPECT_EQ(test::readFile(root / "CM-t/sub/c.bin"), bodies[1]);
}

// The staged a.bin has its full size, so the second install asks only for the two files after it.
TEST_F(ManagedModelInstallerCrashTests, AKillAfterAVerifiedFileDoesNotFetchItAgain) {
    killChildAt("a.bin verified");
    ASSERT_EQ(installAgain(), nullptr);
    const auto later = laterRequests();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].path, "/CM-t/sub/c.bin");
    EXPECT_TRUE(isInstalled(model, root / "CM-t"));
}

TEST_F(ManagedModelInstallerCrashTests, AKillAfterTheRecordPublishesWithoutRequestsUnderANewJob) {
    killChildAt("record written");
    EXPECT_FALSE(loadedJournal());  // staging now holds the record, which no journal allows
    const auto killedJob = journalJobID();
    ASSERT_TRUE(killedJob);
    ASSERT_EQ(installAgain(), nullptr);
    EXPECT_TRUE(laterRequests().empty());
    ASSERT_TRUE(resumedJob);
    // The old journal was refused, so the install could not continue that job and started another,
    // while still using the staged files.
    EXPECT_NE(resumedJob, killedJob);
    EXPECT_TRUE(isInstalled(model, root / "CM-t"));
}

TEST_F(ManagedModelInstallerCrashTests, AKillAfterPublicationFindsTheModelInstalled) {
    killChildAt("published");
    EXPECT_TRUE(isInstalled(model, root / "CM-t"));
    // The published folder already has the final name, so a second install is refused like any
    // other duplicate.
    EXPECT_EQ(errorOf<ManagedModelInstallError>(installAgain()), ManagedModelInstallError::destinationExists());
    EXPECT_TRUE(laterRequests().empty());
}

}  // namespace
}  // namespace korvel
