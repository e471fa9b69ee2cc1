#pragma once

// The download journal of one model revision being installed: how far the installation got, how
// many bytes staging holds, whether it runs, waits, is paused or needs the user, and when it
// retries. Plain value; any thread. One file per revision beside the models (see
// ManagedModelDownloadJournal).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

enum class ManagedModelDownloadJobState { downloading, waitingForNetwork, retryScheduled, pausedByUser, needsAttention };

template <>
struct EnumCoding<ManagedModelDownloadJobState> {
    using S = ManagedModelDownloadJobState;
    static constexpr std::array<std::pair<S, std::string_view>, 5> cases{{
        {S::downloading, "downloading"},
        {S::waitingForNetwork, "waitingForNetwork"},
        {S::retryScheduled, "retryScheduled"},
        {S::pausedByUser, "pausedByUser"},
        {S::needsAttention, "needsAttention"},
    }};
};

struct ManagedModelDownloadJob {
    std::int64_t schemaVersion = 1;
    UUID jobID;  // the same across resumed attempts
    std::string modelID;
    std::string repository;
    std::string revision;
    std::string manifestSHA256;  // of the catalogue entry the job was started for
    std::string acknowledgementVersion;
    std::int64_t totalBytes = 0;     // the sum of the manifest's sizes
    std::int64_t retainedBytes = 0;  // staged and usable for a resume
    ManagedModelDownloadJobState state = ManagedModelDownloadJobState::downloading;
    bool automaticResumeEnabled = true;
    std::int64_t retryCount = 0;  // recoverable failures since the last completed file
    std::optional<std::string> lastError;
    std::optional<Date> nextRetryAt;
    Date createdAt;
    Date updatedAt;

    friend bool operator==(const ManagedModelDownloadJob&, const ManagedModelDownloadJob&) = default;
};

// Every key but `lastError` and `nextRetryAt` required; those two are left out when absent and
// read as absent when missing or null; unknown keys ignored. Dates follow the active
// ScopedDateCodingForm (the journal file uses ISO-8601).
JSON toJSON(const ManagedModelDownloadJob& job);
void fromJSON(const JSON& json, ManagedModelDownloadJob& out);

}  // namespace korvel
