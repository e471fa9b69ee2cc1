#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "Reader/CurrentValueSubject.h"
#include "Reader/ReaderSpeechCue.h"

namespace korvel {

// The speech cues of one Reader, numbered from 1 and never reset. Bound to the main executor
// (every member asserts it). Only the Reader that owns it publishes; anyone may subscribe.
class ReaderSpeechProgress final {
public:
    using Publisher = CurrentValueSubject<std::optional<ReaderSpeechCue>>;
    using Subscription = Publisher::Subscription;

    // `uptime` stamps the cues (seconds since boot); none means the system's.
    explicit ReaderSpeechProgress(Executor& mainExecutor, std::function<double()> uptime = {});
    ReaderSpeechProgress(const ReaderSpeechProgress&) = delete;
    ReaderSpeechProgress& operator=(const ReaderSpeechProgress&) = delete;

    // Numbers the cue, stamps it with the system uptime and delivers it to every subscriber before
    // returning.
    void publish(std::string sourceID, const UUID& utteranceID, ReaderSpeechCue::Kind kind, float rate);

    // The most recent cue; none before the first.
    const std::optional<ReaderSpeechCue>& latestCue() const { return subject_.value(); }

    // A subscriber first receives the latest cue (none before the first), then every later cue in
    // order, inside `publish`. Releasing the subscription unsubscribes.
    [[nodiscard]] Subscription subscribe(Publisher::Subscriber subscriber) {
        return subject_.subscribe(std::move(subscriber));
    }

    // Expires when this progress is destroyed, for holders that keep it weakly.
    std::weak_ptr<const void> lifetime() const { return lifetime_; }

private:
    Publisher subject_;
    std::function<double()> uptime_;
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
    std::uint64_t revision_ = 0;
};

}  // namespace korvel
