#pragma once

#include <filesystem>
#include <utility>

#include "KORVELPlatform/FileManager.h"

namespace korvel {

// Removes a working folder and what it still holds when the scope ends, ignoring a failure: what
// is left behind goes at the next start-up clean-up.
class RemovedOnExit final {
public:
    RemovedOnExit(FileManager& files, std::filesystem::path folder) : files_(files), folder_(std::move(folder)) {}
    ~RemovedOnExit() {
        try {
            files_.removeItem(folder_);
        } catch (...) {
        }
    }
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

private:
    FileManager& files_;
    std::filesystem::path folder_;
};

}  // namespace korvel
