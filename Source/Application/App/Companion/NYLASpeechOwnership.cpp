/*
 * Filters the Reader's speech cues down to those of the one utterance the mouth follows. seed()
 * sets the state from a cue already current, and accept() then moves it on with each newer cue.
 */
#include "Companion/NYLASpeechOwnership.h"

namespace korvel {

void NYLASpeechOwnership::clear() {
    sourceID.reset();
    utteranceID.reset();
    audible = false;
    phonemeTime = -std::numeric_limits<double>::infinity();
}

bool NYLASpeechOwnership::accept(const ReaderSpeechCue& cue, const Sources& sources) {
    if (cue.revision <= revision) return false;
    // Raised before the source is looked at, so a cue of an excluded source also makes older cues
    // stale: after revision 7, a late 6 is refused.
    revision = cue.revision;
    if (!sources.contains(cue.sourceID)) {
        clear();
        return false;
    }
    using Case = ReaderSpeechCue::Kind::Case;
    // An empty optional equals no value, so nothing is owned after clear().
    const bool owned = sourceID == cue.sourceID && utteranceID == cue.utteranceID;
    switch (cue.kind.value) {
    case Case::queued:
    case Case::started:
        sourceID = cue.sourceID;
        utteranceID = cue.utteranceID;
        audible = cue.kind.value == Case::started;
        phonemeTime = -std::numeric_limits<double>::infinity();
        return true;
    case Case::paused:
    case Case::finished:
    case Case::cancelled:
        if (!owned) return false;
        // The owner stays, so a later `resumed` of the same utterance is still accepted.
        audible = false;
        return true;
    case Case::resumed:
        if (!owned) return false;
        audible = true;
        return true;
    case Case::word:
    case Case::phoneme:
        if (!owned || !audible) return false;
        if (cue.kind.value == Case::phoneme) phonemeTime = cue.uptime;
        return true;
    }
    return false;
}

void NYLASpeechOwnership::seed(const std::optional<ReaderSpeechCue>& cue, const Sources& sources) {
    clear();
    if (!cue || !sources.contains(cue->sourceID)) return;
    using Case = ReaderSpeechCue::Kind::Case;
    // Taken without comparison, so seeding can also lower the revision; without a usable cue the
    // old one stays.
    revision = cue->revision;
    sourceID = cue->sourceID;
    utteranceID = cue->utteranceID;
    switch (cue->kind.value) {
    case Case::word:
    case Case::phoneme:
    case Case::started:
    case Case::resumed:
        audible = true;
        break;
    case Case::queued:
    case Case::paused:
    case Case::finished:
    case Case::cancelled:
        audible = false;
        break;
    }
}

}  // namespace korvel
