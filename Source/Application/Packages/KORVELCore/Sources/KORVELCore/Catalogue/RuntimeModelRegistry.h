#pragma once

// The models that may be loaded, each with the memory envelope admission charges for it. Built
// once from the curated catalogue: the catalogue is validated again here, blocked records are
// left out, and every remaining record must carry a pinned revision and a coherent runtime
// profile. A built registry is an immutable value, safe to read from any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a validated catalogue cannot make a registry. No text of its own.
class RuntimeModelRegistryError final : public Error {
public:
    enum class Case { missingRevision, missingRuntimeProfile, invalidRuntimeProfile, noInstallableModels };

    // One of the three per-model cases.
    static RuntimeModelRegistryError forModel(Case kind, std::string modelID) {
        return RuntimeModelRegistryError(kind, std::move(modelID));
    }
    static RuntimeModelRegistryError noInstallableModels() {
        return RuntimeModelRegistryError(Case::noInstallableModels, std::nullopt);
    }

    Case kind() const { return case_; }
    const std::optional<std::string>& modelID() const { return modelID_; }
    std::string description() const override;

    friend bool operator==(const RuntimeModelRegistryError& a, const RuntimeModelRegistryError& b) {
        return a.case_ == b.case_ && a.modelID_ == b.modelID_;
    }

private:
    RuntimeModelRegistryError(Case kind, std::optional<std::string> modelID) : case_(kind), modelID_(std::move(modelID)) {}

    Case case_;
    std::optional<std::string> modelID_;
};

class RuntimeModelRegistry final {
public:
    using ModelMap = std::map<std::string, CuratedModel, std::less<>>;
    using EnvelopeMap = std::map<std::string, LocalMemoryEnvelope, std::less<>>;

    // Throws CuratedModelCatalogueError when the catalogue fails validation (as itself, not
    // wrapped), then RuntimeModelRegistryError for the first installable record that cannot be
    // loaded, or when there is none. Nothing is built on failure.
    explicit RuntimeModelRegistry(const CuratedModelCatalogue& catalogue);

    // Every installable model, and its envelope under the same id; never empty.
    const ModelMap& modelsByID() const { return modelsByID_; }
    const EnvelopeMap& envelopesByID() const { return envelopesByID_; }

    const CuratedModel* model(std::string_view id) const;
    const LocalMemoryEnvelope* envelope(std::string_view id) const;

    friend bool operator==(const RuntimeModelRegistry&, const RuntimeModelRegistry&) = default;

private:
    ModelMap modelsByID_;
    EnvelopeMap envelopesByID_;
};

}  // namespace korvel
