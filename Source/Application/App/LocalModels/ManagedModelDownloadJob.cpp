/*
 * Converts a download job to and from the JSON object that the journal stores. Both directions
 * spell out the same keys by hand, so a field added to one must be added to the other, or it is
 * lost when a saved job is read back.
 */
#include "LocalModels/ManagedModelDownloadJob.h"

namespace korvel {

JSON toJSON(const ManagedModelDownloadJob& job) {
    return JSONObjectWriter()
        .field("schemaVersion", job.schemaVersion)
        .field("jobID", job.jobID)
        .field("modelID", job.modelID)
        .field("repository", job.repository)
        .field("revision", job.revision)
        .field("manifestSHA256", job.manifestSHA256)
        .field("acknowledgementVersion", job.acknowledgementVersion)
        .field("totalBytes", job.totalBytes)
        .field("retainedBytes", job.retainedBytes)
        .field("state", job.state)
        .field("automaticResumeEnabled", job.automaticResumeEnabled)
        .field("retryCount", job.retryCount)
        .optional("lastError", job.lastError)
        .optional("nextRetryAt", job.nextRetryAt)
        .field("createdAt", job.createdAt)
        .field("updatedAt", job.updatedAt)
        .take();
}

void fromJSON(const JSON& json, ManagedModelDownloadJob& out) {
    const JSONObjectReader reader(json);
    // Decoding fills a fresh local job, so a read that throws halfway leaves `out` as the caller
    // passed it, and nothing of an older value in `out` mixes with the new one.
    ManagedModelDownloadJob job;
    // Values are only decoded here, not judged: a schema of 2 or a negative `retainedBytes`
    // passes, and `ManagedModelDownloadJournal::load` turns it away.
    reader.required("schemaVersion", job.schemaVersion);
    reader.required("jobID", job.jobID);
    reader.required("modelID", job.modelID);
    reader.required("repository", job.repository);
    reader.required("revision", job.revision);
    reader.required("manifestSHA256", job.manifestSHA256);
    reader.required("acknowledgementVersion", job.acknowledgementVersion);
    reader.required("totalBytes", job.totalBytes);
    reader.required("retainedBytes", job.retainedBytes);
    reader.required("state", job.state);
    reader.required("automaticResumeEnabled", job.automaticResumeEnabled);
    reader.required("retryCount", job.retryCount);
    reader.optional("lastError", job.lastError);
    reader.optional("nextRetryAt", job.nextRetryAt);
    reader.required("createdAt", job.createdAt);
    reader.required("updatedAt", job.updatedAt);
    out = std::move(job);
}

}  // namespace korvel
