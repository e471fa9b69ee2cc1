#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

// What one write of the persistence chain saves: a Session, a Notebook or a Folder.
struct PersistenceTarget {
    enum class Kind { session, notebook, folder };

    Kind kind = Kind::session;
    UUID id;

    static PersistenceTarget session(UUID id) { return {Kind::session, id}; }
    static PersistenceTarget notebook(UUID id) { return {Kind::notebook, id}; }
    static PersistenceTarget folder(UUID id) { return {Kind::folder, id}; }

    friend bool operator==(const PersistenceTarget&, const PersistenceTarget&) = default;
};

// A write of the chain: runs on the model's main executor and may run again when retried. It
// typically awaits the repositories adapter and throws the store's error.
using PersistenceOperation = std::function<Task<void>()>;

// A failed write kept for retry, with what the user was shown.
struct PersistenceFailure {
    std::uint64_t sequence = 0;
    std::string message;         // shown in the banner
    std::string failureMessage;  // the caller's text, used again by a retry
    PersistenceOperation operation;
};

}  // namespace korvel

template <>
struct std::hash<korvel::PersistenceTarget> {
    std::size_t operator()(const korvel::PersistenceTarget& target) const noexcept {
        return korvel::hashCombine(static_cast<std::size_t>(target.kind), std::hash<korvel::UUID>()(target.id));
    }
};
