/*
 * Adapts the pocketsphinx decoder to the application's speech recognition interface. prepare loads
 * a decoder for a locale and start begins a numbered run on it, so start throws until a prepare
 * has succeeded. Audio flows from the run object into the decoder, and events come back through
 * the sink given to start. A run shares ownership of its decoder, so it keeps a valid one even
 * after prepare has replaced the one held here.
 */
#include "Companion/PocketsphinxSpeechRecognizer.h"

#include "KORVELPlatform/Error.h"

namespace korvel {
namespace {

SpeechRecognitionEvent::Kind kindOf(speech::PocketsphinxEvent::Kind kind) {
    switch (kind) {
        case speech::PocketsphinxEvent::Kind::partial: return SpeechRecognitionEvent::Kind::partial;
        case speech::PocketsphinxEvent::Kind::final: return SpeechRecognitionEvent::Kind::final;
        case speech::PocketsphinxEvent::Kind::end: return SpeechRecognitionEvent::Kind::end;
        case speech::PocketsphinxEvent::Kind::failed: return SpeechRecognitionEvent::Kind::failed;
    }
    // An unknown kind is reported as a failure, which closes the run for the listener instead of
    // leaving it waiting.
    return SpeechRecognitionEvent::Kind::failed;
}

class PocketsphinxRun final : public SpeechRecognitionRun {
public:
    PocketsphinxRun(std::shared_ptr<speech::PocketsphinxRecognizer> decoder, speech::PocketsphinxRecognizer::RunNumber number)
        : decoder_(std::move(decoder)), number_(number) {}

    SpeechFeedResult feed(std::span<const std::int16_t> samples) override {
        switch (decoder_->feed(number_, samples)) {
            case speech::PocketsphinxFeedResult::enqueued: return SpeechFeedResult::enqueued;
            case speech::PocketsphinxFeedResult::dropped: return SpeechFeedResult::dropped;
            case speech::PocketsphinxFeedResult::terminated: return SpeechFeedResult::terminated;
        }
        return SpeechFeedResult::terminated;
    }
    // Only this run's own: a newer run of the decoder is left alone.
    void endInput() override {
        // The decoder's endInput takes no run number, unlike its feed, so the comparison has to be
        // made here; cancel does the same.
        if (decoder_->currentRun() == number_) decoder_->endInput();
    }
    void cancel() override {
        if (decoder_->currentRun() == number_) decoder_->cancel();
    }

private:
    std::shared_ptr<speech::PocketsphinxRecognizer> decoder_;
    speech::PocketsphinxRecognizer::RunNumber number_;
};

}  // namespace

PocketsphinxSpeechRecognizer::PocketsphinxSpeechRecognizer(speech::PocketsphinxModelCatalog catalog, Options options)
    : catalog_(std::move(catalog)), options_(std::move(options)) {}

bool PocketsphinxSpeechRecognizer::isAvailable() { return !catalog_.locales().empty(); }

std::vector<std::string> PocketsphinxSpeechRecognizer::supportedLocales() { return catalog_.locales(); }

std::optional<std::string> PocketsphinxSpeechRecognizer::supportedLocale(const std::string& equivalentTo) {
    const std::optional<speech::PocketsphinxModel> model = catalog_.equivalentModel(equivalentTo);
    if (!model) return std::nullopt;
    return model->locale;
}

void PocketsphinxSpeechRecognizer::prepare(const std::string& locale) {
    std::lock_guard guard(lock_);
    // The comparison is exact: another spelling of the same locale would load a model again, so
    // pass an identifier that supportedLocale returned.
    if (decoder_ && decoder_->model().locale == locale) return;
    speech::PocketsphinxRecognizer::Options options;
    options.grammar = options_.grammar;
    options.inputCapacity = options_.inputCapacity;
    // The lock is held during the load, so a start on another thread waits for it. If load throws,
    // the previous decoder stays in place.
    decoder_ = std::shared_ptr<speech::PocketsphinxRecognizer>(speech::PocketsphinxRecognizer::load(catalog_, locale, options));
}

std::shared_ptr<SpeechRecognitionRun> PocketsphinxSpeechRecognizer::start(Sink sink) {
    std::shared_ptr<speech::PocketsphinxRecognizer> decoder;
    {
        // The lock covers only the copy, so neither starting the decoder nor any callback made
        // from it runs under lock_.
        std::lock_guard guard(lock_);
        decoder = decoder_;
    }
    if (!decoder) throw MessageError("The speech recognition model is not loaded.");
    const speech::PocketsphinxRecognizer::RunNumber number = decoder->start([sink = std::move(sink)](const speech::PocketsphinxEvent& event) {
        sink(SpeechRecognitionEvent{kindOf(event.kind), event.text});
    });
    return std::make_shared<PocketsphinxRun>(std::move(decoder), number);
}

}  // namespace korvel
