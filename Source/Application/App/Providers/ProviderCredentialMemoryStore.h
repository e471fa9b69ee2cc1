#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Providers/ProviderCredentialStoring.h"

namespace korvel {

// A credential store in memory for tests of its callers, with the keyring's rules (add-only
// writes, the same texts) and a failure to inject per operation: while `failRead`, `failWrite` or
// `failRemove` (or `failList`) is set, that operation throws its keyring refusal and changes nothing. Counts
// each call. Not thread-safe.
class ProviderCredentialMemoryStore final : public ProviderCredentialStoring {
public:
    std::string read(const UUID& reference) const override;
    void write(std::string_view text, const UUID& reference) override;
    void remove(const UUID& reference) override;
    std::vector<UUID> references() const override;
    // Each memory store is its own scope.
    std::string scope() const override { return scope_; }

    bool failList = false;
    bool failRead = false;
    bool failWrite = false;
    bool failRemove = false;

    std::map<UUID, std::string> items;
    mutable int reads = 0;
    int writes = 0;
    int removals = 0;

private:
    std::string scope_ = "memory-" + UUID::random().uuidString();
};

}  // namespace korvel
