/*
 * Exercises the request scheduler against a real memory ledger, checking who is admitted, who
 * waits and why, and what each release, cancellation or limit change lets in. Most tests build
 * requests that differ only in ID, model and session, submit them through `Fixture` and compare
 * the returned outcome with the scheduler's and the ledger's own state. Submission order matters
 * throughout, because it decides which request heads its model's queue. `FaultyLedger` stands
 * between scheduler and ledger where a test needs a reservation to fail. The last test runs the
 * same calls from several threads and checks that nothing remains.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELCore/Admission/LocalRequestAdmissionScheduler.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Admission/RequestMemoryTestProfile.h"

using namespace korvel;

namespace {

// 2^30 bytes. The unsigned 64-bit type keeps products such as `100 * GiB` from overflowing.
constexpr std::uint64_t GiB = 1073741824ULL;
using Reason = LocalRequestQueueReason;
using Failure = LocalRequestMemoryError::Code;
// 64 hexadecimal digits, the length of a SHA-256 digest. A shorter text such as "abc" is refused
// as an invalid profile in a test below.
const std::string fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const UUID sessionA = UUID::random();
const UUID sessionB = UUID::random();

// Each call draws a new request ID, so two calls with the same arguments still give distinct
// requests. The figures leave ample room: 100 prompt tokens and 1000 output tokens fit a context
// of 8192, so a test that wants a refusal changes a single field.
LocalRequestAdmissionRequest request(const std::string& model, const UUID& session = sessionA) {
    LocalRequestAdmissionRequest value;
    value.requestID = UUID::random();
    value.sessionID = session;
    value.modelID = model;
    value.revision = "r1";
    value.requestedMaxOutputTokens = 1000;
    value.exactPromptTokens = 100;
    value.transmittedTextSHA256 = fingerprint;
    value.validatedModelContextTokens = 8192;
    value.runtimeOutputCapTokens = 262144;
    value.profile = smallRequestMemoryProfile();
    value.incremental = true;
    return value;
}

// A ledger over `budget` bytes (64 GiB machine, 4 GiB system reserve) and a scheduler over it
// that keeps 1 GiB of headroom beyond each request.
struct Fixture {
    // Must stay declared before `scheduler`: members are initialised in declaration order, and the
    // scheduler's initialiser reads this pointer.
    std::shared_ptr<LocalMemorySafetyManager> ledger;
    LocalRequestAdmissionScheduler scheduler;

    explicit Fixture(std::uint64_t budget = 8 * GiB)
        : ledger(std::make_shared<LocalMemorySafetyManager>(64 * GiB, budget, 4 * GiB, LocalMemoryPressure::normal)),
          scheduler(ledger, GiB) {}

    // `at` becomes the record's `enqueuedAt` if the request has to wait. Tests that do not look at
    // the time leave it at 10.
    LocalRequestSchedulingOutcome submit(const LocalRequestAdmissionRequest& value, double at = 10) {
        return scheduler.submit(value, Date{at});
    }
    // Takes the whole identity from `value`, so a test can present a wrong one by altering a copy.
    // The 1000 tokens equal what `request` asks for, so this suits requests admitted with their
    // full budget.
    bool activate(const LocalRequestAdmissionRequest& value) {
        return scheduler.activateRequest(value.requestID, value.sessionID, value.modelID, value.revision,
                                         value.transmittedTextSHA256, 1000);
    }
};

// Keeps the order of the admissions, so comparing the result with a list also checks who went
// first.
std::vector<UUID> admittedIDs(const LocalRequestReevaluation& reevaluation) {
    std::vector<UUID> ids;
    for (const auto& admission : reevaluation.admissions) ids.push_back(admission.requestID);
    return ids;
}

std::vector<std::int64_t> positions(const std::vector<LocalRequestQueueRecord>& records) {
    std::vector<std::int64_t> values;
    for (const auto& record : records) values.push_back(record.position);
    return values;
}

// `E` cannot be deduced from `typename E::Code`, so each call has to name the error type.
template <class E>
void expectThrowsCode(const std::function<void()>& call, typename E::Code code) {
    const auto error = test::thrownError<E>(call);
    // Guards the dereference below. A failed ASSERT returns from this helper only; the calling
    // test goes on.
    ASSERT_TRUE(error) << "no error";
    EXPECT_EQ(error->code, code);
}

// Passes every call to a real ledger, but lets a test make the reservation of chosen requests
// fail with an error of its choice.
class FaultyLedger final : public LocalMemoryLedger {
public:
    explicit FaultyLedger(std::shared_ptr<LocalMemoryLedger> inner) : inner_(std::move(inner)) {}
    // Keyed by request ID. The function is run for its throw: if it returns normally, the
    // reservation goes on to the real ledger as usual.
    std::map<UUID, std::function<void()>> failures;

    void setPressure(LocalMemoryPressure pressure) override { inner_->setPressure(pressure); }
    void setConfiguredMaxBytes(std::uint64_t bytes) override { inner_->setConfiguredMaxBytes(bytes); }
    bool configureProtectedFallback(const std::optional<LocalMemoryEnvelope>& envelope) override {
        return inner_->configureProtectedFallback(envelope);
    }
    bool commitProtectedFallbackLoad(const std::string& modelID, const std::string& revision) override {
        return inner_->commitProtectedFallbackLoad(modelID, revision);
    }
    std::optional<LocalMemoryEnvelope> protectedFallbackEnvelope() override { return inner_->protectedFallbackEnvelope(); }
    LocalMemoryAdmissionRecord reserveLoad(const std::string& modelID, const std::string& revision,
                                           const std::optional<LocalMemoryEnvelope>& envelope) override {
        return inner_->reserveLoad(modelID, revision, envelope);
    }
    bool commit(const UUID& reservationID) override { return inner_->commit(reservationID); }
    void releaseReservation(const UUID& reservationID) override { inner_->releaseReservation(reservationID); }
    void releaseCommitment(const std::string& modelID) override { inner_->releaseCommitment(modelID); }
    std::optional<LocalMemoryLedgerSnapshot> snapshot() override { return inner_->snapshot(); }
    std::optional<LocalMemorySafetySnapshot> detailedSnapshot() override { return inner_->detailedSnapshot(); }
    LocalRequestOutputBudgetAdmission reserveRequestOutputBudget(const LocalRequestOutputBudgetArguments& arguments) override {
        // Runs before the inner call, so when it throws, the real ledger has reserved nothing for
        // this request.
        if (const auto failure = failures.find(arguments.requestID); failure != failures.end()) failure->second();
        return inner_->reserveRequestOutputBudget(arguments);
    }
    bool activateRequest(const UUID& requestID, const std::string& modelID, const std::string& revision,
                         const std::string& sha, std::int64_t maximumOutputTokens) override {
        return inner_->activateRequest(requestID, modelID, revision, sha, maximumOutputTokens);
    }
    bool validateActiveRequestCompletion(const UUID& requestID, std::int64_t prompt, std::int64_t generated) override {
        return inner_->validateActiveRequestCompletion(requestID, prompt, generated);
    }
    bool cancelPreparedRequest(const UUID& requestID) override { return inner_->cancelPreparedRequest(requestID); }
    bool consumeCancellationMark(const UUID& requestID) override { return inner_->consumeCancellationMark(requestID); }
    void releaseRequest(const UUID& requestID) override { inner_->releaseRequest(requestID); }
    std::optional<std::uint64_t> requestGrowthBytes(const UUID& requestID, std::int64_t generated) override {
        return inner_->requestGrowthBytes(requestID, generated);
    }
    bool growRequest(const UUID& requestID, std::uint64_t requiredBytes) override {
        return inner_->growRequest(requestID, requiredBytes);
    }
    std::optional<std::uint64_t> requestReservationBytes(const UUID& requestID) override {
        return inner_->requestReservationBytes(requestID);
    }
    LocalExternalRequestMemoryAdmission reserveExternalRequest(const UUID& requestID, std::uint64_t bytes) override {
        return inner_->reserveExternalRequest(requestID, bytes);
    }
    LocalExternalRequestMemoryAdmission resizeExternalRequest(const UUID& requestID, std::uint64_t bytes,
                                                              std::uint64_t observed) override {
        return inner_->resizeExternalRequest(requestID, bytes, observed);
    }
    bool reserveExternalRequestBytes(const UUID& requestID, std::uint64_t bytes) override {
        return inner_->reserveExternalRequestBytes(requestID, bytes);
    }
    void releaseExternalRequest(const UUID& requestID) override { inner_->releaseExternalRequest(requestID); }

private:
    std::shared_ptr<LocalMemoryLedger> inner_;
};

}  // namespace

TEST(LocalRequestAdmissionScheduler, RequestsOfOneModelRunOneAfterAnother) {
    Fixture f;
    const auto first = request("M"), second = request("M"), third = request("M");
    const auto admitted = f.submit(first);
    ASSERT_TRUE(admitted.isAdmitted());
    // The full request is granted: 1000 is below both the 8192 - 100 = 8092 tokens left in the
    // context and the runtime cap of 262144.
    EXPECT_EQ(admitted.admission()->budget.effectiveOutputTokens, 1000);

    // Memory would suffice, but the second waits behind the first and holds no reservation.
    const auto waiting = f.submit(second, 11);
    ASSERT_FALSE(waiting.isAdmitted());
    EXPECT_EQ(*waiting.queueRecord(),
              (LocalRequestQueueRecord{second.requestID, sessionA, "M", "r1", 1, Reason::waitingForEarlierRequest, Date{11}}));
    EXPECT_FALSE(f.ledger->requestReservationBytes(second.requestID));
    // Positions count only those waiting. The first request is admitted and has left the line, so
    // the third to arrive is second in it.
    EXPECT_EQ(f.submit(third, 12).queueRecord()->position, 2);
    // The stored outcome equals the one returned by `submit`, position and time included, so a
    // caller can ask again later without losing anything.
    EXPECT_EQ(f.scheduler.outcome(second.requestID), waiting);

    // Another model is not held back.
    EXPECT_TRUE(f.submit(request("N")).isAdmitted());

    // Releasing the first lets both waiting requests in, in order.
    const auto reevaluation = f.scheduler.releaseRequestAndReevaluate(first.requestID);
    // Both enter in a single pass. A prepared request holds back a new submission for its model,
    // but it does not stop a re-examination from admitting the next head.
    EXPECT_EQ(admittedIDs(reevaluation), (std::vector<UUID>{second.requestID, third.requestID}));
    EXPECT_TRUE(reevaluation.dropped.empty());
    EXPECT_FALSE(f.ledger->requestReservationBytes(first.requestID));
    EXPECT_TRUE(f.ledger->requestReservationBytes(third.requestID));
    EXPECT_EQ(f.scheduler.outcome(second.requestID)->admission()->requestID, second.requestID);
    // A released request is forgotten altogether: neither an admission nor a queue record is left
    // to report.
    EXPECT_FALSE(f.scheduler.outcome(first.requestID));
    // `std::nullopt` asks for the queues of all models, where a name would ask for one.
    EXPECT_TRUE(f.scheduler.queueSnapshot(std::nullopt).empty());

    // A release without a recorded model re-examines nothing.
    EXPECT_TRUE(admittedIDs(f.scheduler.releaseRequestAndReevaluate(UUID::random())).empty());
}

TEST(LocalRequestAdmissionScheduler, RefusedRequestsWaitWithTheirReason) {
    Fixture f(GiB / 2);  // less than the headroom: nothing fits
    const auto starved = request("b"), behind = request("b"), last = request("b");
    const auto first = f.submit(starved, 1);
    EXPECT_EQ(first.queueRecord()->position, 1);
    EXPECT_EQ(first.queueRecord()->reason, Reason::waitingForMemory);
    // Only the head carries the memory reason. This one stands behind it and so names the earlier
    // request, although memory is just as short for it.
    EXPECT_EQ(f.submit(behind, 2).queueRecord()->reason, Reason::waitingForEarlierRequest);
    f.submit(last, 3);

    const auto picture = f.scheduler.queueSnapshot("b");
    EXPECT_EQ(positions(picture), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(picture[0].reason, Reason::waitingForMemory);
    EXPECT_EQ(picture[1].reason, Reason::waitingForEarlierRequest);
    EXPECT_EQ(picture[2].reason, Reason::waitingForEarlierRequest);
    EXPECT_TRUE(f.scheduler.queueSnapshot("unknown").empty());

    // Under pressure the reason says so, and the stored reason follows the latest refusal.
    EXPECT_TRUE(f.scheduler.setConfiguredMaxBytesAndReevaluate(8 * GiB).admissions.size() == 3);
    // The three requests admitted just above are never activated, so they stay prepared and make
    // up the `preparedRequestCount` of 3 checked below.
    const auto early = request("b"), later = request("a"), behindEarly = request("b");
    f.scheduler.setPressureAndReevaluate(LocalMemoryPressure::critical);
    // Submitted first but stamped 5, while the next is stamped 4. The two orders differ on
    // purpose: the snapshot's oldest time has to come from the stamps, not from who was submitted
    // first.
    EXPECT_EQ(f.submit(later, 5).queueRecord()->reason, Reason::waitingForPressureRecovery);
    // Model "b" still has three prepared requests, yet the head of its queue names the pressure
    // and not an earlier request.
    EXPECT_EQ(f.submit(early, 4).queueRecord()->reason, Reason::waitingForPressureRecovery);
    f.submit(behindEarly, 6);

    const auto snapshot = f.scheduler.schedulerSnapshot(Date{20});
    EXPECT_EQ(snapshot.queuedRequestCount, 3);
    EXPECT_EQ(snapshot.preparedRequestCount, 3);
    EXPECT_EQ(snapshot.queuedByModel, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
    // Two heads, one for each model, report the pressure; `behindEarly` reports the request ahead
    // of it. The keys are the reasons' names, not numbers.
    EXPECT_EQ(snapshot.queuedByReason, (std::map<std::string, std::int64_t>{
                                           {"waitingForEarlierRequest", 1}, {"waitingForPressureRecovery", 2}}));
    EXPECT_EQ(snapshot.oldestQueuedAt, Date{4});

    // Back to normal: heads are admitted in ascending model order, one after another, regardless
    // of the prepared requests of the same model.
    const auto recovered = f.scheduler.setPressureAndReevaluate(LocalMemoryPressure::normal);
    // "a" comes before "b" although its request has the later time stamp. Within "b" the order of
    // submission holds.
    EXPECT_EQ(admittedIDs(recovered), (std::vector<UUID>{later.requestID, early.requestID, behindEarly.requestID}));
}

TEST(LocalRequestAdmissionScheduler, RecordsEncodeTheirKeysInDeclarationOrder) {
    // 12.5 has an exact binary form, so the equality checks after encoding and decoding need no
    // tolerance.
    const LocalRequestQueueRecord record{UUID::random(), UUID::random(), "M", "r", 2, Reason::waitingForMemory, Date{12.5}};
    const auto ordered = toOrderedJSON(record);
    std::vector<std::string> keys;
    // Walks the keys in the order in which the object stores them; the list compared below is
    // therefore a check of order as well as of names.
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"requestID", "sessionID", "modelID", "revision", "position", "reason",
                                              "enqueuedAt"}));
    EXPECT_EQ(ordered["enqueuedAt"], 12.5);
    EXPECT_EQ(decodeJSONText<LocalRequestQueueRecord>(ordered.dump()), record);
    EXPECT_EQ(std::hash<LocalRequestQueueRecord>{}(record), std::hash<LocalRequestQueueRecord>{}(record));

    Fixture f;
    const auto empty = f.scheduler.schedulerSnapshot(Date{7});
    // With nothing queued, "oldestQueuedAt" is left out instead of being written as null, while
    // the empty maps are still written.
    EXPECT_EQ(toOrderedJSON(empty).dump(),
              R"({"policyVersion":1,"capturedAt":7.0,"queuedRequestCount":0,"preparedRequestCount":0,)"
              R"("queuedByModel":{},"queuedByReason":{}})");
    EXPECT_EQ(decodeJSONText<LocalRequestSchedulerSnapshot>(toOrderedJSON(empty).dump()), empty);
    // The counts and maps are required, so their absence is an error. The line above shows that a
    // missing "oldestQueuedAt" is accepted.
    EXPECT_THROW(decodeJSONText<LocalRequestSchedulerSnapshot>(R"({"policyVersion":1,"capturedAt":7})"), DecodingError);

    // This one is admitted at once, so its default time of 10 does not count. The second waits
    // behind it, and its 3 becomes "oldestQueuedAt".
    f.submit(request("M"));
    f.submit(request("M"), 3);
    const auto busy = f.scheduler.schedulerSnapshot(Date{8});
    EXPECT_EQ(toOrderedJSON(busy).dump(),
              R"({"policyVersion":1,"capturedAt":8.0,"queuedRequestCount":1,"preparedRequestCount":1,)"
              R"("queuedByModel":{"M":1},"queuedByReason":{"waitingForEarlierRequest":1},"oldestQueuedAt":3.0})");
    // Decodes the output of `toJSON` this time, where the empty snapshot went through
    // `toOrderedJSON`; the reader accepts both.
    EXPECT_EQ(decodeJSONText<LocalRequestSchedulerSnapshot>(toJSON(busy).dump()), busy);
    EXPECT_NE(std::hash<LocalRequestSchedulerSnapshot>{}(busy), std::hash<LocalRequestSchedulerSnapshot>{}(empty));
}

TEST(LocalRequestAdmissionScheduler, ActivationNeedsTheSubmittingSession) {
    Fixture f;
    const auto value = request("M");
    f.submit(value);
    // The copy keeps the request ID, so the session is the only thing that can make the activation
    // fail.
    auto stranger = value;
    stranger.sessionID = sessionB;
    EXPECT_FALSE(f.activate(stranger));
    EXPECT_TRUE(f.scheduler.outcome(value.requestID)->isAdmitted());
    EXPECT_FALSE(f.scheduler.activateRequest(value.requestID, sessionA, "M", "r2", fingerprint, 1000));  // ledger refuses
    // Neither refusal has used up the admission. The request is still prepared, which is why the
    // correct activation below can succeed.
    EXPECT_EQ(f.scheduler.schedulerSnapshot(Date{}).preparedRequestCount, 1);

    EXPECT_TRUE(f.activate(value));
    // Activation works once: the first call moved the request out of the prepared ones, so the
    // same arguments now match nothing.
    EXPECT_FALSE(f.activate(value));
    EXPECT_FALSE(f.scheduler.outcome(value.requestID));
    EXPECT_EQ(f.scheduler.schedulerSnapshot(Date{}).preparedRequestCount, 0);

    // An active request cannot be cancelled and keeps its model busy until released.
    EXPECT_FALSE(f.scheduler.cancel(value.requestID).cancelled);
    const auto next = request("M");
    // No request is prepared any more, so it is the active one that this submission waits for.
    EXPECT_EQ(f.submit(next).queueRecord()->reason, Reason::waitingForEarlierRequest);
    EXPECT_EQ(admittedIDs(f.scheduler.releaseRequestAndReevaluate(value.requestID, "M")),
              (std::vector<UUID>{next.requestID}));
}

TEST(LocalRequestAdmissionScheduler, Cancellation) {
    Fixture f;
    const auto prepared = request("M"), queued = request("M");
    f.submit(prepared);
    f.submit(queued);

    // A queued request leaves its queue without the ledger hearing of it.
    EXPECT_TRUE(f.scheduler.cancel(queued.requestID).cancelled);
    // A mark left in the ledger would mean that the cancellation had been passed on, although the
    // ledger never held a reservation for this request.
    EXPECT_FALSE(f.ledger->consumeCancellationMark(queued.requestID));
    // `cancelQueued` answers only for requests that are in a queue, so a repeat reports false.
    // `cancel` behaves differently for an ID it does not know, as the early cancellation below
    // shows.
    EXPECT_FALSE(f.scheduler.cancelQueued(queued.requestID).cancelled);
    EXPECT_TRUE(f.scheduler.queueSnapshot(std::nullopt).empty());

    // A prepared one gives its reservation back.
    EXPECT_TRUE(f.scheduler.cancel(prepared.requestID).cancelled);
    EXPECT_FALSE(f.ledger->requestReservationBytes(prepared.requestID));
    EXPECT_FALSE(f.scheduler.outcome(prepared.requestID));
    EXPECT_TRUE(f.submit(request("M")).isAdmitted());  // the model is free again

    // A request cancelled before it arrives is refused on arrival, even behind a queue, and
    // leaves nothing behind.
    const auto early = request("M");
    // The ID has not been submitted yet, but the call still reports success, because the
    // cancellation is remembered and takes effect on arrival.
    EXPECT_TRUE(f.scheduler.cancel(early.requestID).cancelled);
    // The request submitted a few lines above keeps "M" busy, so this one would otherwise be
    // queued. The refusal shows that the cancellation is looked up before the request joins a
    // queue.
    expectThrowsCode<LocalRequestMemoryError>([&] { f.submit(early); }, Failure::requestCancelled);
    EXPECT_FALSE(f.scheduler.outcome(early.requestID));
    EXPECT_FALSE(f.ledger->requestReservationBytes(early.requestID));
    EXPECT_TRUE(f.scheduler.queueSnapshot(std::nullopt).empty());
}

TEST(LocalRequestAdmissionScheduler, RequestsThatCanNeverBeAdmittedAreRefusedAtSubmission) {
    Fixture f;
    const auto prepared = request("M"), queued = request("M");
    f.submit(prepared);
    f.submit(queued);
    // Taken before the refused submissions and compared at the end, so a refused request that
    // slipped into a queue or shifted a position would show.
    const auto before = f.scheduler.queueSnapshot(std::nullopt);

    // An ID counts as taken both while it waits and, in the next line, once it is prepared.
    expectThrowsCode<LocalRequestMemoryError>([&] { f.submit(queued); }, Failure::duplicateRequest);
    expectThrowsCode<LocalRequestMemoryError>([&] { f.submit(prepared); }, Failure::duplicateRequest);

    auto badFingerprint = request("M");
    badFingerprint.transmittedTextSHA256 = "abc";
    auto noProfile = request("M");
    noProfile.profile.allocationStepTokens = 0;
    // Model "M" is busy, so a sound request would simply wait here. These are refused at once, not
    // when their turn comes.
    expectThrowsCode<LocalRequestMemoryError>([&] { f.submit(badFingerprint); }, Failure::invalidProfile);
    expectThrowsCode<LocalRequestMemoryError>([&] { f.submit(noProfile); }, Failure::invalidProfile);

    struct Case {
        const char* name;
        // Changes one field of an otherwise valid request, so the expected code can only stem from
        // that field.
        std::function<void(LocalRequestAdmissionRequest&)> change;
        KORVELOutputBudgetError::Code code;
    };
    const std::vector<Case> cases = {
        {"negative maximum", [](auto& r) { r.requestedMaxOutputTokens = -1; }, KORVELOutputBudgetError::Code::invalidRequestedMaximum},
        {"negative prompt", [](auto& r) { r.exactPromptTokens = -1; }, KORVELOutputBudgetError::Code::invalidExactPromptTokens},
        {"empty context", [](auto& r) { r.validatedModelContextTokens = 0; }, KORVELOutputBudgetError::Code::invalidModelContext},
        {"no runtime cap", [](auto& r) { r.runtimeOutputCapTokens = 0; }, KORVELOutputBudgetError::Code::invalidRuntimeCap},
    };
    for (const auto& c : cases) {
        auto value = request("M");
        c.change(value);
        expectThrowsCode<KORVELOutputBudgetError>([&] { f.submit(value); }, c.code);
        // Refused the same way where nothing is queued ahead of it.
        value.modelID = "empty";
        // The ID is the same as in the refused call above. Getting the budget error again, and not
        // `duplicateRequest`, shows that the first refusal recorded nothing.
        expectThrowsCode<KORVELOutputBudgetError>([&] { f.submit(value); }, c.code);
    }
    EXPECT_EQ(f.scheduler.queueSnapshot(std::nullopt), before);
    // The pending total equals the reservation of the one prepared request, so none of the refused
    // ones left bytes behind.
    EXPECT_EQ(f.ledger->snapshot()->pendingReservationBytes, *f.ledger->requestReservationBytes(prepared.requestID));
}

TEST(LocalRequestAdmissionScheduler, APromptThatFillsTheContextIsRefusedAtSubmission) {
    Fixture f;
    const auto running = request("M");
    f.submit(running);
    // "M" has a request ahead and "empty" has none, so the refusal is checked both where the
    // request would have to wait and where it would be examined at once.
    for (const std::string model : {"M", "empty"}) {
        auto full = request(model);
        // Equal to the validated context: 8192 - 8192 leaves no token for output.
        full.exactPromptTokens = 8192;
        expectThrowsCode<KORVELOutputBudgetError>([&] { f.submit(full); }, KORVELOutputBudgetError::Code::contextExhausted);
        EXPECT_FALSE(f.scheduler.outcome(full.requestID)) << model;
    }
    EXPECT_TRUE(f.scheduler.queueSnapshot(std::nullopt).empty());
    auto oneLeft = request("empty");
    // One below the limit: 8192 - 8191 = 1, so the request is admitted with a budget of 1 token
    // although it asks for 1000.
    oneLeft.exactPromptTokens = 8191;
    const auto admitted = f.submit(oneLeft);
    ASSERT_TRUE(admitted.isAdmitted());
    EXPECT_EQ(admitted.admission()->budget.effectiveOutputTokens, 1);
}

TEST(LocalRequestAdmissionScheduler, TakingAwayWhatHeldAQueueReexaminesIt) {
    Fixture f;
    // A head that no memory admits (it asks for more headroom than the machine has), and a
    // request behind it that would fit.
    const auto hungry = [](const std::string& model, const UUID& session = sessionA) {
        auto value = request(model, session);
        // Overrides the scheduler's usual 1 GiB for this request. At 100 GiB against a 64 GiB
        // machine, it stays refused whatever else is released.
        value.reservedHeadroomBytes = 100 * GiB;
        return value;
    };
    const auto head = hungry("M"), next = request("M"), last = request("M");
    // The reason matters for the rest: the model is idle, so this head is held by memory alone and
    // nothing but its removal can free the queue.
    EXPECT_EQ(f.submit(head).queueRecord()->reason, Reason::waitingForMemory);
    f.submit(next);
    f.submit(last);

    // Cancelling the head admits the next requests at once, with no other call.
    const auto cancelled = f.scheduler.cancel(head.requestID);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(admittedIDs(cancelled.reevaluation), (std::vector<UUID>{next.requestID, last.requestID}));
    EXPECT_TRUE(f.scheduler.outcome(next.requestID)->isAdmitted());

    // Invalidating the Session of a head does the same for that queue.
    const auto otherHead = hungry("N"), otherNext = request("N", sessionB);
    // The head belongs to `sessionA` and the request behind it to `sessionB`, so the removal below
    // takes the head and leaves its follower to be admitted.
    f.submit(otherHead);
    f.submit(otherNext);
    const auto removal = f.scheduler.removeQueuedRequests(sessionA);
    // `next` and `last` also belong to `sessionA`, but they are prepared by now and therefore not
    // among the removed.
    EXPECT_EQ(removal.removed, (std::vector<UUID>{otherHead.requestID}));
    EXPECT_EQ(admittedIDs(removal.reevaluation), (std::vector<UUID>{otherNext.requestID}));

    // Removing a request behind the head changes nothing for the head.
    const auto stuck = hungry("O"), middle = request("O"), tail = request("O");
    for (const auto* value : {&stuck, &middle, &tail}) f.submit(*value);
    const auto fromMiddle = f.scheduler.cancelQueued(middle.requestID);
    EXPECT_TRUE(fromMiddle.cancelled);
    // `tail` would fit, yet it is not let past: a queue moves only through its head, and `stuck`
    // is still there.
    EXPECT_TRUE(fromMiddle.reevaluation.admissions.empty());
    EXPECT_EQ(f.scheduler.queueSnapshot("O").size(), 2u);

    // Cancelling a prepared request frees its model for the queue behind it.
    const auto prepared = request("P"), behind = request("P");
    ASSERT_TRUE(f.submit(prepared).isAdmitted());
    EXPECT_EQ(f.submit(behind).queueRecord()->reason, Reason::waitingForEarlierRequest);
    const auto freed = f.scheduler.cancel(prepared.requestID);
    EXPECT_TRUE(freed.cancelled);
    // The cancellation itself carries the admission in its result, so the caller needs no separate
    // `reevaluate` to learn of it.
    EXPECT_EQ(admittedIDs(freed.reevaluation), (std::vector<UUID>{behind.requestID}));
}

TEST(LocalRequestAdmissionScheduler, AHeadThatFailsDoesNotStallItsQueue) {
    // Built with the same figures as the default `Fixture`, which cannot be used here because the
    // scheduler must see the wrapper instead of the real ledger.
    auto real = std::make_shared<LocalMemorySafetyManager>(64 * GiB, 8 * GiB, 4 * GiB, LocalMemoryPressure::normal);
    auto ledger = std::make_shared<FaultyLedger>(real);
    LocalRequestAdmissionScheduler scheduler(ledger, GiB);
    const auto running = request("a"), cancelled = request("a"), invalid = request("a"), fine = request("a");
    const auto broken = request("b"), behindBroken = request("b"), other = request("c");
    scheduler.submit(running, Date{1});
    // All three carry the same time, so their places in the queue can only come from the order of
    // these calls.
    for (const auto* value : {&cancelled, &invalid, &fine}) scheduler.submit(*value, Date{2});

    // Its own faults drop the head, which is reported; the next head is admitted.
    ledger->failures[cancelled.requestID] = [] { throw LocalRequestMemoryError(Failure::requestCancelled); };
    // The faults are set only after the requests were queued. They strike when the re-examination
    // tries to reserve memory for each head in turn.
    ledger->failures[invalid.requestID] = [] {
        throw KORVELOutputBudgetError(KORVELOutputBudgetError::Code::invalidModelContext);
    };
    const auto result = scheduler.releaseRequestAndReevaluate(running.requestID);
    // One pass goes through the whole queue: `cancelled` throws and is dropped, `invalid` throws
    // and is dropped, and `fine` becomes the head and is admitted.
    EXPECT_EQ(admittedIDs(result), (std::vector<UUID>{fine.requestID}));
    // An ASSERT, since the lines below index both elements.
    ASSERT_EQ(result.dropped.size(), 2u);
    EXPECT_EQ(result.dropped[0].requestID, cancelled.requestID);
    EXPECT_EQ(result.dropped[0].sessionID, sessionA);
    EXPECT_EQ(result.dropped[0].description(), LocalRequestMemoryError(Failure::requestCancelled).description());
    // The two drops hold different error types, so `error` is a variant; `std::get` would throw if
    // the wrong type had been stored.
    EXPECT_EQ(std::get<KORVELOutputBudgetError>(result.dropped[1].error).code,
              KORVELOutputBudgetError::Code::invalidModelContext);
    EXPECT_FALSE(scheduler.outcome(cancelled.requestID));

    // Other errors end the re-examination with the head still queued; admissions made before it
    // stay recorded.
    scheduler.setPressureAndReevaluate(LocalMemoryPressure::critical);
    // Under critical pressure these three stay queued, which leaves them for the failing pass
    // below. "c" is submitted before "b", but the pass takes the models in ascending order.
    scheduler.submit(other, Date{3});
    scheduler.submit(broken, Date{3});
    scheduler.submit(behindBroken, Date{3});
    // Neither of the two error types that drop a head, so the scheduler passes it on to the
    // caller.
    ledger->failures[broken.requestID] = [] { throw std::runtime_error("disk on fire"); };
    // An empty function injects no fault: a reservation for `other` would succeed if the pass
    // reached it.
    ledger->failures[other.requestID] = [] {};
    EXPECT_THROW(scheduler.setPressureAndReevaluate(LocalMemoryPressure::normal), std::runtime_error);
    EXPECT_TRUE(scheduler.outcome(fine.requestID)->isAdmitted());
    // `broken` still heads its queue, so a passing fault costs the request neither its place nor
    // its record.
    EXPECT_EQ(scheduler.queueSnapshot("b")[0].requestID, broken.requestID);
    ledger->failures.erase(broken.requestID);
    // With the fault gone, a plain retry finishes what was interrupted: both requests of "b", then
    // "c", which the failed pass had not reached.
    EXPECT_EQ(admittedIDs(scheduler.reevaluate(std::nullopt)),
              (std::vector<UUID>{broken.requestID, behindBroken.requestID, other.requestID}));
}

TEST(LocalRequestAdmissionScheduler, UnformableTotalsLeaveHeadsWaitingForMemory) {
    Fixture f;
    const auto prepared = request("a"), waitingA = request("a"), preparedB = request("b"), waitingB = request("b");
    // Submission order makes the first request of each model prepared and the second one queued
    // behind it.
    for (const auto* value : {&prepared, &waitingA, &preparedB, &waitingB}) f.submit(*value);

    // A model loaded beyond a lowered maximum: the ledger cannot form its totals.
    const auto load = f.ledger->reserveLoad("L", "r", LocalMemoryEnvelope{"L", "r", 6 * GiB, "e", false});
    // The 6 GiB are committed while the maximum is still 8 GiB. Lowering it to 2 GiB afterwards
    // puts the commitment above the limit, a state that a new load could not be used to reach.
    ASSERT_TRUE(f.ledger->commit(*load.reservationID));
    const auto lowered = f.scheduler.setConfiguredMaxBytesAndReevaluate(2 * GiB);
    EXPECT_TRUE(lowered.admissions.empty());
    // Totals that cannot be formed count as a lack of memory, not as a fault of the request, so
    // the heads keep their places instead of being dropped.
    EXPECT_TRUE(lowered.dropped.empty());
    // Both were queued behind a prepared request of their model; the re-examination has since
    // replaced that reason with the memory one.
    for (const auto& record : f.scheduler.queueSnapshot(std::nullopt)) EXPECT_EQ(record.reason, Reason::waitingForMemory);
    // Both heads still wait, and the release of the prepared one admits nothing yet.
    EXPECT_TRUE(f.scheduler.releaseRequestAndReevaluate(prepared.requestID).admissions.empty());

    // Goes straight to the ledger, so the scheduler does not hear of it and the next line has to
    // ask for a re-examination. The maximum is still 2 GiB; only the 6 GiB load has gone.
    f.ledger->releaseCommitment("L");
    EXPECT_EQ(admittedIDs(f.scheduler.reevaluate(std::nullopt)), (std::vector<UUID>{waitingA.requestID, waitingB.requestID}));
}

TEST(LocalRequestAdmissionScheduler, RemovingASessionsQueueKeepsOthersInOrder) {
    Fixture f;
    const auto preparedB = request("b"), mineB = request("b"), theirsB = request("b", sessionB);
    const auto preparedA = request("a", sessionB), theirsA = request("a", sessionB), mineA = request("a");
    // The order sets up both cases: in "b" the queue is headed by a request of `sessionA`, in "a"
    // by one of `sessionB` with a request of `sessionA` behind it.
    for (const auto* value : {&preparedB, &mineB, &theirsB, &preparedA, &theirsA, &mineA}) f.submit(*value);

    const auto removal = f.scheduler.removeQueuedRequests(sessionA);
    // Reported in ascending model order, "a" before "b", although the request for "b" was
    // submitted first.
    EXPECT_EQ(removal.removed, (std::vector<UUID>{mineA.requestID, mineB.requestID}));
    // The head of "b" went, so its queue was re-examined; "a" kept its head.
    EXPECT_EQ(admittedIDs(removal.reevaluation), (std::vector<UUID>{theirsB.requestID}));
    const auto left = f.scheduler.queueSnapshot(std::nullopt);
    ASSERT_EQ(left.size(), 1u);
    // A re-examination of "a" would have admitted this head, since prepared requests do not hold
    // one back there. That it still waits shows that its queue was left alone.
    EXPECT_EQ(left[0].requestID, theirsA.requestID);
    EXPECT_EQ(positions(left), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(f.scheduler.outcome(preparedB.requestID)->isAdmitted());  // prepared requests stay
    // The first call took all of this session's waiting requests, so a repeat removes nothing and
    // raises no error.
    EXPECT_TRUE(f.scheduler.removeQueuedRequests(sessionA).removed.empty());
}

TEST(LocalRequestAdmissionScheduler, ConcurrentCallersLeakNothing) {
    Fixture f;
    // 8 threads with 40 requests each make 320 submissions.
    constexpr int threads = 8, perThread = 40;
    // Sized before the threads start and never resized afterwards. Each thread appends only to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<UUID>> submitted(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run; a
        // reference would let them read another thread's index.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Spreads the requests over the models "a", "b" and "c" and makes the threads
                // compete for them: with t = 1 and i = 4, 5 % 3 = 2 gives "c".
                const auto value = request(std::string(1, static_cast<char>('a' + (t + i) % 3)));
                f.submit(value, i);
                submitted[t].push_back(value.requestID);
                if (i % 5 == 0) {
                    // Every fifth request takes this path, at i = 0, 5 and so on up to 35, which
                    // is 8 for each thread. It may be waiting or already prepared at that moment,
                    // depending on the other threads.
                    f.scheduler.cancel(value.requestID);
                } else if (f.activate(value) || i % 2 == 0) {
                    // Reached after a successful activation, or for an even `i` even when
                    // activation failed. Odd ones that could not be activated are left as they
                    // are, so the clean-up below has real work to do.
                    f.scheduler.releaseRequestAndReevaluate(value.requestID);
                }
            }
        });
    }
    // Has to come before `submitted` is read: the join is what makes the threads' writes visible
    // here.
    for (auto& worker : workers) worker.join();

    // Ending every request, in any order, leaves no queue entry, admission or reservation behind.
    for (const auto& ids : submitted) {
        for (const auto& id : ids) {
            // Both calls are needed. Cancelling ends a request that is waiting or prepared but not
            // an active one, which only the release ends. A request admitted by one of these calls
            // was still queued, so its own turn in the loop is yet to come.
            f.scheduler.cancel(id);
            f.scheduler.releaseRequestAndReevaluate(id);
        }
    }
    const auto snapshot = f.scheduler.schedulerSnapshot(Date{});
    EXPECT_EQ(snapshot.queuedRequestCount, 0);
    EXPECT_EQ(snapshot.preparedRequestCount, 0);
    // Checked on the ledger itself, as the scheduler's counts could be zero while a reservation
    // was still held.
    EXPECT_EQ(f.ledger->snapshot()->pendingReservationBytes, 0u);
}
