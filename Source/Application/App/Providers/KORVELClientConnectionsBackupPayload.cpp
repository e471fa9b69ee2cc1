/*
 * Checks a whole backup payload and converts it to and from JSON. validate first settles the list
 * itself (size, distinct identifiers, whether secrets are allowed), then hands each entry to
 * validateEntry, and last resolves the default target against entries that have already passed.
 * The first failure throws and ends the check. Decoding runs none of this, so validate has to
 * follow fromJSON.
 */
#include "Providers/KORVELClientConnectionsBackupPayload.h"

#include <algorithm>
#include <set>

#include "KORVELCore/Foundation/RecordTextComparison.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderEndpointPolicy.h"

namespace korvel {
namespace {

ProviderClientError unsupportedConfiguration() {
    return ProviderClientError::invalid("The Client backup contains unsupported configuration data.");
}

void validateEntry(const KORVELClientConnectionsBackupPayload::Entry& entry) {
    const ProviderConnection& configuration = entry.configuration;
    // The normalised URL is compared twice below: with the connection's own address and with the
    // one its credential is bound to.
    const std::string normalizedURL = ProviderEndpointPolicy::normalized(configuration.baseURL);
    ProviderEndpointPolicy::validate(configuration);

    // An address that is not already in normalised form is refused, not rewritten; validation
    // leaves the payload unchanged.
    if (!sameText(configuration.baseURL, normalizedURL)) throw unsupportedConfiguration();
    // Presence alone is enough to refuse; the values are not looked at.
    if (configuration.credentialReference || configuration.modelsFetchedAt || configuration.lastTest) throw unsupportedConfiguration();
    const bool anyCapabilities = std::any_of(configuration.models.begin(), configuration.models.end(),
                                             [](const ProviderModelChoice& model) { return model.capabilities.has_value(); });
    if (anyCapabilities) throw unsupportedConfiguration();
    if (configuration.headerName.size() > KORVELClientConnectionsBackupPayload::maximumHeaderNameBytes ||
        containsHeaderControlCharacters(configuration.headerName)) {
        throw unsupportedConfiguration();
    }

    // An entry without a secret passes, even when its authentication method would need one.
    if (!entry.credential) return;
    const KORVELClientBoundCredential& credential = *entry.credential;
    // With the method none, a credential is refused even if its other fields all agree. The
    // secret's own rules are tested last, after the binding.
    const bool matches = configuration.authentication != ProviderConnection::Authentication::none &&
                         credential.connectionID == configuration.id && sameText(credential.baseURL, normalizedURL) &&
                         credential.authentication == configuration.authentication &&
                         sameText(credential.headerName, configuration.headerName) &&
                         KORVELClientBoundCredential::isValidSecret(credential.secret);
    if (!matches) throw ProviderClientError::invalid("A saved API key does not match its connection or is invalid.");
}

}  // namespace

bool KORVELClientConnectionsBackupPayload::containsCredentials() const {
    return std::any_of(entries.begin(), entries.end(), [](const Entry& entry) { return entry.credential.has_value(); });
}

void KORVELClientConnectionsBackupPayload::validate(bool allowsCredentials) const {
    std::set<UUID> ids;
    for (const Entry& entry : entries) ids.insert(entry.configuration.id);
    // The set collapses repeats, so three entries of which two share an identifier give two ids
    // against three entries and are refused. 32 entries pass, 33 do not.
    if (entries.empty() || entries.size() > maximumEntries || ids.size() != entries.size() || (!allowsCredentials && containsCredentials())) {
        throw ProviderClientError::invalid("The Client backup has unsupported or duplicate connections.");
    }
    for (const Entry& entry : entries) validateEntry(entry);

    if (!defaultTarget) return;
    const auto owner = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& entry) { return entry.configuration.id == defaultTarget->connectionID; });
    // The end test comes first because the later terms dereference owner. A target without a
    // version accepts whichever version the entry has; with one, the two must be equal.
    bool valid = owner != entries.end() && owner->configuration.enabled &&
                 (!defaultTarget->configurationVersion || *defaultTarget->configurationVersion == owner->configuration.version);
    if (valid) {
        const auto& models = owner->configuration.models;
        // The model must be both listed and enabled in the owning connection; an empty list gives
        // false.
        valid = std::any_of(models.begin(), models.end(),
                            [&](const ProviderModelChoice& model) { return model.enabled && sameText(model.id, defaultTarget->modelID); });
    }
    if (!valid) throw ProviderClientError::invalid("The Client backup contains an invalid default model.");
}

JSON toJSON(const KORVELClientConnectionsBackupPayload::Entry& entry) {
    return JSONObjectWriter().field("configuration", entry.configuration).optional("credential", entry.credential).take();
}

void fromJSON(const JSON& json, KORVELClientConnectionsBackupPayload::Entry& out) {
    const JSONObjectReader reader(json);
    KORVELClientConnectionsBackupPayload::Entry entry;
    reader.required("configuration", entry.configuration);
    reader.optional("credential", entry.credential);
    out = std::move(entry);
}

JSON toJSON(const KORVELClientConnectionsBackupPayload& payload) {
    return JSONObjectWriter().field("entries", payload.entries).optional("defaultTarget", payload.defaultTarget).take();
}

void fromJSON(const JSON& json, KORVELClientConnectionsBackupPayload& out) {
    const JSONObjectReader reader(json);
    // Decoded into a local first, so out keeps its old value if a read throws.
    KORVELClientConnectionsBackupPayload payload;
    reader.required("entries", payload.entries);
    reader.optional("defaultTarget", payload.defaultTarget);
    out = std::move(payload);
}

}  // namespace korvel
