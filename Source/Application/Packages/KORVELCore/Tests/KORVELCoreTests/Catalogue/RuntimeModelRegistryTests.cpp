/*
 * Checks how a registry is built from a curated catalogue: which models it keeps, which memory
 * envelope it derives for them, and which error stops the build. The tests alter the shared
 * fixture, whose first model is the fallback and second the general one, and then construct the
 * registry. Catalogue validation runs before the registry's own checks, and the two report through
 * different error types.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Catalogue/CuratedModelFixtures.h"
#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using RE = RuntimeModelRegistryError;

// The registry error of building over the fixture after `change`, or nothing when it builds.
std::optional<RE> registryFailure(const std::function<void(CuratedModelCatalogue&)>& change) {
    // Only registry errors are caught below. A change that breaks catalogue validation lets that
    // error escape and fails the test, so a case must leave the catalogue valid.
    auto catalogue = fixtureCatalogue();
    change(catalogue);
    try {
        RuntimeModelRegistry registry(catalogue);
    } catch (const RE& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(RuntimeModelRegistry, HoldsInstallableModelsWithTheirEnvelopes) {
    auto catalogue = fixtureCatalogue();
    // The spaces must reach the envelope unchanged: the identifier is stored as written, not
    // trimmed.
    catalogue.models[0].runtimeProfile->evidenceID = " KORVEL-BENCH-2 ";
    // An internal candidate counts as installable too, so two models remain and only the blocked
    // one is left out.
    catalogue.models[1].eligibility = CuratedModel::Eligibility::installableInternalCandidate;
    const RuntimeModelRegistry registry(catalogue);

    ASSERT_EQ(registry.modelsByID().size(), 2U);
    ASSERT_EQ(registry.envelopesByID().size(), 2U);
    // Looking up a model that was left out gives a null pointer and does not throw.
    EXPECT_EQ(registry.model("CM-BLOCKED-1"), nullptr);
    EXPECT_EQ(registry.envelope("CM-BLOCKED-1"), nullptr);
    ASSERT_NE(registry.model("CM-GENERAL-1"), nullptr);
    EXPECT_EQ(*registry.model("CM-GENERAL-1"), catalogue.models[1]);

    EXPECT_EQ(registry.envelopesByID().at("CM-FALLBACK-1"),
              (LocalMemoryEnvelope{"CM-FALLBACK-1", std::string(40, 'a'), 3 * GiB, " KORVEL-BENCH-2 ", true}));
    EXPECT_EQ(registry.envelopesByID().at("CM-GENERAL-1"),
              (LocalMemoryEnvelope{"CM-GENERAL-1", std::string(40, 'a'), 3 * GiB, "KORVEL-BENCH-7", false}));

    // Neither validation nor the registry limits the number of fallbacks.
    catalogue.models[1].role = CuratedModel::Role::protectedFallback;
    // Role and flag must change together, since a mismatch is refused as an invalid runtime
    // profile.
    catalogue.models[1].runtimeProfile->protectsFallback = true;
    EXPECT_EQ(RuntimeModelRegistry(catalogue).envelopesByID().at("CM-GENERAL-1").protectsFallback, true);
}

TEST(RuntimeModelRegistry, RefusesRecordsThatCannotBeLoaded) {
    using C = RE::Case;
    struct Case {
        const char* name;
        std::function<void(CuratedModelCatalogue&)> change;
        std::optional<RE> expected;
    };
    // The fallback flag must match the role in both directions. An evidence identifier made only
    // of spaces counts as empty, while one with text between spaces passes.
    const Case cases[] = {
        {"all records blocked",
         [](auto& c) { c.models = {blockedModel("CM-BLOCKED-1"), blockedModel("CM-BLOCKED-2")}; },
         RE::noInstallableModels()},
        {"general model with the fallback flag", [](auto& c) { c.models[1].runtimeProfile->protectsFallback = true; },
         RE::forModel(C::invalidRuntimeProfile, "CM-GENERAL-1")},
        {"fallback model without the flag", [](auto& c) { c.models[0].runtimeProfile->protectsFallback = false; },
         RE::forModel(C::invalidRuntimeProfile, "CM-FALLBACK-1")},
        {"zero envelope", [](auto& c) { c.models[1].runtimeProfile->requiredBytes = 0; },
         RE::forModel(C::invalidRuntimeProfile, "CM-GENERAL-1")},
        {"evidence id of spaces", [](auto& c) { c.models[1].runtimeProfile->evidenceID = "   "; },
         RE::forModel(C::invalidRuntimeProfile, "CM-GENERAL-1")},
        {"evidence id with spaces around it", [](auto& c) { c.models[1].runtimeProfile->evidenceID = " x "; },
         std::nullopt},
        {"no runtime profile", [](auto& c) { c.models[1].runtimeProfile.reset(); },
         RE::forModel(C::missingRuntimeProfile, "CM-GENERAL-1")},
        {"first failing model stops the build",
         [](auto& c) {
             c.models[0].runtimeProfile.reset();
             // Both models are now broken in different ways, and the error must name the first in
             // catalogue order.
             c.models[1].runtimeProfile->requiredBytes = 0;
         },
         RE::forModel(C::missingRuntimeProfile, "CM-FALLBACK-1")},
    };
    for (const auto& c : cases) EXPECT_EQ(registryFailure(c.change), c.expected) << c.name;
}

TEST(RuntimeModelRegistry, CatalogueErrorSurfacesAsItself) {
    auto catalogue = fixtureCatalogue();
    // Two dots are refused even inside a name, where they do not form a step to the parent
    // directory.
    catalogue.models[1].files[0].path = "a..b";
    catalogue.models[0].runtimeProfile.reset();  // would be a registry error, but validation runs first
    try {
        RuntimeModelRegistry registry(catalogue);
        ADD_FAILURE() << "an invalid catalogue made a registry";
    } catch (const CuratedModelCatalogueError& error) {
        EXPECT_EQ(error, CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInstallableRecord,
                                                              "CM-GENERAL-1"));
    } catch (const RuntimeModelRegistryError&) {
        // An escaping exception would fail the test too, but without saying that the checks ran in
        // the wrong order.
        ADD_FAILURE() << "validation failure reported as a registry error";
    }
}
