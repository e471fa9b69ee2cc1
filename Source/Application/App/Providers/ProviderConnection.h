#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"
#include "Providers/ProviderCapabilities.h"

namespace korvel {

// The user's image-input choice for one model of a connection; absent counts as `automatic`.
enum class ProviderImageInputMode { automatic, enabled, disabled };

// A model that a Client connection offers, and whether the user enabled it.
struct ProviderModelChoice {
    std::string id;  // the provider's model identifier, compared exactly
    bool enabled = false;
    std::optional<ProviderImageInputMode> imageInputMode = std::nullopt;
    bool favourite = false;  // listed first in model pickers
    bool listed = false;     // offered by the provider's model list when it was last fetched
    // What the provider declared about the model; stale when made under other settings.
    std::optional<ProviderCapabilities> capabilities = std::nullopt;

    friend bool operator==(const ProviderModelChoice&, const ProviderModelChoice&) = default;
};

// A saved Client connection. `version` is renewed each time the connection is saved, so a
// Session set up against an older configuration can tell. Plain value; any thread.
struct ProviderConnection {
    // The maximum a record keeps when no limit is set.
    static constexpr std::int64_t unsetOutputTokenMaximum = 1024;

    UUID id;
    UUID version;
    std::string name = "New connection";
    std::string baseURL = "https://";
    bool enabled = false;
    std::vector<ProviderModelChoice> models;
    std::int64_t maximumOutputTokens = unsetOutputTokenMaximum;
    // Absent in records written before the flag existed; see `hasOutputTokenLimit`.
    std::optional<bool> hasExplicitOutputTokenLimit;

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

}  // namespace korvel
