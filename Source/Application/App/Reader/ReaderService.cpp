// The Reader's construction, its voice catalogue and its settings.
#include "Reader/ReaderService.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "Foundation/SinglePrecisionJSON.h"
#include "KORVELPlatform/UserDefaults.h"
#include "Reader/UnavailableReaderSpeechDriver.h"

namespace korvel {

// Only passes the driver's callbacks through, so that the driver is given this small object as its
// delegate and not the reader itself.
class ReaderService::DriverDelegate final : public ReaderSpeechDriverDelegate {
public:
    explicit DriverDelegate(ReaderService& reader) : reader_(reader) {}

    void readerSpeechDriver(ReaderSpeechDriving& driver, const UUID& utteranceID, const ReaderSpeechDriverEvent& event) override {
        reader_.driverEvent(driver, utteranceID, event);
    }
    void readerSpeechDriverDidFinish(ReaderSpeechDriving& driver, const UUID& utteranceID, bool successfully) override {
        reader_.driverDidFinish(driver, utteranceID, successfully);
    }

private:
    ReaderService& reader_;
};

namespace {

// A stored setting: a finite number clamped into its range, else the default.
float restored(const UserDefaults& defaults, const char* key, float fallback, float minimum, float maximum) {
    const std::optional<double> stored = defaults.real(key);
    if (!stored) return fallback;
    // Clamped as a double and narrowed afterwards: a stored 1e300 becomes the maximum, whereas
    // converting it first would leave the range of a float.
    return static_cast<float>(std::clamp(*stored, static_cast<double>(minimum), static_cast<double>(maximum)));
}

}  // namespace

ReaderService::ReaderService(Executor& mainExecutor, Dependencies dependencies)
    : main_(mainExecutor),
      registrar_(mainExecutor),
      speechProgress_(mainExecutor),
      driver_(std::move(dependencies.driver)),
      userDefaults_(std::move(dependencies.userDefaults)),
      localeIdentifier_(std::move(dependencies.localeIdentifier)),
      voiceAvailability_(dependencies.voiceAvailability ? std::move(dependencies.voiceAvailability)
                                                        : ReaderVoiceAvailabilityNotifier::silent()),
      driverDelegate_(std::make_shared<DriverDelegate>(*this)),
      self_(std::make_shared<ReaderService*>(this)) {
    assert(driver_ && userDefaults_ && "a Reader needs a driver and user defaults");
    registrar_.assertOnExecutor();
    // Passes on only the phase after a change, so that listeners of changes_ are not called for
    // the other phases as well.
    changesBridge_ = registrar_.observe("", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes_.notifyChanged();
    });

    // Restored values are not written back: an out-of-range one stays stored until assigned.
    const std::optional<std::string> storedVoice = userDefaults_->text(voiceIdentifierKey);
    selectedVoiceIdentifier_.set(storedVoice.value_or(""));
    rate_.set(restored(*userDefaults_, rateKey, defaultRate, minimumRate, maximumRate));
    pitch_.set(restored(*userDefaults_, pitchKey, defaultPitch, minimumPitch, maximumPitch));
    volume_.set(restored(*userDefaults_, volumeKey, defaultVolume, minimumVolume, maximumVolume));
    loadVoiceProfiles();

    driver_->setDelegate(driverDelegate_);
    voiceAvailabilityObservation_ = std::make_unique<ReaderVoiceAvailabilityObservation>(
        *voiceAvailability_, main_, [this] { scheduleVoiceCatalogRefresh(); });
    // Built at once and not through the delayed refresh, because the choice below needs the
    // recommended voice of a finished catalogue.
    refreshVoiceCatalog();

    // The one choice a start makes on its own, saved so that a later start never chooses again.
    if (!storedVoice) {
        // Reached only when no entry was stored; an entry that is present but empty counts as a
        // choice already made. Without a recommended voice the empty identifier is saved, which
        // settles later starts too.
        const std::optional<ReaderVoice>& recommended = voiceCatalog().recommendedVoice;
        setSelectedVoiceIdentifier(recommended ? recommended->identifier : "");
    }
}

ReaderService::~ReaderService() {
    voiceCatalogRefresh_.cancel();
    // Its callback captures the plain reader pointer, so the observation has to end while the
    // members that the callback uses still exist.
    voiceAvailabilityObservation_.reset();
    self_.reset();
}

std::shared_ptr<ReaderService> ReaderService::makeWithoutSpeech(Executor& mainExecutor, std::shared_ptr<UserDefaults> userDefaults) {
    // Goes through the ordinary constructor, so settings are restored and saved as in a Reader
    // that speaks. No voice notifier is given, and the constructor puts the silent one in its
    // place.
    Dependencies dependencies;
    dependencies.driver = std::make_shared<UnavailableReaderSpeechDriver>();
    dependencies.userDefaults = std::move(userDefaults);
    dependencies.localeIdentifier = icu::Locale::getDefault().getName();
    return std::make_shared<ReaderService>(mainExecutor, std::move(dependencies));
}

// ---- Voices ----

