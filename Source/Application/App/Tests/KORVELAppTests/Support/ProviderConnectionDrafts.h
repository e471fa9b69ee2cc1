#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderConnection.h"

namespace korvel::test {

// A Client connection as a person would fill it in: enabled, at an example address, offering `models`.
inline ProviderConnection draftConnection(const std::string& name,
                                          std::vector<ProviderModelChoice> models = {{"m1", true}, {"m2", true}}) {
    ProviderConnection connection;
    connection.name = name;
    connection.baseURL = "https://api.example.com/v1";
    connection.enabled = true;
    connection.models = std::move(models);
    return connection;
}

// Private Mode held in memory that tells its listeners when it changes, as the stored preference does.
class NotifyingPrivateMode final : public PrivateModePreferences {
public:
    bool enabled = false;
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override {
        if (value == enabled) return;
        enabled = value;
        changes().notifyChanged();
    }
};

}  // namespace korvel::test
