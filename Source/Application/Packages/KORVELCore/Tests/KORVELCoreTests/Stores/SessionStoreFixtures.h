#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KORVELCore/Stores/SessionStoreModel.h"
#include "KORVELCore/Stores/SessionStoreSchema.h"
#include "KORVELCore/Stores/SessionStoreTransaction.h"

namespace korvel::test {

// Writes a store of `model` at `store` the way the repository writes one (WAL, tables, metadata),
// then lets `fill` insert rows in the same transaction.
void writeStore(const std::filesystem::path& store, const StoreModel& model,
                const std::function<void(SessionStoreTransaction&)>& fill = {});

StoredSchema readStoredSchema(const std::filesystem::path& store);
std::string fileDigest(const std::filesystem::path& path);

// Files in the store's folder whose names start with "." + the store's file name: the temporary
// store of a migration and its companions.
std::vector<std::string> temporaryStoreFiles(const std::filesystem::path& store);

// Names of the files created in one folder while the watch lives (inotify), so a test sees files
// that came and went.
class CreatedFilesWatch final {
public:
    explicit CreatedFilesWatch(const std::filesystem::path& folder);
    ~CreatedFilesWatch();
    CreatedFilesWatch(const CreatedFilesWatch&) = delete;
    CreatedFilesWatch& operator=(const CreatedFilesWatch&) = delete;
    std::vector<std::string> createdNames();

private:
    int descriptor_;
    std::vector<std::string> names_;
};

}  // namespace korvel::test
