/*
 * Joins three sources for one character's section: values read through to the preferences, the
 * language list kept in the shared voice input, and a loading flag of its own. Getters read
 * preferencesRevision before a stored value, which ties their observers to preference changes.
 * appeared starts a coroutine that asks the driver, stores the answer in the input and then clears
 * the flag. disappeared cancels that coroutine, and the destructor goes through it too.
 */
#include "Companion/CompanionVoiceInputSettingsModel.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionVoiceLocale.h"
#include "Companion/CompanionVoiceInput.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::shared_ptr<CompanionVoiceInputSettingsModel> CompanionVoiceInputSettingsModel::make(CompanionPreferences& preferences,
                                                                                         KORVELCompanionCharacter character,
                                                                                         std::shared_ptr<CompanionVoiceInput> input) {
    return std::make_shared<CompanionVoiceInputSettingsModel>(Token{}, preferences, character, std::move(input));
}

// input must not be null. registrar_ is the first member and so is initialised while input still
// holds its pointer; were it declared after input_, the move would already have emptied the
// parameter.
CompanionVoiceInputSettingsModel::CompanionVoiceInputSettingsModel(Token, CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                                                   std::shared_ptr<CompanionVoiceInput> input)
    : registrar_(input->registrar().executor()), preferences_(preferences), character_(character), input_(std::move(input)) {
    // The handler captures a bare this, so the subscription must not outlive the model. Being
    // declared after preferencesRevision, it is destroyed before the property it writes to.
    preferenceChanges_ = preferences_.changes().observe([this] { preferencesRevision.set(preferencesRevision() + 1); });
}

CompanionVoiceInputSettingsModel::~CompanionVoiceInputSettingsModel() { disappeared(); }

std::vector<std::string> CompanionVoiceInputSettingsModel::locales() const {
    std::vector<std::string> offered{selectedLocaleIdentifier()};
    const std::vector<std::string>& available = input_->availableLocaleIdentifiers();
    offered.insert(offered.end(), available.begin(), available.end());
    std::sort(offered.begin(), offered.end());
    // unique drops only neighbouring duplicates, hence the sort first. With "en-US" selected and
    // "en-US", "de-DE" available, the sorted list is "de-DE", "en-US", "en-US" and the result
    // holds two entries.
    offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
    return offered;
}

std::vector<CompanionVoiceInputSettingsModel::LocaleOption> CompanionVoiceInputSettingsModel::localeOptions(std::string_view displayLocale) const {
    std::vector<LocaleOption> options;
    for (std::string& identifier : locales()) {
        // The name must be built before the next line moves the identifier out of the temporary
        // list.
        std::string name = localeDisplayName(identifier, displayLocale);
        options.push_back(LocaleOption{std::move(identifier), std::move(name)});
    }
    return options;
}

std::string CompanionVoiceInputSettingsModel::localeDisplayName(const std::string& identifier, std::string_view displayLocale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
    // A tag can parse and still carry no language, as "und" does, so the language is tested
    // besides the status.
    if (U_FAILURE(status) || locale.isBogus() || *locale.getLanguage() == '\0') return identifier;
    const icu::Locale display = displayLocale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(displayLocale).c_str());
    // Without a name ICU gives the language code back.
    icu::UnicodeString language;
    locale.getDisplayLanguage(display, language);
    // The test uses the language alone. The full name of an unknown language with a known region,
    // such as "xx-US", would still contain the region's name and so would not equal the bare code.
    if (language.isEmpty() || utf8(language) == locale.getLanguage()) return identifier;
    icu::UnicodeString name;
    locale.getDisplayName(display, name);
    return name.isEmpty() ? identifier : utf8(name);
}

std::string CompanionVoiceInputSettingsModel::selectedLocaleIdentifier() const {
    // Read for the sake of observation, with the value dropped: the preferences call below does
    // not go through an Observed property of this model.
    preferencesRevision();
    return preferences_.voiceLocaleIdentifier(character_);
}

