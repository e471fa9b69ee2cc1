#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionHotKeyRegistering.h"

namespace korvel::test {

// A hot-key service that logs every call and answers with the statuses the test scripted:
// registrations by key code, releases by identifier. It keeps what it registered, as a service
// would, and keeps the handlers after `shutdown` so a test can still deliver a late event.
class ScriptedHotKeyRegistrar final : public CompanionHotKeyRegistering {
public:
    struct Registration {
        std::uint32_t id;
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        std::string purpose;
        friend bool operator==(const Registration&, const Registration&) = default;
    };

    std::int32_t installStatus = 0;
    std::map<std::uint32_t, std::int32_t> registerStatusByKeyCode;
    std::map<std::uint32_t, std::int32_t> unregisterStatusByID;

    int installs = 0;
    int shutdowns = 0;
    std::vector<Registration> registered;  // every attempt, in order
    std::vector<std::uint32_t> unregistered;  // every attempt, in order
    std::set<std::uint32_t> held;  // what the service holds now
    EventHandler onEvent;
    LostHandler onLost;

    std::int32_t install(EventHandler event, LostHandler lost) override {
        ++installs;
        onEvent = std::move(event);
        onLost = std::move(lost);
        return installStatus;
    }
    std::int32_t registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers, const std::string& purpose) override {
        registered.push_back({id, keyCode, modifiers, purpose});
        const auto scripted = registerStatusByKeyCode.find(keyCode);
        const std::int32_t status = scripted == registerStatusByKeyCode.end() ? 0 : scripted->second;
        if (status == 0) held.insert(id);
        return status;
    }
    std::int32_t unregisterHotKey(std::uint32_t id) override {
        unregistered.push_back(id);
        const auto scripted = unregisterStatusByID.find(id);
        const std::int32_t status = scripted == unregisterStatusByID.end() ? 0 : scripted->second;
        if (status == 0) held.erase(id);
        return status;
    }
    void shutdown() override {
        ++shutdowns;
        held.clear();
    }
};

}  // namespace korvel::test
