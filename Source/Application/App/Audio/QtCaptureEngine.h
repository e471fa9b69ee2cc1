#pragma once

#include <QAudioDevice>
#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Companion/CaptureChangeHandlerSlot.h"
#include "Companion/CaptureEngine.h"

class QAudioSource;
class QIODevice;
class QMediaDevices;
class QObject;
class QThread;

namespace korvel {

// Hands `tap` one read of interleaved audio in `format` as blocks of at most `maxFrames` frames
// each (a read after a stall can hold far more than one block). Only whole frames are given.
void deliverCapturedRead(const PcmFormat& format, std::span<const std::uint8_t> bytes, std::uint32_t maxFrames,
                         const CaptureEngine::Tap& tap);

// The microphone on the desktop: a QAudioSource on the default input device, in push mode, on a
// thread of its own. The format is the device's preferred one; without a device (no sound server)
// there is none. A change of the input devices, or the source stopping with an error, calls the
// change handler (on the engine's thread). Made and driven from one thread (the main one).
class QtCaptureEngine final : public CaptureEngine {
public:
    QtCaptureEngine();
    ~QtCaptureEngine() override;

    std::optional<PcmFormat> inputFormat() override;
    void installTap(std::uint32_t bufferFrames, Tap tap) override;
    void removeTap() override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;
    void prepare() override {}
    // Throws when the device cannot be opened.
    void start() override;
    void stop() override;

private:
    // Runs `work` on the engine's thread and waits for it.
    void onEngineThread(const std::function<void()>& work);
    void readAvailable();
    void closeSource();

    QAudioDevice device_;
    std::optional<PcmFormat> format_;
    std::unique_ptr<QThread> thread_;
    QObject* context_ = nullptr;  // lives on thread_; owns what the engine makes there
    QMediaDevices* devices_ = nullptr;
    QAudioSource* source_ = nullptr;
    QIODevice* input_ = nullptr;
    QByteArray pending_;  // a partial frame left from the last read
    bool stopping_ = false;

    std::mutex tapLock_;  // held while the tap runs, so removeTap waits for it
    Tap tap_;
    std::uint32_t bufferFrames_ = 4'096;
    CaptureChangeHandlerSlot changes_;
};

}  // namespace korvel
