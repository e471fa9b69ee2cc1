#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELAnnouncements/AnnouncementDigest.h"
#include "KORVELAnnouncements/AnnouncementStateStorage.h"
#include "KORVELAnnouncementsFixtures/AnnouncementTestSigner.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Driving.h"

namespace korvel::test {

using Coordinator = KORVELAnnouncementCoordinator;
using Outcome = KORVELAnnouncementCoordinator::CheckOutcome;

inline const Date testNow{800000000};
inline const std::string updateFailed = "Announcements could not be updated. Previously verified news remains available.";

// One feed item published `age` seconds before `testNow`.
inline JSON feedItem(const std::string& id, double age = 60) {
    return {{"id", id}, {"revision", 1}, {"publishedAt", testNow.addingSeconds(-age).iso8601()}, {"title", "Title " + id}};
}

inline JSON feedDocument(std::int64_t revision, JSON items) {
    return {{"schemaVersion", 1}, {"feedRevision", revision}, {"generatedAt", testNow.addingSeconds(-3600).iso8601()}, {"items", std::move(items)}};
}

// A feed fetcher that answers from a script, one answer per request (an invalid response once the
// script is spent), and notes each request's entity tag. While `hold` is set, a request waits for
// it.
class ScriptedFeed final : public AnnouncementFeedFetching {
public:
    std::deque<AnnouncementFetchResult> answers;
    std::vector<std::optional<std::string>> requests;
    std::optional<OneShot<bool>> hold;

    Task<AnnouncementFetchResult> fetchFeed(std::optional<std::string> ifNoneMatch) override {
        requests.push_back(std::move(ifNoneMatch));
        if (hold) (void)co_await *hold;
        if (!answers.empty()) {
            AnnouncementFetchResult answer = std::move(answers.front());
            answers.pop_front();
            co_return answer;
        }
        throw AnnouncementClientError::invalidResponse();
    }
};

// A coordinator over a fresh folder on a test executor (main and background alike), with a fixed
// clock, a scripted feed and a signer whose key it trusts. `presented` logs the storage keys of
// each offer.
struct CoordinatorFixture {
    TestExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    AnnouncementTestSigner signer;
    std::shared_ptr<ScriptedFeed> feed = std::make_shared<ScriptedFeed>();
    bool consent = true;
    bool blocked = false;
    Date clock = testNow;
    // Makes every state write fail while true.
    std::shared_ptr<bool> failWrites = std::make_shared<bool>(false);
    // How many state writes reached their rename.
    std::shared_ptr<int> savedWrites = std::make_shared<int>(0);
    std::vector<std::vector<std::string>> presented;
    std::unique_ptr<Coordinator> coordinator;

    std::filesystem::path directory() const { return folder / "Announcements"; }
    std::filesystem::path stateFile() const { return directory() / "NewsState.json"; }

    Coordinator::Configuration configuration() {
        Coordinator::Configuration c;
        c.environment.consentRecorded = [this] { return consent; };
        c.environment.higherPriorityFlowActive = [this] { return blocked; };
        c.environment.now = [this] { return clock; };
        c.defaults = defaults;
        c.storageDirectory = directory();
        c.endpoint = AnnouncementFeedEndpoint{"https://feed.example"};
        c.verifier = signer.verifier();
        c.audience = {*AppVersion::parse("2.0"), "linux", "live"};
        c.bundleIdentifier = "app.korvel.Tessary";
        c.transport = feed;
        c.backgroundExecutor = &executor;
        c.storageOptions.folderHooks.afterWriteStep = [fail = failWrites, saved = savedWrites](std::string_view point) {
            if (*fail && point == "temporary-created") throw std::runtime_error("disk full");
            if (point == "renamed") ++*saved;
        };
        return c;
    }

    // Runs `body` as a job of the main executor and everything it starts, then returns its value.
    template <class F>
    auto onMain(F body) {
        return runAsJob(executor, std::move(body));
    }

    void make(std::optional<Coordinator::Configuration> given = std::nullopt) {
        onMain([&] {
            coordinator = std::make_unique<Coordinator>(executor, given ? std::move(*given) : configuration());
            coordinator->presentPending = [this](const std::vector<AnnouncementItem>& items) {
                std::vector<std::string> keys;
                for (const auto& item : items) keys.push_back(item.id());
                presented.push_back(std::move(keys));
            };
        });
    }

    template <class T>
    OneShot<TaskOutcome<T>> begin(Task<T> task, std::stop_token token = {}) {
        auto outcome = start(executor, std::move(task), std::move(token));
        executor.runUntilIdle();
        return outcome;
    }

    // Runs `task` to its end, also while real network work runs on other threads.
    template <class T>
    TaskOutcome<T> await(Task<T> task, std::stop_token token = {}) {
        return driveUntilDecided(executor, begin(std::move(task), std::move(token)), std::chrono::seconds(30));
    }

    Outcome checkNow() {
        return await(coordinator->checkNow());
    }
    bool load() { return await(coordinator->ensureLoaded()); }
    std::string statusMessage() {
        return onMain([&] { return coordinator->statusMessage(); });
    }

    // Stores `state` as the saved state before the coordinator is made.
    void store(const AnnouncementPersistentState& state) {
        AnnouncementStateStorage storage(executor, directory(), signer.verifier(), AnnouncementFeedEndpoint{"https://feed.example"}, nullptr);
        (void)await(storage.save(state, 0));
    }

    // The full answer of a signed feed of `revision` with `items`.
    AnnouncementFetchResult signedFeed(std::int64_t revision, JSON items, std::optional<std::string> etag = std::nullopt) const {
        return AnnouncementFetchResult::feed(signer.sign(feedDocument(revision, std::move(items))), std::move(etag));
    }

    std::optional<std::string> fileBytes() const {
        if (!std::filesystem::exists(stateFile())) return std::nullopt;
        return readFile(stateFile());
    }
};

}  // namespace korvel::test
