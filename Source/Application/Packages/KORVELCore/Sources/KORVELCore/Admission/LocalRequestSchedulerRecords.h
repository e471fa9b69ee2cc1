#pragma once

// The values the request admission scheduler takes and answers: the request offered for
// admission, the outcome of a submission, the requests a re-evaluation had to drop, and the
// counts it reports for diagnostics.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Context/KORVELOutputBudgetError.h"
#include "KORVELCore/Admission/LocalRequestMemoryError.h"
#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"
#include "KORVELCore/Admission/LocalRequestOutputBudgetAdmission.h"
#include "KORVELCore/Admission/LocalRequestQueueRecord.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// One generation request offered for admission. Not encoded.
struct LocalRequestAdmissionRequest {
    UUID requestID;
    UUID sessionID;
    std::string modelID;  // the queue key
    std::string revision;
    std::int64_t requestedMaxOutputTokens = 0;  // 0 asks for the automatic maximum
    std::int64_t exactPromptTokens = 0;
    std::string transmittedTextSHA256;  // hexadecimal, either case
    std::optional<std::int64_t> validatedModelContextTokens;
    std::int64_t runtimeOutputCapTokens = 0;
    std::optional<std::uint64_t> reservedHeadroomBytes;  // absent: the scheduler's own headroom
    LocalRequestMemoryProfile profile;
    bool incremental = false;
};

// What a submission or a status query answers: the admission of a prepared request, or the
// queue record of a waiting one. Not encoded.
class LocalRequestSchedulingOutcome final {
public:
    static LocalRequestSchedulingOutcome admitted(LocalRequestOutputBudgetAdmission admission) {
        return LocalRequestSchedulingOutcome(std::move(admission));
    }
    static LocalRequestSchedulingOutcome waiting(LocalRequestQueueRecord record) {
        return LocalRequestSchedulingOutcome(std::move(record));
    }

    bool isAdmitted() const { return std::holds_alternative<LocalRequestOutputBudgetAdmission>(value_); }
    // Null unless the outcome is of that kind.
    const LocalRequestOutputBudgetAdmission* admission() const {
        return std::get_if<LocalRequestOutputBudgetAdmission>(&value_);
    }
    const LocalRequestQueueRecord* queueRecord() const { return std::get_if<LocalRequestQueueRecord>(&value_); }

    friend bool operator==(const LocalRequestSchedulingOutcome&, const LocalRequestSchedulingOutcome&) = default;

private:
    explicit LocalRequestSchedulingOutcome(std::variant<LocalRequestOutputBudgetAdmission, LocalRequestQueueRecord> value)
        : value_(std::move(value)) {}

    std::variant<LocalRequestOutputBudgetAdmission, LocalRequestQueueRecord> value_;
};

// A queued request that a re-evaluation removed because the ledger refused it for a fault of its
// own (cancelled, a duplicate, a malformed fingerprint or profile, invalid budget inputs). The
// owner fails the request's stream with `error`.
struct LocalRequestDroppedRequest {
    UUID requestID;
    UUID sessionID;
    std::string modelID;
    std::string revision;
    std::variant<LocalRequestMemoryError, KORVELOutputBudgetError> error;

    // The error's user-facing text.
    std::string description() const;
};

// What one re-evaluation did: the admissions in the order they were made, and the dropped
// requests in the order they were met.
struct LocalRequestReevaluation {
    std::vector<LocalRequestOutputBudgetAdmission> admissions;
    std::vector<LocalRequestDroppedRequest> dropped;
};

// What a cancellation did, and what re-examining the queue it changed then admitted or dropped.
struct LocalRequestCancellation {
    bool cancelled = false;
    LocalRequestReevaluation reevaluation;
};

// The queued requests a Session's invalidation removed (model by model in ascending identifier
// order, each model's in queue order), and what re-examining the queues whose head it removed
// then admitted or dropped.
struct LocalRequestSessionRemoval {
    std::vector<UUID> removed;
    LocalRequestReevaluation reevaluation;
};

// Counts of the scheduler's state for diagnostics.
struct LocalRequestSchedulerSnapshot {
    std::int64_t policyVersion = 1;
    Date capturedAt;
    std::int64_t queuedRequestCount = 0;
    std::int64_t preparedRequestCount = 0;
    std::map<std::string, std::int64_t> queuedByModel;
    std::map<std::string, std::int64_t> queuedByReason;  // by the reason's raw value
    std::optional<Date> oldestQueuedAt;                   // absent when nothing is queued

    friend bool operator==(const LocalRequestSchedulerSnapshot&, const LocalRequestSchedulerSnapshot&) = default;
};

// Keys are the field names; all but `oldestQueuedAt` are required. The ordered form lists them in
// declaration order, as the diagnostics log shows them.
OrderedJSON toOrderedJSON(const LocalRequestSchedulerSnapshot& snapshot);
JSON toJSON(const LocalRequestSchedulerSnapshot& snapshot);
void fromJSON(const JSON& json, LocalRequestSchedulerSnapshot& out);

}  // namespace korvel

template <>
struct std::hash<korvel::LocalRequestSchedulerSnapshot> {
    std::size_t operator()(const korvel::LocalRequestSchedulerSnapshot& value) const noexcept;
};
