#include "Audio/QtReaderAudioOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QMediaDevices>

#include <algorithm>
#include <vector>

namespace korvel {

namespace {

// How long a stopped sink is kept before it is deleted.
constexpr int retiredSinkLifetimeMilliseconds = 2000;

// Stops `sink` and deletes it a while later. Qt's PulseAudio sink can still be called back from
// the sound server's thread for a moment after it stopped (its state change), and deleting it at
// once lets that call land on freed memory.
void retire(std::unique_ptr<QAudioSink> sink) {
    if (!sink) return;
    sink->disconnect();
    sink->stop();
    QAudioSink* stopped = sink.release();
    if (QCoreApplication::instance() == nullptr) {
        // No event loop to delete it later: it stays until the process ends.
        return;
    }
    QTimer::singleShot(retiredSinkLifetimeMilliseconds, QCoreApplication::instance(), [stopped] { delete stopped; });
}

}  // namespace

QtReaderAudioOutput::QtReaderAudioOutput() {
    ticker_.setInterval(10);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
}

QtReaderAudioOutput::~QtReaderAudioOutput() {
    ticker_.stop();
    retire(std::move(sink_));
}

bool QtReaderAudioOutput::open() {
    if (sink_) return true;
    // A sink on a null device only stops later with an open error; without a sound server there
    // is no default output at all.
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        fail("No sound output device is available.");
        return false;
    }
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) {
        fail("The sound output device cannot play speech.");
        return false;
    }
    sink_ = std::make_unique<QAudioSink>(device, format);
    connect(sink_.get(), &QAudioSink::stateChanged, this, [this](QAudio::State state) {
        if (state == QAudio::StoppedState && sink_ && sink_->error() != QAudio::NoError) fail("The sound output stopped.");
    });
    // Pushed, not pulled: the sink then takes every byte it has room for, so the server's
    // pre-buffer fills and playing starts even when the speech is shorter than the buffer.
    device_ = sink_->start();
    if (!device_ || (sink_->error() != QAudio::NoError && sink_->error() != QAudio::UnderrunError)) {
        fail("The sound output could not be opened.");
        return false;
    }
    if (suspended_) sink_->suspend();
    ticker_.start();
    feed();
    return true;
}

void QtReaderAudioOutput::write(std::span<const std::int16_t> frames) {
    if (failed_ || frames.empty()) return;
    buffer_.append(frames);
    if (open()) feed();
}

void QtReaderAudioOutput::feed() {
    if (!sink_ || !device_ || failed_ || suspended_ || buffer_.size() == 0) return;
    const std::size_t room = static_cast<std::size_t>(std::max<qint64>(0, sink_->bytesFree())) / sizeof(std::int16_t);
    const std::size_t count = std::min(room, buffer_.size());
    if (count == 0) return;
    std::vector<std::int16_t> frames(buffer_.frames().begin(), buffer_.frames().begin() + static_cast<std::ptrdiff_t>(count));
    const qint64 written = device_->write(reinterpret_cast<const char*>(frames.data()), static_cast<qint64>(count * sizeof(std::int16_t)));
    if (written > 0) buffer_.taken(static_cast<std::size_t>(written) / sizeof(std::int16_t));
}

std::uint64_t QtReaderAudioOutput::position() const {
    if (!sink_) return 0;
    const qint64 buffered = std::max<qint64>(0, sink_->bufferSize() - sink_->bytesFree()) / 2;
    const std::uint64_t pulled = buffer_.framesTaken();
    return pulled > static_cast<std::uint64_t>(buffered) ? pulled - static_cast<std::uint64_t>(buffered) : 0;
}

bool QtReaderAudioOutput::suspend() {
    if (failed_) return false;
    suspended_ = true;
    if (sink_) sink_->suspend();
    return true;
}

bool QtReaderAudioOutput::resume() {
    if (failed_) return false;
    suspended_ = false;
    if (sink_) sink_->resume();
    feed();
    return true;
}

void QtReaderAudioOutput::reset() {
    ticker_.stop();
    retire(std::move(sink_));
    device_ = nullptr;
    buffer_.clear();
    lastPosition_ = 0;
    suspended_ = false;
    failed_ = false;
}

void QtReaderAudioOutput::fail(const std::string& reason) {
    if (failed_) return;
    failed_ = true;
    ticker_.stop();
    // Told from the event loop, never inside the driver's own call.
    QMetaObject::invokeMethod(
        this,
        [this, reason] {
            if (failed_ && events_.failed) events_.failed(reason);
        },
        Qt::QueuedConnection);
}

void QtReaderAudioOutput::tick() {
    if (!sink_ || failed_) return;
    feed();
    const std::uint64_t now = position();
    if (now == lastPosition_) return;
    lastPosition_ = now;
    if (events_.progressed) events_.progressed();
}

}  // namespace korvel
