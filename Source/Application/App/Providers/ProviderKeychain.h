#pragma once

#include <string>
#include <string_view>

#include "Providers/ProviderCredentialStoring.h"

namespace korvel {

// Client credentials in the user's keyring through the Secret Service (libsecret): one item per
// reference under the schema "app.korvel.Tessary.ProviderCredential", with the string attributes
// "service" (this installation's service name) and "account" (the upper-case reference), in the
// default collection and labelled without the secret.
//
// What a Linux keyring does not give: there is no per-application access list (any program of
// the user's session may read an unlocked collection), no binding to this device and no sync to
// switch off, so nothing here stands for "this device only" or a synchronisable flag. Items sit
// in the user's default collection, which is unlocked at login. There is no plaintext fallback:
// without a session bus, a Secret Service or an unlocked collection, `write` fails and nothing is
// stored elsewhere. Holds no mutable state; calls block on D-Bus, so keep them off the UI's
// critical paths where possible.
class ProviderKeychain final : public ProviderCredentialStoring {
public:
    explicit ProviderKeychain(std::string service) : service_(std::move(service)) {}

    const std::string& service() const { return service_; }

    std::string read(const UUID& reference) const override;
    // Looks the reference up first and refuses a taken one: the Secret Service would replace an
    // item with equal attributes.
    void write(std::string_view text, const UUID& reference) override;
    void remove(const UUID& reference) override;
    // Searches the schema's items by "service" alone; secrets stay in the keyring.
    std::vector<UUID> references() const override;
    std::string scope() const override { return "keyring:" + service_; }

private:
    std::string service_;
};

}  // namespace korvel
