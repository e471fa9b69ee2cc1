#include "Application/ProviderSettings/ProviderConnectionEditorModel.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/PrivateModeError.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderConnectionStore.h"

namespace korvel {

namespace {

std::string firstTestModel(const ProviderConnection& connection) {
    if (connection.defaultModelID) return *connection.defaultModelID;
    if (!connection.models.empty()) return connection.models.front().id;
    return {};
}

// Ends an operation's work and applies its outcome only while the operation is still current.
Task<void> drive(std::weak_ptr<ProviderConnectionEditorModel*> weak, UUID id, Task<ProviderConnectionEditorModel::Apply> work,
                 std::function<void(ProviderConnectionEditorModel&, std::exception_ptr)> failed) {
    const std::stop_token token = co_await currentStopToken();
    ProviderConnectionEditorModel::Apply apply;
    std::exception_ptr failure;
    try {
        apply = co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    const auto alive = weak.lock();
    if (!alive) co_return;
    ProviderConnectionEditorModel& editor = **alive;
    if (editor.operationID() != id) co_return;
    if (failure) {
        editor.busy.set(false);
        if (failed) failed(editor, failure);
        co_return;
    }
    if (token.stop_requested()) co_return;
    editor.busy.set(false);
    if (apply) apply(editor);
}

}  // namespace

ProviderConnectionEditorModel::ProviderConnectionEditorModel(Executor& mainExecutor, ProviderConnectionStore& store,
                                                             PrivateModePreferences& privateMode, ProviderConnection initial,
                                                             std::function<void()> close, ClientFactory makeClient)
    : registrar_(mainExecutor),
      draft(registrar_, "draft", std::move(initial)),
      mainExecutor_(mainExecutor),
      store_(store),
      privateMode_(privateMode),
      close_(std::move(close)),
      client_(makeClient ? makeClient() : std::make_shared<CurlProviderHTTPClient>()),
      lifetime_(std::make_shared<ProviderConnectionEditorModel*>(this)) {
    outputTokenLimitText.set(outputTokenLimitTextFor(draft()));
    selectedTestModel.set(firstTestModel(draft()));
    privateModeWasOn_ = privateMode_.isEnabled();
    privateModeSubscription_ = privateMode_.changes().observe([this] {
        const bool on = privateMode_.isEnabled();
        const bool switchedOn = on && !privateModeWasOn_;
        privateModeWasOn_ = on;
        if (!switchedOn) return;
        invalidateOperation();
        status.set(PrivateModeError(PrivateModeError::Case::localModelsOnly).description());
    });
}

ProviderConnectionEditorModel::~ProviderConnectionEditorModel() {
    lifetime_.reset();
    if (operation_) operation_->cancel();
    wipeKey();
}

bool ProviderConnectionEditorModel::privateModeEnabled() const { return privateMode_.isEnabled(); }

// ---- Output limit ----

std::optional<std::int64_t> ProviderConnectionEditorModel::positiveOutputTokenLimit(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char character : text) {
        if (character < '0' || character > '9') return std::nullopt;
        const int digit = character - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0) return std::nullopt;
    return value;
}

bool ProviderConnectionEditorModel::outputTokenLimitIsInvalid() const {
    const std::string_view trimmed = unicode::trimmingWhitespace(outputTokenLimitText());
    return !trimmed.empty() && !positiveOutputTokenLimit(trimmed);
}

std::string ProviderConnectionEditorModel::outputTokenLimitTextFor(const ProviderConnection& connection) {
    if (!connection.hasExplicitOutputTokenLimit) {
        return connection.maximumOutputTokens == ProviderConnection::unsetOutputTokenMaximum ? std::string()
                                                                                             : std::to_string(connection.maximumOutputTokens);
    }
    return *connection.hasExplicitOutputTokenLimit ? std::to_string(connection.maximumOutputTokens) : std::string();
}

void ProviderConnectionEditorModel::setOutputTokenLimitText(std::string text) {
    outputTokenLimitText.set(text);
    const std::string trimmed(unicode::trimmingWhitespace(text));
    const std::optional<std::int64_t> limit = positiveOutputTokenLimit(trimmed);
    if (!trimmed.empty() && !limit) return;
    editDraft([&](ProviderConnection& connection) {
        if (!connection.hasOutputTokenLimit() || trimmed.empty()) connection.outputTokenField = "max_completion_tokens";
        connection.hasExplicitOutputTokenLimit = limit.has_value();
        connection.maximumOutputTokens = limit.value_or(ProviderConnection::unsetOutputTokenMaximum);
    });
}

// ---- Edits ----

std::optional<ProviderConnection> ProviderConnectionEditorModel::savedKeyConnection() const {
    try {
        return store_.savedCredentialConnection(draft());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<UUID> ProviderConnectionEditorModel::savedKeyVersion() const {
    const auto saved = savedKeyConnection();
    if (!saved) return std::nullopt;
    return saved->version;
}

void ProviderConnectionEditorModel::editDraft(const std::function<void(ProviderConnection&)>& change) {
    const ProviderConnection before = draft();
    const std::optional<UUID> savedBefore = savedKeyVersion();
    ProviderConnection changed = before;
    change(changed);
    if (changed == before) return;
    draft.set(std::move(changed));

    const ProviderConnection& after = draft();
    if (after.fingerprint() != before.fingerprint()) {
        clearKeyDisclosure();
        revealsReplacementKey.set(false);
        if (after.lastTest) draft.modify([](ProviderConnection& connection) { connection.lastTest.reset(); });
        invalidateOperation();
    }
    if (savedKeyVersion() != savedBefore) {
        clearKeyDisclosure();
        revealsReplacementKey.set(false);
    }
    if (draft().capabilityMetadataPath != before.capabilityMetadataPath) {
        discoverySummary.set("");
        invalidateOperation();
    }
    if (draft().automaticCapabilityDiscovery != before.automaticCapabilityDiscovery) invalidateOperation();
}

bool ProviderConnectionEditorModel::automaticCapabilityDiscovery() const { return draft().automaticCapabilityDiscovery.value_or(true); }

void ProviderConnectionEditorModel::setAutomaticCapabilityDiscovery(bool on) {
    editDraft([on](ProviderConnection& connection) { connection.automaticCapabilityDiscovery = on; });
}

void ProviderConnectionEditorModel::setCapabilityMetadataPath(const std::string& path) {
    editDraft([&path](ProviderConnection& connection) {
        if (path.empty()) {
            connection.capabilityMetadataPath.reset();
        } else {
            connection.capabilityMetadataPath = path;
        }
    });
}

void ProviderConnectionEditorModel::setKey(std::string typed) {
    if (typed == key()) {
        OPENSSL_cleanse(typed.data(), typed.size());
        return;
    }
    key.modify([&typed](std::string& value) {
        OPENSSL_cleanse(value.data(), value.size());
        value.swap(typed);
    });
    OPENSSL_cleanse(typed.data(), typed.size());

    clearKeyDisclosure();
    if (key().empty()) revealsReplacementKey.set(false);
    draft.modify([](ProviderConnection& connection) {
        connection.lastTest.reset();
        for (ProviderModelChoice& model : connection.models) model.capabilities.reset();
    });
    discoverySummary.set("");
    invalidateOperation();
}

void ProviderConnectionEditorModel::setTab(int page) {
    if (page == tab()) return;
    tab.set(page);
    clearKeyDisclosure();
    revealsReplacementKey.set(false);
}

void ProviderConnectionEditorModel::setAppearsActive(bool active) {
    if (active == appearsActive()) return;
    appearsActive.set(active);
    if (active) return;
    clearKeyDisclosure();
    revealsReplacementKey.set(false);
}

// ---- The API key group ----

ProviderConnectionEditorModel::KeyDisplay ProviderConnectionEditorModel::keyDisplay() const {
    (void)keyDisclosureChanges();
    KeyDisplay display;
    const std::optional<ProviderConnection> saved = savedKeyConnection();
    const auto& revealed = keyDisclosure_.revealed();
    if (appearsActive() && key().empty() && saved && ProviderAPIKeyDisclosure::hasSavedKey(*saved) && revealed &&
        revealed->id == saved->id && revealed->version == saved->version) {
        display.mode = KeyDisplay::Mode::revealedSavedKey;
        display.revealedKey = revealed->key;
    } else if (appearsActive() && revealsReplacementKey() && !key().empty()) {
        display.mode = KeyDisplay::Mode::typedKeyInClear;
    }
    display.placeholder = saved ? "***" : "Enter API key";
    if (display.mode == KeyDisplay::Mode::revealedSavedKey) {
        display.note = revealedKeyNote;
    } else if (saved) {
        display.note = keepSavedKeyNote;
    }
    display.readFailed = saved && keyDisclosure_.failedConnectionID() == saved->id;
    display.eyeEnabled = saved.has_value() || !key().empty();
    display.showsInClear = display.mode != KeyDisplay::Mode::secureField;
    return display;
}

void ProviderConnectionEditorModel::toggleKeyVisibility() {
    const std::optional<ProviderConnection> saved = savedKeyConnection();
    if (saved && key().empty()) {
        keyDisclosure_.toggle(*saved, store_);
        keyDisclosureChanges.set(keyDisclosureChanges() + 1);
        return;
    }
    revealsReplacementKey.set(!revealsReplacementKey());
}

// ---- Operations ----

void ProviderConnectionEditorModel::invalidateOperation() {
    operationID.set(UUID::random());
    if (operation_) operation_->cancel();
    operation_.reset();
    busy.set(false);
}

void ProviderConnectionEditorModel::runOperation(const std::function<Task<Apply>(UUID operation)>& prepare,
                                                 std::function<void(ProviderConnectionEditorModel&, std::exception_ptr)> failed) {
    invalidateOperation();
    const UUID id = operationID();
    std::optional<Task<Apply>> work;
    try {
        work.emplace(prepare(id));
    } catch (...) {
        if (failed) failed(*this, std::current_exception());
        return;
    }
    busy.set(true);
    operation_ = WorkspaceTask::start(mainExecutor_, drive(lifetime_, id, std::move(*work), std::move(failed)));
}

// ---- The bottom bar ----

void ProviderConnectionEditorModel::save() {
    try {
        if (outputTokenLimitIsInvalid()) throw ProviderClientError::invalid(std::string(invalidLimitSaveText));
        const ProviderConnection& edited = draft();
        if (edited.enabled && std::none_of(edited.models.begin(), edited.models.end(), [](const auto& model) { return model.enabled; })) {
            throw ProviderClientError::invalid(std::string(noEnabledModelText));
        }
        (void)store_.save(edited, key());
    } catch (...) {
        status.set(errorDescription(std::current_exception()));
        return;
    }
    wipeKey();
    if (close_) close_();
}

void ProviderConnectionEditorModel::cancel() {
    if (operation_) operation_->cancel();
    if (close_) close_();
}

void ProviderConnectionEditorModel::stopTest() {
    invalidateOperation();
    status.set(std::string(stoppedText));
}

void ProviderConnectionEditorModel::disappear() {
    if (operation_) operation_->cancel();
    clearKeyDisclosure();
    revealsReplacementKey.set(false);
    wipeKey();
}

void ProviderConnectionEditorModel::clearKeyDisclosure() {
    if (!keyDisclosure_.revealed() && !keyDisclosure_.failedConnectionID()) return;
    keyDisclosure_.clear();
    keyDisclosureChanges.set(keyDisclosureChanges() + 1);
}

void ProviderConnectionEditorModel::wipeKey() {
    if (key().empty()) return;
    key.modify([](std::string& value) {
        OPENSSL_cleanse(value.data(), value.size());
        value.clear();
    });
}

}  // namespace korvel
