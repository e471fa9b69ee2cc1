#pragma once

#include <memory>

#include "Reader/ReaderService.h"

namespace korvel {

// The application's Reader: espeak-ng through the native driver, played by a QAudioSink, with the
// given user defaults, the process's ICU locale and espeak's voice-change notifier. Waits the
// moment espeak takes to start, so that a first start already sees the voices it recommends from.
// Make it on the main thread, inside the Qt event loop's application.
std::shared_ptr<ReaderService> makeSpeakingReader(Executor& mainExecutor, std::shared_ptr<UserDefaults> userDefaults);

}  // namespace korvel
