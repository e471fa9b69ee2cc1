#pragma once

#include <filesystem>
#include <optional>

#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"
#include "KORVELCore/Stores/NotebookFolderRepository.h"
#include "KORVELCore/Stores/ProjectRepository.h"
#include "KORVELCore/Stores/SessionRepository.h"

namespace korvel {

// A session store that also offers data maintenance and recovery: the whole store as one value,
// the guarded replacement of a scoped part of it, what a damaged store can still give, and where
// its file lies. The workspace model holds its store as a SessionRepository and checks, with a
// dynamic_cast, that it is one of these before a restore or the read-only recovery mode; a store
// that is not is refused with a maintenance error.
//
// The calls block like those of the three base interfaces and run one at a time; an
// implementation says which threads may call it.
class KORVELRecoverableDataRepository : public NotebookFolderRepository, public ProjectRepository, public SessionRepository {
public:
    using NotebookFolderRepository::save;
    using ProjectRepository::save;
    using SessionRepository::save;

    // Every Session, Notebook and Folder read strictly; the first unreadable record fails the
    // call with its error. Callers compare snapshots as sets.
    virtual KORVELDataStoreSnapshot dataSnapshot() = 0;
    // Makes the scoped part of the store exactly `snapshot`, in one guarded save: with `expected`,
    // the scoped contents must still equal it or nothing is written. Records outside the scope
    // never change.
    virtual void applyDataSnapshot(const KORVELDataStoreSnapshot& snapshot, const KORVELDataRestoreScope& scope,
                                   const std::optional<KORVELDataStoreSnapshot>& expected) = 0;
    // The readable records and the count of unreadable ones; never fails for unreadable records.
    virtual KORVELDataStoreRecoveryReport recoveryReport() = 0;
    // The store file's location; absent for a store held in memory. Touches no store and does not
    // wait for it to load.
    virtual std::optional<std::filesystem::path> recoveryStoreURL() const = 0;
};

}  // namespace korvel
