/*
 * Installs the capture engine factory before handing control to the application delegate, whose
 * result is the exit code; makeSpeakingReader is passed on uncalled.
 */
#include "Audio/QtCaptureEngine.h"
#include "Audio/SpeakingReader.h"
#include "Companion/NativeCompanionVoiceInputDriver.h"
#include "Views/Shell/KORVELApplicationDelegate.h"

int main(int argc, char** argv) {
    // Voice input listens to the desktop's default microphone.
    korvel::NativeCompanionVoiceInputDriver::setDefaultCaptureEngineFactory([] { return std::make_unique<korvel::QtCaptureEngine>(); });
    return korvel::KORVELApplicationDelegate::main(argc, argv, korvel::makeSpeakingReader);
}
