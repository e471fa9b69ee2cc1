#pragma once

#include <memory>
#include <string>

#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// The download of the language assets one locale's recognition needs.
class SpeechAssetInstallationRequest {
public:
    virtual ~SpeechAssetInstallationRequest() = default;
    // How far the download is, normally 0 to 1 (any value may come). Main thread.
    virtual double fractionCompleted() = 0;
    // Cancels the download's progress; the download then ends early. Main thread.
    virtual void cancelProgress() = 0;
    // Returns once the assets are installed; throws when that fails.
    virtual Task<void> downloadAndInstall() = 0;
};

// Which language assets recognition still needs. The installed pocketsphinx models need none, so
// the driver treats a missing inventory as having everything; tests give downloads.
class SpeechAssetInventory {
public:
    virtual ~SpeechAssetInventory() = default;
    // None when the assets for `locale` are installed, else the request that installs them.
    virtual Task<std::shared_ptr<SpeechAssetInstallationRequest>> installationRequest(std::string locale) = 0;
};

}  // namespace korvel
