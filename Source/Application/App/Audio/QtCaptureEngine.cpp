/*
 * Captures microphone audio through Qt and hands it as PCM blocks to an installed tap. The
 * constructor settles the format and starts a thread; opening, reading and closing the source all
 * happen there, and start, stop and the destructor wait for it. While a source is open, its
 * readyRead signal leads to readAvailable, which collects bytes and passes whole frames to
 * deliverCapturedRead. The tap and its block size are shared between threads under tapLock_, while
 * the source, its input and the pending bytes belong to the engine's thread and need no lock.
 */
#include "Audio/QtCaptureEngine.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <exception>

#include "KORVELPlatform/Error.h"

namespace korvel {
namespace {

std::optional<PcmSampleFormat> sampleFormatOf(QAudioFormat::SampleFormat format) {
    switch (format) {
        case QAudioFormat::UInt8: return PcmSampleFormat::uint8;
        case QAudioFormat::Int16: return PcmSampleFormat::int16;
        case QAudioFormat::Int32: return PcmSampleFormat::int32;
        case QAudioFormat::Float: return PcmSampleFormat::float32;
        default: return std::nullopt;
    }
}

QAudioFormat::SampleFormat qtSampleFormat(PcmSampleFormat format) {
    switch (format) {
        case PcmSampleFormat::uint8: return QAudioFormat::UInt8;
        case PcmSampleFormat::int16: return QAudioFormat::Int16;
        case PcmSampleFormat::int32: return QAudioFormat::Int32;
        case PcmSampleFormat::float32: return QAudioFormat::Float;
        case PcmSampleFormat::float64: break;
    }
    return QAudioFormat::Unknown;
}

}  // namespace

void deliverCapturedRead(const PcmFormat& format, std::span<const std::uint8_t> bytes, std::uint32_t maxFrames,
                         const CaptureEngine::Tap& tap) {
    const std::size_t frameBytes = bytesPerSample(format.sampleFormat) * format.channelCount;
    if (frameBytes == 0 || maxFrames == 0) return;
    std::size_t frames = bytes.size() / frameBytes;
    std::size_t offset = 0;
    // With 16-bit stereo a frame is 4 bytes, so 40,003 bytes hold 10,000 frames and the last 3
    // bytes are ignored. At 4,096 frames per block the tap gets 4,096, 4,096 and 1,808.
    while (frames > 0) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(frames, maxFrames));
        std::shared_ptr<PcmBuffer> block = PcmBuffer::make(format, count);
        if (!block) return;
        block->setFrameLength(count);
        // Interleaved audio keeps all channels in the first plane, so one copy moves the whole
        // block.
        std::copy_n(bytes.data() + offset, std::size_t(count) * frameBytes, block->planes()[0].data);
        tap(*block);
        offset += std::size_t(count) * frameBytes;
        frames -= count;
    }
}

QtCaptureEngine::QtCaptureEngine() : device_(QMediaDevices::defaultAudioInput()) {
    if (!device_.isNull()) {
        const QAudioFormat preferred = device_.preferredFormat();
        const std::optional<PcmSampleFormat> sampleFormat = sampleFormatOf(preferred.sampleFormat());
        // If any of this fails, format_ stays empty and start() throws instead of opening a
        // device.
        if (preferred.isValid() && sampleFormat && preferred.channelCount() > 0) {
            format_ = PcmFormat{double(preferred.sampleRate()), std::uint32_t(preferred.channelCount()), *sampleFormat, true};
        }
    }
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName("Microphone");
    thread_->start();
    context_ = new QObject;
    // Must come before the first onEngineThread call, which uses context_ to reach the thread. Qt
    // lets an object be moved only from the thread it lives in, hence here.
    context_->moveToThread(thread_.get());
    onEngineThread([this] {
        devices_ = new QMediaDevices(context_);
        QObject::connect(devices_, &QMediaDevices::audioInputsChanged, context_, [this] { changes_.report(); });
    });
}