std::optional<ReaderVoice> ReaderService::selectedVoice() const {
    const std::string& identifier = selectedVoiceIdentifier_();
    if (identifier.empty()) return std::nullopt;
    // Looked up anew on each call: a saved voice that vanishes from the catalogue is kept as the
    // selection and takes effect again once a refresh lists it.
    const ReaderVoice* voice = voiceCatalog().voice(identifier);
    // Returned as a copy, since the pointer leads into the catalogue, which the next refresh
    // replaces.
    return voice ? std::optional(*voice) : std::nullopt;
}

// Having chosen no voice is not a fallback; this needs a saved identifier that the catalogue
// lacks. It holds even when there is no recommended voice to fall back on.
bool ReaderService::isUsingFallbackVoice() const { return !selectedVoiceIdentifier_().empty() && !selectedVoice(); }

std::optional<ReaderVoice> ReaderService::effectiveVoice() const {
    // The recommended voice only stands in for this answer; the saved identifier is left as it is.
    if (std::optional<ReaderVoice> selected = selectedVoice()) return selected;
    return voiceCatalog().recommendedVoice;
}

std::string ReaderService::voiceStatus() const {
    const std::optional<ReaderVoice> voice = effectiveVoice();
    // Has to come before the fallback test, which is also true when a voice was saved and the
    // catalogue is empty: there would then be no voice to name.
    if (!voice) return "No installed speech voice is available.";
    const std::string named = voice->name + " (" + voice->language + ").";
    if (isUsingFallbackVoice()) return "The saved voice is unavailable. KORVEL is using " + named;
    return "Using " + named;
}

void ReaderService::refreshVoiceCatalog() {
    registrar_.assertOnExecutor();
    // Reading the voices now does the work of a pending refresh, so that one is cancelled. The
    // handle is emptied as well, because scheduleVoiceCatalogRefresh takes a filled one to mean
    // that a rebuild is still to come.
    if (voiceCatalogRefresh_) {
        voiceCatalogRefresh_.cancel();
        voiceCatalogRefresh_ = {};
    }
    voiceCatalog_.set(ReaderVoiceCatalog::make(driver_->voices(), localeIdentifier_));
}

void ReaderService::scheduleVoiceCatalogRefresh() {
    // Notifications while a rebuild is pending fold into it; the delay is not restarted.
    if (voiceCatalogRefresh_) return;
    std::weak_ptr<ReaderService*> weak = self_;
    // The task empties the handle before it refreshes. Otherwise refreshVoiceCatalog would try to
    // cancel the very task it runs in, and a notification arriving during the rebuild would be
    // taken as covered by it.
    voiceCatalogRefresh_ = main_.postAfter(voiceCatalogRefreshDelay, [weak] {
        const std::shared_ptr<ReaderService*> self = weak.lock();
        if (!self) return;
        (*self)->voiceCatalogRefresh_ = {};
        (*self)->refreshVoiceCatalog();
    });
}

// ---- Settings ----

void ReaderService::setSelectedVoiceIdentifier(const std::string& identifier) {
    // The identifier is not checked against the catalogue: an unknown one is kept and saved, and
    // effectiveVoice then answers with the recommended voice.
    selectedVoiceIdentifier_.set(identifier);
    userDefaults_->setText(voiceIdentifierKey, identifier);
}

void ReaderService::setRate(float value) { assignSetting(rate_, rateKey, value, minimumRate, maximumRate); }
void ReaderService::setPitch(float value) { assignSetting(pitch_, pitchKey, value, minimumPitch, maximumPitch); }
void ReaderService::setVolume(float value) { assignSetting(volume_, volumeKey, value, minimumVolume, maximumVolume); }

void ReaderService::assignSetting(Observed<float>& setting, const char* key, float value, float minimum, float maximum) {
    // Clamping cannot bring a value that is not a number into range, and an infinite one is no
    // setting either: the old value stays, nothing is written.
    if (!std::isfinite(value)) return;
    // Clamped before it is stored, so that no observer ever sees a value out of range.
    const float clamped = std::clamp(value, minimum, maximum);
    // Memory and storage both get the clamped value, so that a later start restores what observers
    // saw.
    setting.set(clamped);
    writeSetting(key, clamped);
}

void ReaderService::writeSetting(const char* key, float value) {
    // The double nearest the float's shortest text, so that the file holds 0.1 and not
    // 0.10000000149011612.
    userDefaults_->setReal(key, singlePrecisionJSON(value).get<double>());
}

void ReaderService::resetPreferences(bool clearProfiles) {
    const std::optional<ReaderVoice>& recommended = voiceCatalog().recommendedVoice;
    // The setters are used so that the defaults are written to storage too. The voice entry
    // therefore exists afterwards, and the next start does not choose one by itself.
    setSelectedVoiceIdentifier(recommended ? recommended->identifier : "");
    setRate(defaultRate);
    setPitch(defaultPitch);
    setVolume(defaultVolume);
    if (!clearProfiles) return;
    // The stored profiles, their copy in memory and the warning about their storage go together;
    // clearing only some of them would leave memory and storage telling different things.
    userDefaults_->remove(voiceProfilesKey);
    storedVoiceProfiles_.set({});
    voiceProfileStorageWarning_.set(std::nullopt);
}

}  // namespace korvel
