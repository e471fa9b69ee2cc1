#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"

namespace korvel {

// The Local model library: the curated models, which of them are installed and enabled, and the
// download under way. This is the part of it the workspace model reads; the library itself adds
// its operations here.
//
// Main thread only, like the workspace model that owns it.
class LocalModelLibrary {
public:
    virtual ~LocalModelLibrary() = default;

    // The curated catalogue the library loaded, if any.
    virtual const std::optional<CuratedModelCatalogue>& catalogue() const = 0;
    // Whether the model with this catalogue identifier is installed.
    virtual bool isInstalled(const std::string& modelID) const = 0;
    // Models the user has disabled for use.
    virtual const std::set<std::string>& disabledModelIDs() const = 0;
    // The installed models of the catalogue, in catalogue order; empty without a catalogue.
    virtual std::vector<CuratedModel> installedModels() const = 0;
    // The installed models that are enabled for use.
    virtual std::vector<CuratedModel> enabledInstalledModels() const = 0;
    // The installed model that new Sessions and reconciliations prefer. No side effects.
    virtual std::optional<CuratedModel> preferredInstalledSessionModel() const = 0;
    // The installed protected fallback model, when one is designated and installed.
    virtual std::optional<CuratedModel> protectedFallbackInstalledModel() const = 0;
    // The model being downloaded now.
    virtual std::optional<CuratedModel> activeDownloadModel() const = 0;
    // How the library reads the current Local memory budget in GiB.
    virtual void setLocalMemoryBudgetGiBProvider(std::function<std::int64_t()> provider) = 0;

    // ---- Archive maintenance ----
    // The managed model root; absent when the library manages no files.
    virtual std::optional<std::filesystem::path> managedModelRoot() const { return std::nullopt; }
    // For an installed model: the folder named after its `id` under the managed model root.
    virtual std::optional<std::filesystem::path> managedInstallationDirectory(const CuratedModel& model) const;
    // Refuses, with KORVELBackupError::unsafeBackupDestination, a destination whose canonical
    // path is the managed model root or lies inside it. Synchronous; no other effect.
    virtual void validateArchiveDestination(const std::filesystem::path& destination) const;
};

}  // namespace korvel
