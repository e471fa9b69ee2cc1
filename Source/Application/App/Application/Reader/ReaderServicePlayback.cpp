// The Reader's playback. Readings start nowhere yet, so the Reader stays idle.
#include "Application/Reader/ReaderService.h"

namespace korvel {

// Reads the stored activity, which none of the other methods here change.
ReaderActivity ReaderService::activity() const { return activity_(); }

// Accepts the update and changes nothing, as do the stop, activation and toggle calls below.
void ReaderService::observeMessageUpdate(const std::string&, const std::string&, bool) {}
void ReaderService::stop(ReaderPlaybackOutcome) {}
void ReaderService::recoverAfterApplicationActivation() {}
// Callers get no label for any message id.
std::optional<std::string> ReaderService::progressLabel(const std::string&) const { return std::nullopt; }
void ReaderService::toggleMessage(const std::string&, const std::string&, bool) {}

// Driver callbacks are dropped without touching any state.
void ReaderService::driverEvent(ReaderSpeechDriving&, const UUID&, const ReaderSpeechDriverEvent&) {}
void ReaderService::driverDidFinish(ReaderSpeechDriving&, const UUID&, bool) {}

}  // namespace korvel
