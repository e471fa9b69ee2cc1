/*
 * Derives a connection's token limit, image input and test validity from its settings, and codes
 * it as JSON. The fingerprint ties these together: `validTest` compares it with the one stored in
 * the last test, and automatic image input depends on a capability binding that hashes it too.
 * Changing a fingerprinted setting therefore invalidates both results without anything being
 * cleared. `imageInputEnabled` and `imageInputStatus` walk the same decisions, one for a yes or no
 * and one for the wording, and have to change together.
 */
#include "Providers/ProviderConnection.h"

#include <algorithm>

#include "KORVELPlatform/SHA256.h"

namespace korvel {

// Hashes eight settings, one per line in a fixed order. Adding, dropping or reordering a line
// changes every fingerprint, which makes stored tests and capability records stale. The name, the
// enabled flag and the model list are left out, so editing those keeps both.
std::string ProviderConnection::fingerprint() const {
    // An explicit limit of 1024 reads differently from the unset 1024, so switching between the
    // two changes the fingerprint although the number stays.
    const bool explicitUnsetValue = maximumOutputTokens == unsetOutputTokenMaximum && hasExplicitOutputTokenLimit == true;
    // Only the unset value needs the prefix: 1024 gives "1024" or "explicit-1024", while 2048
    // gives "2048" whatever the flag says.
    const std::string limit = explicitUnsetValue ? "explicit-" + std::to_string(maximumOutputTokens) : std::to_string(maximumOutputTokens);
    std::string text;
    for (const std::string_view line : {std::string_view(baseURL), rawValue(authentication), std::string_view(headerName)}) {
        // The line break keeps neighbouring values apart; without it "ab" then "c" would hash the
        // same as "a" then "bc".
        text.append(line).push_back('\n');
    }
    // Only the reference is hashed, not the credential behind it, so a credential replaced under
    // the same reference leaves the fingerprint unchanged. Without a reference the line stays,
    // empty, and the later ones keep their place.
    text.append(credentialReference ? credentialReference->uuidString() : std::string()).push_back('\n');
    text.append(streaming ? "true" : "false").push_back('\n');
    text.append(outputTokenField).push_back('\n');
    text.append(limit).push_back('\n');
    text.append(std::to_string(timeoutSeconds));
    return SHA256::hex(text);
}

// An outdated test is hidden, not removed: putting the old settings back makes it valid again.
std::optional<ProviderTestResult> ProviderConnection::validTest() const {
    if (lastTest && lastTest->fingerprint == fingerprint()) return lastTest;
    return std::nullopt;
}

// The explicit flag wins in both directions, so false with a maximum of 4096 means no limit.
// Without the flag, any number other than the unset 1024 counts as a limit.
bool ProviderConnection::hasOutputTokenLimit() const {
    if (hasExplicitOutputTokenLimit) return *hasExplicitOutputTokenLimit;
    return maximumOutputTokens != unsetOutputTokenMaximum;
}

// A request of zero or less means the caller asks for no particular number. With a limit of 2048,
// requests of 4096, 500 and 0 give 2048, 500 and 2048; without a limit, 4096 stays 4096 and 0
// gives none, so the result is never the unset 1024 by default.
std::optional<std::int64_t> ProviderConnection::resolvedOutputTokenLimit(std::int64_t requested) const {
    const bool limited = hasOutputTokenLimit();
    if (requested > 0) return limited ? std::min(requested, maximumOutputTokens) : requested;
    if (limited) return maximumOutputTokens;
    return std::nullopt;
}

// The user's choice for the model outranks anything the provider declares, and a model without a
// choice counts as automatic. The model's own `enabled` flag plays no part here.
bool ProviderConnection::imageInputEnabled(std::string_view modelID) const {
    const auto model = std::find_if(models.begin(), models.end(), [&](const ProviderModelChoice& choice) { return choice.id == modelID; });
    if (model == models.end()) return false;
    switch (model->imageInputMode.value_or(ProviderImageInputMode::automatic)) {
        case ProviderImageInputMode::enabled: return true;
        case ProviderImageInputMode::disabled: return false;
        case ProviderImageInputMode::automatic:
            // The first test guards the dereferences after it. A stale record counts for nothing
            // even if it says supported, and a conflicting declaration reads as `unknown`, so
            // images stay off in both cases.
            return model->capabilities && model->capabilities->isCurrent(*this) &&
                   model->capabilities->state(ProviderCapabilities::Feature::images) == ProviderCapabilities::State::supported;
    }
    return false;
}

// Explains the answer of `imageInputEnabled`: exactly two of these texts, enabled by configuration
// and enabled by current declaration, go with a true result there.
std::string ProviderConnection::imageInputStatus(std::string_view modelID) const {
    const auto model = std::find_if(models.begin(), models.end(), [&](const ProviderModelChoice& choice) { return choice.id == modelID; });
    if (model == models.end()) return "This model is not configured in this connection.";
    switch (model->imageInputMode.value_or(ProviderImageInputMode::automatic)) {
        case ProviderImageInputMode::enabled:
            return "Image input is enabled by your configuration. This does not establish provider or model compatibility.";
        case ProviderImageInputMode::disabled:
            return "Image input is disabled for this Client model. Change Image input in Settings → Client → Models to enable it.";
        case ProviderImageInputMode::automatic: break;
    }
    // Has to come before the state is read, because a stale record may still say supported. A
    // missing record and a stale one share this text, since discovering metadata is the remedy for
    // both.
    if (!model->capabilities || !model->capabilities->isCurrent(*this)) {
        return "Image capability is unknown or stale. Discover metadata, or enable Image input for this model in Settings → Client → "
               "Models if your provider supports it.";
    }
    switch (model->capabilities->state(ProviderCapabilities::Feature::images)) {
        case ProviderCapabilities::State::supported:
            return "Image input is enabled from the provider's current declaration; a declaration is not an image inference test.";
        case ProviderCapabilities::State::unsupported:
            return "The provider declares image input unsupported. You can review or override Image input in Settings → Client → "
                   "Models.";
        // Covers a feature nobody declared as well as one with conflicting declarations; both get
        // the closing text.
        case ProviderCapabilities::State::unknown: break;
    }
    return "Image capability was not declared. If the provider supports images, enable Image input for this model in Settings → "
           "Client → Models.";
}

JSON toJSON(const ProviderModelChoice& choice) {
    return JSONObjectWriter()
        .field("id", choice.id)
        .field("enabled", choice.enabled)
        .field("favourite", choice.favourite)
        .optional("listed", choice.listed)
        .optional("capabilities", choice.capabilities)
        .optional("imageInputMode", choice.imageInputMode)
        .take();
}

// Starting from a new value means an optional field missing from the JSON takes its default
// instead of keeping what `out` held before.
void fromJSON(const JSON& json, ProviderModelChoice& out) {
    const JSONObjectReader reader(json);
    ProviderModelChoice choice;
    reader.required("id", choice.id);
    reader.required("enabled", choice.enabled);
    reader.required("favourite", choice.favourite);
    reader.optional("listed", choice.listed);
    reader.optional("capabilities", choice.capabilities);
    reader.optional("imageInputMode", choice.imageInputMode);
    out = std::move(choice);
}

// The key strings here and in `fromJSON` are matched only by spelling, so a new or renamed field
// has to be changed in both. The fingerprint is not written for the connection itself, because it
// is computed from the settings whenever it is needed.
JSON toJSON(const ProviderConnection& connection) {
    return JSONObjectWriter()
        .field("id", connection.id)
        .field("version", connection.version)
        .field("name", connection.name)
        .field("baseURL", connection.baseURL)
        .field("authentication", connection.authentication)
        .field("headerName", connection.headerName)
        .optional("credentialReference", connection.credentialReference)
        .field("enabled", connection.enabled)
        .field("streaming", connection.streaming)
        .field("outputTokenField", connection.outputTokenField)
        .field("maximumOutputTokens", connection.maximumOutputTokens)
        .optional("hasExplicitOutputTokenLimit", connection.hasExplicitOutputTokenLimit)
        .field("timeoutSeconds", connection.timeoutSeconds)
        .field("models", connection.models)
        .optional("defaultModelID", connection.defaultModelID)
        .optional("modelsFetchedAt", connection.modelsFetchedAt)
        .optional("lastTest", connection.lastTest)
        .optional("automaticCapabilityDiscovery", connection.automaticCapabilityDiscovery)
        .optional("capabilityMetadataPath", connection.capabilityMetadataPath)
        .take();
}

// A decoded `lastTest` is not judged here; `validTest` compares it with the decoded settings on
// each call, so settings edited in the stored JSON invalidate it too.
void fromJSON(const JSON& json, ProviderConnection& out) {
    const JSONObjectReader reader(json);
    ProviderConnection connection;
    reader.required("id", connection.id);
    reader.required("version", connection.version);
    reader.required("name", connection.name);
    reader.required("baseURL", connection.baseURL);
    reader.required("authentication", connection.authentication);
    reader.required("headerName", connection.headerName);
    reader.optional("credentialReference", connection.credentialReference);
    reader.required("enabled", connection.enabled);
    reader.required("streaming", connection.streaming);
    reader.required("outputTokenField", connection.outputTokenField);
    reader.required("maximumOutputTokens", connection.maximumOutputTokens);
    // Absent is not the same as false: with a maximum of 2048, an absent flag means a limit of
    // 2048 and false means no limit.
    reader.optional("hasExplicitOutputTokenLimit", connection.hasExplicitOutputTokenLimit);
    reader.required("timeoutSeconds", connection.timeoutSeconds);
    reader.required("models", connection.models);
    reader.optional("defaultModelID", connection.defaultModelID);
    reader.optional("modelsFetchedAt", connection.modelsFetchedAt);
    reader.optional("lastTest", connection.lastTest);
    reader.optional("automaticCapabilityDiscovery", connection.automaticCapabilityDiscovery);
    reader.optional("capabilityMetadataPath", connection.capabilityMetadataPath);
    out = std::move(connection);
}

}  // namespace korvel
