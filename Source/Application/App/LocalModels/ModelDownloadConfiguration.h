#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace korvel {

// The installer's transfer settings for model files. Plain value; any thread.
struct ModelDownloadConfiguration {
    std::chrono::seconds connectTimeout{60};
    // A transfer that receives no byte for this long ends with `timedOut`; a slow but moving
    // download never does. There is no limit on the whole transfer.
    std::chrono::seconds idleTimeout{60};
    long maximumRedirects = 10;
    // Certificates trusted instead of the system's CA bundle (tests with their own CA).
    std::optional<std::filesystem::path> caFile;
};

}  // namespace korvel
