#pragma once

#include <memory>
#include <string>

#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/NemotronHConfiguration.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Error.h"

namespace korvel::adapters {

// The adapter for the one pinned Nemotron model: it refuses any other repository or revision,
// accepts only the exact config.json that was reviewed (by its digest, then key by key), rewrites
// it into the form the library's Nemotron-H reader expects, and builds a
// KORVELNemotronLightningModel around the library's network. A namespace without instances; every
// call may run on any thread.
class KORVELNemotronLightningCompatibility final {
public:
    KORVELNemotronLightningCompatibility() = delete;

    class CompatibilityError final : public Error {
    public:
        enum class Kind { invalidConfiguration, unsupportedProjection, unsupportedIdentity, configurationDigestMismatch, unsupportedInput };

        static CompatibilityError invalidConfiguration(std::string key) { return {Kind::invalidConfiguration, std::move(key)}; }
        static CompatibilityError unsupportedProjection(std::string place) { return {Kind::unsupportedProjection, std::move(place)}; }
        static CompatibilityError unsupportedIdentity() { return {Kind::unsupportedIdentity, {}}; }
        static CompatibilityError configurationDigestMismatch() { return {Kind::configurationDigestMismatch, {}}; }
        static CompatibilityError unsupportedInput() { return {Kind::unsupportedInput, {}}; }

        Kind kind() const { return kind_; }
        // The configuration key or the projection's place; empty for the other cases.
        const std::string& subject() const { return subject_; }
        std::string description() const override;

    private:
        CompatibilityError(Kind kind, std::string subject) : kind_(kind), subject_(std::move(subject)) {}

        Kind kind_;
        std::string subject_;
    };

    // A language-model factory whose model-type registry holds one creator, for "nemotron_h",
    // over the library's shared model registry. Its loader reads config.json, calls the creator
    // with the file's bytes (`verifiedConfiguration`, then a KORVELNemotronLightningModel with the
    // approved projection layout), sanitises and quantises, and loads the tensors with every key
    // verified. Throws CompatibilityError (`unsupportedIdentity`) unless the repository and
    // revision are the pinned ones; nothing is read before that.
    static Task<std::shared_ptr<models::LLMModelFactory>> makeFactory(std::string repository, std::string revision);
    // The same against another pin (tests build one around a fixture).
    static Task<std::shared_ptr<models::LLMModelFactory>> makeFactory(std::string repository, std::string revision, NemotronPinnedModel pin);

    // The creator's check of config.json's bytes: their SHA-256 must be the pinned digest
    // (`configurationDigestMismatch` otherwise, and whenever no digest is pinned), then
    // `normalizedConfiguration`.
    static models::NemotronHConfiguration verifiedConfiguration(const std::string& configurationBytes,
                                                               const NemotronPinnedModel& pin = NemotronPinnedModel::production());

    // The review of config.json key by key against the pin, in a fixed order (integers, booleans,
    // texts, then architectures, epsilon, scaling, the null keys, the absent keys, the two
    // quantisation objects, the layer list); the first failure throws `invalidConfiguration`
    // naming its key ("root" for a document that is not an object). Then the layer list's
    // pattern joins the object as "hybrid_override_pattern" and the library's configuration is
    // decoded from it. Throws the JSON reader's error for text that is not JSON, and what the
    // library's decoding throws.
    static models::NemotronHConfiguration normalizedConfiguration(const std::string& configurationBytes,
                                                                 const NemotronPinnedModel& pin = NemotronPinnedModel::production());
};

}  // namespace korvel::adapters
