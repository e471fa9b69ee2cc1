#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderTestResult.h"

namespace korvel {

// The user's image-input choice for one model of a connection; absent counts as `automatic`.
enum class ProviderImageInputMode { automatic, enabled, disabled };

// A model that a Client connection offers, and what the user chose for it.
struct ProviderModelChoice {
    std::string id;  // the provider's model identifier, compared exactly
    bool enabled = false;
    std::optional<ProviderImageInputMode> imageInputMode = std::nullopt;
    bool favourite = false;  // listed first in model pickers
    // Whether the provider's latest model list offered it; none when not known.
    std::optional<bool> listed = std::nullopt;
    // What the provider declared about the model; stale when made under other settings.
    std::optional<ProviderCapabilities> capabilities = std::nullopt;

    friend bool operator==(const ProviderModelChoice&, const ProviderModelChoice&) = default;
};

// A saved Client connection. It holds no secret: `credentialReference` names the keyring item.
// `version` is renewed each time the connection is saved, so a Session set up against an older
// configuration can tell. A default-constructed record is a new connection (two fresh UUIDs).
// Plain value; any thread.
struct ProviderConnection {
    // How the credential is sent.
    enum class Authentication { bearer, header, none };

    // The maximum a record keeps when no limit is set.
    static constexpr std::int64_t unsetOutputTokenMaximum = 1024;

    UUID id = UUID::random();
    UUID version = UUID::random();
    std::string name = "New connection";
    std::string baseURL = "https://";
    Authentication authentication = Authentication::bearer;
    // The header of `header` authentication; kept, and fingerprinted, under the other methods too.
    std::string headerName = "X-API-Key";
    std::optional<UUID> credentialReference;
    bool enabled = false;
    bool streaming = true;
    std::string outputTokenField = "max_completion_tokens";  // or "max_tokens"
    std::int64_t maximumOutputTokens = unsetOutputTokenMaximum;
    // Absent in records written before the flag existed; see `hasOutputTokenLimit`.
    std::optional<bool> hasExplicitOutputTokenLimit;
    std::int64_t timeoutSeconds = 120;
    std::vector<ProviderModelChoice> models;  // in display order
    std::optional<std::string> defaultModelID;
    std::optional<Date> modelsFetchedAt;
    std::optional<ProviderTestResult> lastTest;
    // Whether model discovery also discovers capabilities; absent counts as true.
    std::optional<bool> automaticCapabilityDiscovery;
    std::optional<std::string> capabilityMetadataPath;  // relative to the base URL

    // The SHA-256, as lower-case hexadecimal, of what decides where requests go and what shape
    // they take: base URL, authentication, header name, credential slot, streaming, output-token
    // field and limit, time-out. Name, models and test results stay out of it.
    std::string fingerprint() const;
    // `lastTest` while it was made under the current fingerprint; none otherwise.
    std::optional<ProviderTestResult> validTest() const;

    // Whether a limit is in force: the flag, or for a record without the flag, any maximum
    // other than the unset 1024.
    bool hasOutputTokenLimit() const;
    // The output-token limit to send for `requested` (0 or less: automatic); none when the
    // request carries no limit at all.
    std::optional<std::int64_t> resolvedOutputTokenLimit(std::int64_t requested) const;
    // Whether images may be sent to this model of the connection: false for a model it does not
    // list (the first entry with the identifier answers). `automatic` follows the provider's
    // current capability declaration, when one made under the current settings says images are supported.
    bool imageInputEnabled(std::string_view modelID) const;
    // The sentence that explains `imageInputEnabled` for this model.
    std::string imageInputStatus(std::string_view modelID) const;

    friend bool operator==(const ProviderConnection&, const ProviderConnection&) = default;
};

template <>
struct EnumCoding<ProviderImageInputMode> {
    using M = ProviderImageInputMode;
    static constexpr std::array<std::pair<M, std::string_view>, 3> cases{
        {{M::automatic, "automatic"}, {M::enabled, "enabled"}, {M::disabled, "disabled"}}};
};

template <>
struct EnumCoding<ProviderConnection::Authentication> {
    using A = ProviderConnection::Authentication;
    static constexpr std::array<std::pair<A, std::string_view>, 3> cases{
        {{A::bearer, "bearer"}, {A::header, "header"}, {A::none, "none"}}};
};

// Required keys must be present, absent optionals are omitted, unknown keys are ignored, and an
// unknown enumeration text fails. Dates follow the writer's or reader's date coding form.
JSON toJSON(const ProviderModelChoice& choice);
void fromJSON(const JSON& json, ProviderModelChoice& out);
JSON toJSON(const ProviderConnection& connection);
void fromJSON(const JSON& json, ProviderConnection& out);

}  // namespace korvel
