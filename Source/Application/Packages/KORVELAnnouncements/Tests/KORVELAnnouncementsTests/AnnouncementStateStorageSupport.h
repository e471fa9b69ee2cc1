#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "AnnouncementFeedFixtures.h"
#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELAnnouncements/AnnouncementDigest.h"
#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"
#include "KORVELAnnouncements/AnnouncementStateStorage.h"
#include "KORVELAnnouncementsFixtures/AnnouncementTestSigner.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"

namespace korvel::test {

// A signed feed of `revision` with one minimal item per identifier. The first item's title holds
// a run of "?", so the feed's Base64 always holds a "/".
inline std::string signedFeedOf(const AnnouncementTestSigner& signer, std::int64_t revision, const std::vector<std::string>& ids) {
    JSON feed = minimalFeed();
    feed["feedRevision"] = revision;
    feed["items"] = JSON::array();
    for (const auto& id : ids) feed["items"].push_back(minimalItem(id));
    if (!ids.empty()) feed["items"][0]["title"] = "Hello ??????";
    return signer.sign(feed);
}

// The consistent state of `feed` with its items received at `received`.
inline AnnouncementPersistentState stateWithFeed(const std::string& feed, Date received) {
    const AnnouncementManifest manifest = AnnouncementManifestDecoder::decode(feed);
    AnnouncementPersistentState state;
    state.signedFeed = feed;
    state.highestRevision = manifest.feedRevision;
    state.canonicalDigest = AnnouncementDigest::canonical(feed);
    state.history.reconcile(manifest, received);
    return state;
}

inline AnnouncementRecord recordFor(std::string id, std::int64_t revision, Date received) {
    return AnnouncementRecord{{std::move(id), revision}, Date{0}, received, {}, {}, {}, {}};
}

// Runs a task of the storage to its end on a test executor.
template <class T>
T runToEnd(TestExecutor& executor, Task<T> task) {
    auto outcome = start(executor, std::move(task));
    executor.runUntilIdle();
    if constexpr (std::is_void_v<T>) {
        outcome.wait();
    } else {
        return outcome.wait();
    }
}

// The client error a task fails with, or none when it succeeds.
template <class T>
std::optional<AnnouncementClientError> clientFailure(TestExecutor& executor, Task<T> task) {
    try {
        runToEnd(executor, std::move(task));
    } catch (const AnnouncementClientError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace korvel::test
