#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The revision of each Session as one repository last read or wrote it. Never persisted: a new
// repository has seen nothing, so it must list (or restore) a stored Session before it may
// overwrite or delete it. Thread-safe.
class ObservedSessionRevisions final {
public:
    using Map = std::unordered_map<UUID, std::string>;

    std::optional<std::string> revision(const UUID& sessionID) const;
    void set(const UUID& sessionID, std::string revision);
    void remove(const UUID& sessionID);
    void replaceAll(Map revisions);
    Map copy() const;

private:
    mutable std::mutex mutex_;
    Map revisions_;
};

}  // namespace korvel