bool CompanionVoiceInputSettingsModel::isWritableLocaleIdentifier(std::string_view identifier) {
    return CompanionVoiceLocale::isValid(identifier);
}

bool CompanionVoiceInputSettingsModel::chooseLocaleIdentifier(const std::string& identifier) {
    if (!isWritableLocaleIdentifier(identifier)) return false;
    preferences_.setVoiceLocaleIdentifier(identifier, character_);
    return true;
}

bool CompanionVoiceInputSettingsModel::speaksVoiceReplies() const {
    preferencesRevision();
    return preferences_.speaksVoiceReplies(character_);
}

void CompanionVoiceInputSettingsModel::setSpeaksVoiceReplies(bool speaks) { preferences_.setSpeaksVoiceReplies(speaks, character_); }

bool CompanionVoiceInputSettingsModel::showsVoiceChatTranscript() const {
    preferencesRevision();
    return preferences_.showsVoiceChatTranscript(character_);
}

void CompanionVoiceInputSettingsModel::setShowsVoiceChatTranscript(bool shows) { preferences_.setShowsVoiceChatTranscript(shows, character_); }

// Loading is tested first because the list may be empty simply for want of an answer. isLoading
// never returns to true, so a later load leaves the earlier result on show.
CompanionVoiceInputSettingsModel::Status CompanionVoiceInputSettingsModel::status() const {
    if (isLoading()) return Status::checking;
    return input_->availableLocaleIdentifiers().empty() ? Status::unavailable : Status::none;
}

std::string CompanionVoiceInputSettingsModel::identifier(std::string_view prefix) const {
    return std::string(prefix) + std::string(rawValue(character_));
}

std::string CompanionVoiceInputSettingsModel::speechLanguageIdentifier() const { return identifier("companion-speech-language-"); }
std::string CompanionVoiceInputSettingsModel::speakVoiceRepliesIdentifier() const { return identifier("companion-speak-voice-replies-"); }
std::string CompanionVoiceInputSettingsModel::showVoiceChatTranscriptIdentifier() const {
    return identifier("companion-show-voice-chat-transcript-");
}

void CompanionVoiceInputSettingsModel::appeared() {
    if (load_) return;
    // The coroutine gets a weak pointer so that a pending load does not keep the section alive.
    // weak_from_this needs an owning shared_ptr, which make provides.
    load_ = WorkspaceTask::start(registrar_.executor(), load(weak_from_this(), input_));
}

// Cancelling the first load leaves isLoading true, so status stays at checking until a later
// appeared gets its answer.
void CompanionVoiceInputSettingsModel::disappeared() {
    if (!load_) return;
    load_->cancel();
    load_.reset();
}

Task<void> CompanionVoiceInputSettingsModel::load(std::weak_ptr<CompanionVoiceInputSettingsModel> weak, std::shared_ptr<CompanionVoiceInput> input) {
    // The input, and with it the driver answering here, stays until the answer is in; the
    // section itself is held weakly and may go meanwhile.
    std::vector<std::string> supported;
    try {
        Task<std::vector<std::string>> asking = input->driver().supportedLocaleIdentifiers();
        supported = co_await std::move(asking);
    } catch (const CancellationError&) {
        // Cancellation is handled apart from other failures, so that leaving the section is not
        // recorded as a driver without languages.
        co_return;
    } catch (const std::exception&) {
        // A driver that cannot answer offers no on-device recognition.
        supported.clear();
    }
    // The driver may still answer normally after a cancel. Going on would store the answer of an
    // abandoned load and could reset load_ when it already belongs to a newer one.
    if ((co_await currentStopToken()).stop_requested()) co_return;
    const std::shared_ptr<CompanionVoiceInputSettingsModel> model = weak.lock();
    if (!model) co_return;
    // The list goes in before the flag is cleared; in the other order status would briefly report
    // unavailable for a list about to be filled.
    input->availableLocaleIdentifiers.set(std::move(supported));
    model->isLoading.set(false);
    // Clearing the handle lets the next appeared ask the driver again.
    model->load_.reset();
}

}  // namespace korvel
