#pragma once

#include <string>

namespace korvel {

// The state of a Local runtime as views show it: the shared runtime's (`runtimeStatus`) or one
// Session worker's. `checking`, `loading` and `unavailable` are set and cleared by the operations
// that own them; the others follow the requests under way.
enum class RuntimeStatus { checking, available, loading, ready, preflighting, waiting, generating, unavailable };

// The state of the protected fallback model. Values compare by case and texts.
struct ProtectedFallbackStatus {
    enum class Case { protectedModel, unavailable, notConfigured, configuring };

    Case kind = Case::notConfigured;
    std::string modelID;  // `protectedModel` and `unavailable`
    std::string reason;   // `unavailable`: the failure's description

    static ProtectedFallbackStatus protectedModel(std::string modelID) { return {Case::protectedModel, std::move(modelID), {}}; }
    static ProtectedFallbackStatus unavailable(std::string modelID, std::string reason) {
        return {Case::unavailable, std::move(modelID), std::move(reason)};
    }
    static ProtectedFallbackStatus notConfigured() { return {}; }
    static ProtectedFallbackStatus configuring() { return {Case::configuring, {}, {}}; }

    friend bool operator==(const ProtectedFallbackStatus&, const ProtectedFallbackStatus&) = default;
};

}  // namespace korvel
