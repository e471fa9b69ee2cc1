#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// What a diagnostic export wrote: the new folder that holds the bundle.
struct KORVELDiagnosticBundleResult {
    std::filesystem::path bundleDirectory;
};

// Why a diagnostic bundle could not be written. `unavailable`: this build writes none.
class KORVELDiagnosticBundleError final : public Error {
public:
    enum class Case { unavailable };
    explicit KORVELDiagnosticBundleError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    std::string description() const override;

private:
    Case case_;
};

// Writes a redacted diagnostic bundle (no Session content, prompts, attachments, credentials,
// absolute paths or raw memory) into a new folder inside the given one; without metadata it
// describes the running application. Runs off the main thread; throws an Error whose description
// the user reads.
class KORVELDiagnosticBundleService {
public:
    virtual ~KORVELDiagnosticBundleService() = default;

    virtual KORVELDiagnosticBundleResult exportBundle(const std::filesystem::path& folder, Date generatedAt,
                                                      const std::optional<JSON>& metadata) const;

    // The application's service. Until the bundle writer exists it refuses with
    // `KORVELDiagnosticBundleError::Case::unavailable` and writes nothing.
    static std::shared_ptr<KORVELDiagnosticBundleService> standard();
};

}  // namespace korvel
