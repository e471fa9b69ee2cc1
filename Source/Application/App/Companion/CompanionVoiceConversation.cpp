#include "Companion/CompanionVoiceConversation.h"

#include <string_view>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

std::string CompanionVoiceConversation::dictationDraft(const Context& context, const std::string& currentDraft) const {
    if (isConversationActive()) return currentDraft;
    const std::optional<Capture> held = capture();
    if (!held || held->context != context || held->startingDraft != currentDraft) return currentDraft;
    return mergeDictatedTranscript(currentDraft, held->interruptedTranscript ? *held->interruptedTranscript : inputTranscript());
}

std::string mergeDictatedTranscript(const std::string& draft, const std::string& transcript) {
    const std::string_view heard = unicode::trimmingWhitespace(transcript);
    if (heard.empty()) return draft;
    // The trimmed draft ends where the draft does unless white space closes it.
    const std::string_view kept = unicode::trimmingWhitespace(draft);
    const bool endsInWhitespace = !draft.empty() && (kept.empty() || kept.data() + kept.size() != draft.data() + draft.size());
    std::string merged = draft;
    if (!draft.empty() && !endsInWhitespace) merged += '\n';
    merged.append(heard);
    return merged;
}

}  // namespace korvel
