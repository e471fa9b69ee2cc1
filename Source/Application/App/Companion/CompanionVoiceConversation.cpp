/*
 * Applies the dictation rules on top of virtual hooks: the state is read through getters such as
 * `capture` and `inputState`, and written through the store functions. A capture is usable only
 * while its context and starting draft still equal the caller's, so heard text does not land in a
 * draft it was not spoken for. Both ways of taking a capture end in `take`, which consumes it.
 */
#include "Companion/CompanionVoiceConversation.h"

#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

std::string CompanionVoiceConversation::dictationDraft(const Context& context, const std::string& currentDraft) const {
    if (isConversationActive()) return currentDraft;
    const std::optional<Capture> held = capture();
    if (!held || held->context != context || held->startingDraft != currentDraft) return currentDraft;
    // An interrupted transcript wins even when it is an empty string, because only its presence is
    // tested.
    return mergeDictatedTranscript(currentDraft, held->interruptedTranscript ? *held->interruptedTranscript : inputTranscript());
}

Task<void> CompanionVoiceConversation::start(Context context, std::string draft, std::weak_ptr<ReaderService> reader) {
    (void)context;
    (void)draft;
    (void)reader;
    co_return;
}

Task<std::optional<std::string>> CompanionVoiceConversation::finishInput() { co_return std::nullopt; }

void CompanionVoiceConversation::beginAutomaticReply(const UUID& sessionID, const UUID& requestID, const std::optional<UUID>& voiceProfileID,
                                                     bool speaksReply, const std::optional<UUID>& conversationID,
                                                     std::weak_ptr<ReaderService> reader) {
    endReview();
    cancelAutomaticReply();
    // The earlier review and reply are already gone at this point, even if nothing new is waited
    // for. An unspoken reply is still registered when it belongs to a conversation.
    if (!speaksReply && !conversationID) return;
    setReplyReader(std::move(reader));
    setReply(Reply{sessionID, requestID, voiceProfileID, std::nullopt, false, 0});
}

void CompanionVoiceConversation::cancelCapture() {
    if (isConversationActive()) {
        stopConversation(conversationStoppedMessage);
        return;
    }
    storeCapture(std::nullopt);
    cancelInput();
    storeDictationError(std::nullopt);
}

void CompanionVoiceConversation::validateCapture(const Context& context) {
    const std::optional<Capture> held = capture();
    if (!held || held->context == context) return;
    // Cancelling comes first because outside a conversation it clears the dictation error; the
    // other way round the message would be erased.
    cancelCapture();
    storeNotice(std::string(contextChangedNotice));
    storeDictationError(std::string(contextChangedNotice));
}

std::optional<std::string> CompanionVoiceConversation::take(const Context& context, const std::string& currentDraft,
                                                            std::string transcript) {
    // The capture is dropped before the text is examined, so it can be taken only once, even when
    // nothing was heard.
    storeCapture(std::nullopt);
    const std::string heard(unicode::trimmingWhitespace(transcript));
    if (heard.empty()) return std::nullopt;
    beginReview(context.sessionID, context.character);
    return mergeDictatedTranscript(currentDraft, heard);
}

std::optional<std::string> CompanionVoiceConversation::takeCompletedDraft(const Context& context, const std::string& currentDraft) {
    const std::optional<Capture> held = capture();
    if (!held || inputState() != CompanionVoiceInputState::ready) return std::nullopt;
    if (held->context != context || held->startingDraft != currentDraft) {
        cancelCapture();
        storeNotice(std::string(discardedNotice));
        // Asked only after the cancel, since cancelling may just have stopped the conversation.
        if (!isConversationActive()) storeDictationError(std::string(discardedNotice));
        return std::nullopt;
    }
    std::optional<std::string> merged = take(context, currentDraft, inputTranscript());
    if (merged) {
        storeDictationError(std::nullopt);
    } else {
        // `take` returns none only for a transcript that is empty once trimmed, so the input's own
        // explanation is preferred and the general one fills in.
        const std::string reason = inputNotice().value_or(noSpeechNotice);
        storeNotice(reason);
        if (!isConversationActive()) storeDictationError(reason);
    }
    return merged;
}

std::optional<std::string> CompanionVoiceConversation::takeInterruptedDictationDraft(const Context& context, const std::string& currentDraft) {
    if (isConversationActive()) return std::nullopt;
    const std::optional<Capture> held = capture();
    const bool failed = inputState() == CompanionVoiceInputState::failed;
    if (!held || (!failed && !held->interruptedTranscript)) return std::nullopt;
    if (failed) {
        if (const std::optional<std::string> reason = inputNotice()) storeDictationError(*reason);
    }
    // The failure shows only where its text would have gone.
    if (held->context != context || held->startingDraft != currentDraft) {
        cancelCapture();
        return std::nullopt;
    }
    // The dictation error stays set here, unlike in `takeCompletedDraft`, so a failure's reason
    // can be shown beside the text that was recovered.
    return take(context, currentDraft, held->interruptedTranscript ? *held->interruptedTranscript : inputTranscript());
}

std::string mergeDictatedTranscript(const std::string& draft, const std::string& transcript) {
    const std::string_view heard = unicode::trimmingWhitespace(transcript);
    if (heard.empty()) return draft;
    // The trimmed draft ends where the draft does unless white space closes it.
    const std::string_view kept = unicode::trimmingWhitespace(draft);
    // `kept` is a view into `draft`, so differing end pointers mean trailing white space was cut.
    // An all-blank draft is tested by emptiness, without relying on where the empty view points.
    // "Hi" and " there " give "Hi", a line break and "there"; "Hi " gives "Hi there".
    const bool endsInWhitespace = !draft.empty() && (kept.empty() || kept.data() + kept.size() != draft.data() + draft.size());
    std::string merged = draft;
    if (!draft.empty() && !endsInWhitespace) merged += '\n';
    merged.append(heard);
    return merged;
}

}  // namespace korvel
