/*
 * Merges streamed chunks into one batch: text is joined, reasoning updates stay separate, and only
 * the last arrival time is overwritten.
 */
#include "Application/Workspace/WorkspaceRequestRecords.h"

namespace korvel {

void PendingStreamBatch::append(std::string_view chunk, const std::optional<RuntimeReasoningOutputUpdate>& reasoningUpdate,
                                Date at) {
    text.append(chunk);
    if (reasoningUpdate) reasoningUpdates.push_back(*reasoningUpdate);
    if (!chunk.empty()) chunkCount += 1;
    if (!firstChunkAt) firstChunkAt = at;
    lastChunkAt = at;
}

}  // namespace korvel
