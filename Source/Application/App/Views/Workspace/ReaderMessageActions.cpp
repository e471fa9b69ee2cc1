/*
 * Adapts the reader to the transcript's callbacks. The lambdas share one reference to `reader` and
 * ask it afresh at each call, so no reading state is kept here.
 */
#include "Views/Workspace/ReaderMessageActions.h"

#include "Reader/ReaderService.h"

namespace korvel {

MessageReaderActions readerMessageActions(ReaderService& reader) {
    MessageReaderActions actions;
    actions.isReading = [&reader](const std::string& sourceID) {
        const ReaderActivity activity = reader.activity();
        return activity.kind != ReaderActivity::Kind::idle && activity.sourceID == sourceID;
    };
    actions.isPaused = [&reader](const std::string& sourceID) { return reader.pausedSourceID() == sourceID; };
    actions.progressLabel = [&reader](const std::string& sourceID) { return reader.progressLabel(sourceID); };
    actions.toggleMessage = [&reader](const std::string& sourceID, const std::string& text, bool isStreaming) {
        reader.toggleMessage(sourceID, text, isStreaming);
    };
    actions.pauseOrResume = [&reader](const std::string& sourceID) {
        // Only a pause on this very source leads to `resume`; otherwise, also when another source
        // is paused, the call goes to `pause`.
        return reader.pausedSourceID() == sourceID ? reader.resume(sourceID) : reader.pause(sourceID);
    };
    actions.changes = &reader.changes();
    return actions;
}

}  // namespace korvel
