#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

#include "Audio/ReaderAudioBuffer.h"
#include "Reader/ReaderAudioOutput.h"

class QAudioSink;

namespace korvel {

// The Reader's audio on the desktop: a QAudioSink on the default output device, fed 22,050 Hz mono
// Int16 frames from the buffer the driver writes into, every 10 ms and on each write. The play
// position is the frames handed to the sink less those still buffered in it. Without a sound server (no default
// output device) the first write fails, told on the next turn of the event loop. Main thread only.
class QtReaderAudioOutput final : public QObject, public ReaderAudioOutput {
    Q_OBJECT

public:
    QtReaderAudioOutput();
    ~QtReaderAudioOutput() override;

    void setEvents(Events events) override { events_ = std::move(events); }
    void write(std::span<const std::int16_t> frames) override;
    std::uint64_t position() const override;
    bool suspend() override;
    bool resume() override;
    bool isSuspended() const override { return suspended_; }
    void reset() override;

private:
    bool open();
    void fail(const std::string& reason);
    void tick();
    // Moves as many waiting frames into the sink as it has room for.
    void feed();

    Events events_;
    ReaderAudioBuffer buffer_;
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* device_ = nullptr;  // the sink's, while it is open
    QTimer ticker_;
    std::uint64_t lastPosition_ = 0;
    bool suspended_ = false;
    bool failed_ = false;
};

}  // namespace korvel
