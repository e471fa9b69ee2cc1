/*
 * Supplies catalogue entries for tests and records what the service emits: log lines, stream
 * events and memory lease requests. Recorded data sits behind a mutex and is handed out as copies,
 * so a test can read it while more arrives. The recording sink also decides when and how the
 * service is answered, at once or when the test releases a held reply; those replies are called
 * with the lock released.
 */
#include "ServiceTestSupport.h"

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::runtime::test {

// The names derive from `id`: "a" gives "korvel-test/a" and "Model a". `protectsFallback` sets
// both the role and the runtime profile, which keeps the two in agreement.
CuratedModel catalogueModel(std::string id, std::uint64_t envelopeBytes, bool protectsFallback) {
    CuratedModel model{id, "korvel-test/" + id, "Model " + id, revisionA};
    model.publisher = "KORVEL Test";
    model.contextWindowTokens = 8192;
    model.maximumOutputTokens = 4096;
    model.role = protectsFallback ? CuratedModel::Role::protectedFallback : CuratedModel::Role::general;
    model.licence = "Apache-2.0";
    model.commercialUse = "Commercial use permitted.";
    model.evidenceState = "verified";
    model.eligibility = CuratedModel::Eligibility::installableCandidate;
    model.files = {{"config.json", 812, std::string(64, 'b')}};
    model.runtimeProfile = CuratedModelRuntimeProfile{
        .requiredBytes = envelopeBytes, .evidenceID = "KORVEL-BENCH-1", .protectsFallback = protectsFallback};
    model.inputModalities = std::vector{KORVELModelInputModality::text};
    return model;
}

CuratedModelCatalogue catalogueOf(std::vector<CuratedModel> models) {
    return {.schemaVersion = 1, .acknowledgementVersion = "terms-test", .models = std::move(models)};
}

LogLines::LogLines(std::string category) : category_(std::move(category)) {
    // The sink captures `this`, so the object must stay alive and in place until its destructor
    // installs an empty sink. Lines of other categories are dropped before the lock is taken.
    Logger::setSinkForTesting([this](Logger::Level level, std::string_view, std::string_view category, std::string_view message) {
        if (category != category_) return;
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(message)});
    });
}

LogLines::~LogLines() { Logger::setSinkForTesting({}); }

std::vector<LogLines::Line> LogLines::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogLines::messages() const {
    std::vector<std::string> messages;
    for (const Line& line : lines()) messages.push_back(line.message);
    return messages;
}

// Matches keep the order in which they were logged; an empty prefix matches every line.
std::vector<std::string> LogLines::startingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const Line& line : lines()) {
        if (line.message.starts_with(prefix)) found.push_back(line.message);
    }
    return found;
}

void RecordingSink::receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) {
    std::size_t index = 0;
    {
        // Index and append share one lock, so the index is the event's position in `events_`,
        // counted from 0. The lock ends before the callbacks below, which may read the sink.
        std::lock_guard lock(mutex_);
        index = events_.size();
        events_.push_back(eventData);
    }
    // With `holdAt` at 1, the second event is recorded but its reply is kept back, and
    // `acceptEvent` is not asked about it.
    if (holdAt == index) {
        std::lock_guard lock(mutex_);
        heldEvent_ = std::move(reply);
        return;
    }
    bool accepted = true;
    if (acceptEvent) accepted = acceptEvent(index, decodeJSONText<RuntimeEvent>(eventData));
    reply(accepted);
}

bool RecordingSink::isHoldingEvent() const {
    std::lock_guard lock(mutex_);
    return heldEvent_.has_value();
}

void RecordingSink::releaseHeldEvent(bool accepted) {
    std::optional<KORVELReplyBlock<bool>> held;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the slot, so a repeated call finds nothing and the reply is not given
        // twice.
        held.swap(heldEvent_);
    }
    if (held) (*held)(accepted);
}

void RecordingSink::reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) {
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = leases_.size();
        leases_.push_back(decodeJSONText<RuntimeMemoryLeaseRequest>(requestData));
    }
    // Three outcomes: true or false is sent at once, while an empty answer, or no `grantLease` at
    // all, parks the reply for `answerPendingLeases`.
    const std::optional<bool> answer = grantLease ? grantLease(index) : std::nullopt;
    if (answer) {
        reply(*answer);
        return;
    }
    std::lock_guard lock(mutex_);
    pendingLeases_.push_back(std::move(reply));
}

std::vector<std::string> RecordingSink::eventData() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RuntimeEvent> RecordingSink::events() const {
    std::vector<RuntimeEvent> decoded;
    for (const std::string& data : eventData()) decoded.push_back(decodeJSONText<RuntimeEvent>(data));
    return decoded;
}

std::vector<RuntimeMemoryLeaseRequest> RecordingSink::leaseRequests() const {
    std::lock_guard lock(mutex_);
    return leases_;
}

void RecordingSink::answerPendingLeases(bool granted) {
    std::vector<KORVELReplyBlock<bool>> pending;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole list first means a request parked while these replies run waits for the
        // next call. All those taken get the same answer, in order of arrival.
        pending.swap(pendingLeases_);
    }
    for (const auto& reply : pending) reply(granted);
}

}  // namespace korvel::runtime::test