QtCaptureEngine::~QtCaptureEngine() {
    // The clean-up has to run before quit(): once the event loop has ended, a blocking call into
    // the thread would never be answered.
    onEngineThread([this] {
        closeSource();
        delete context_;  // and the device list with it
        context_ = nullptr;
    });
    thread_->quit();
    thread_->wait();
}

void QtCaptureEngine::onEngineThread(const std::function<void()>& work) {
    // A blocking call from the engine's thread to itself would deadlock. This happens when the
    // change handler, which runs there, calls stop() or start().
    if (QThread::currentThread() == thread_.get()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(context_, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

std::optional<PcmFormat> QtCaptureEngine::inputFormat() { return format_; }

void QtCaptureEngine::installTap(std::uint32_t bufferFrames, Tap tap) {
    std::lock_guard guard(tapLock_);
    // At least 1, because deliverCapturedRead delivers nothing for a block size of 0. The tap runs
    // with this lock held, so it must not call installTap or removeTap itself.
    bufferFrames_ = std::max<std::uint32_t>(bufferFrames, 1);
    tap_ = std::move(tap);
}

void QtCaptureEngine::removeTap() {
    std::lock_guard guard(tapLock_);
    tap_ = nullptr;
}

void QtCaptureEngine::setConfigurationChangeHandler(std::function<void()> handler) { changes_.set(std::move(handler)); }

void QtCaptureEngine::start() {
    if (!format_) throw MessageError("No microphone is available.");
    bool opened = false;
    onEngineThread([this, &opened] {
        closeSource();
        QAudioFormat format;
        format.setSampleRate(int(format_->sampleRate));
        format.setChannelCount(int(format_->channelCount));
        format.setSampleFormat(qtSampleFormat(format_->sampleFormat));
        source_ = new QAudioSource(device_, format, context_);
        QObject::connect(source_, &QAudioSource::stateChanged, context_, [this](QAudio::State state) {
            // A source that stops with an error has lost its device.
            if (state == QAudio::StoppedState && !stopping_ && source_ && source_->error() != QAudio::NoError) changes_.report();
        });
        // Closing an earlier source leaves this flag true, so it is cleared before the new one
        // starts; otherwise a lost device would go unreported.
        stopping_ = false;
        input_ = source_->start();
        if (!input_ || source_->error() == QAudio::OpenError || source_->error() == QAudio::FatalError) {
            closeSource();
            return;
        }
        QObject::connect(input_, &QIODevice::readyRead, context_, [this] { readAvailable(); });
        opened = true;
    });
    // Thrown on the calling thread after the work is done, because an exception must not travel
    // through Qt's event loop.
    if (!opened) throw MessageError("The microphone could not be opened.");
}

void QtCaptureEngine::stop() {
    onEngineThread([this] { closeSource(); });
}

void QtCaptureEngine::closeSource() {
    if (!source_) return;
    // Set before stop(), which can emit stateChanged at once, so an intended stop is not reported
    // as a lost device.
    stopping_ = true;
    source_->stop();
    delete source_;
    source_ = nullptr;
    input_ = nullptr;
    pending_.clear();
}

void QtCaptureEngine::readAvailable() {
    if (!input_) return;
    pending_.append(input_->readAll());
    const std::size_t frameBytes = bytesPerSample(format_->sampleFormat) * format_->channelCount;
    // Rounds down to whole frames: of 1,003 bytes at 4 per frame, 1,000 are delivered and 3 wait
    // for the next read.
    const std::size_t whole = std::size_t(pending_.size()) / frameBytes * frameBytes;
    if (whole == 0) return;
    {
        std::lock_guard guard(tapLock_);
        if (tap_) {
            deliverCapturedRead(*format_, std::span(reinterpret_cast<const std::uint8_t*>(pending_.constData()), whole), bufferFrames_, tap_);
        }
    }
    // Done even when no tap is installed, so a tap added later does not receive a backlog of old
    // audio.
    pending_.remove(0, qsizetype(whole));
}

}  // namespace korvel
