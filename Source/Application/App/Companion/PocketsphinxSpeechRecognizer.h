#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Companion/SpeechRecognizing.h"
#include "KORVELSpeech/PocketsphinxModelCatalog.h"
#include "KORVELSpeech/PocketsphinxRecognizer.h"

namespace korvel {

// Recognition with the installed pocketsphinx models. A loaded model is kept for later runs and
// replaced only when a run asks for another locale. Each run feeds the decoder under its own run
// number, so audio of a run that is over never reaches the next.
class PocketsphinxSpeechRecognizer final : public SpeechRecognizing {
public:
    struct Options {
        // A JSGF grammar decoded in place of the model's language model (tests).
        std::optional<std::filesystem::path> grammar;
        // How many converted blocks may wait for the decoder before a run fails as fallen behind.
        std::size_t inputCapacity = 16;
    };

    explicit PocketsphinxSpeechRecognizer(speech::PocketsphinxModelCatalog catalog = speech::PocketsphinxModelCatalog())
        : PocketsphinxSpeechRecognizer(std::move(catalog), Options{}) {}
    PocketsphinxSpeechRecognizer(speech::PocketsphinxModelCatalog catalog, Options options);

    // Available when at least one model is installed.
    bool isAvailable() override;
    std::vector<std::string> supportedLocales() override;
    std::optional<std::string> supportedLocale(const std::string& equivalentTo) override;
    void prepare(const std::string& locale) override;
    std::shared_ptr<SpeechRecognitionRun> start(Sink sink) override;

private:
    speech::PocketsphinxModelCatalog catalog_;
    Options options_;
    std::mutex lock_;  // guards the loaded decoder against a preparation on another thread
    std::shared_ptr<speech::PocketsphinxRecognizer> decoder_;
};

}  // namespace korvel
