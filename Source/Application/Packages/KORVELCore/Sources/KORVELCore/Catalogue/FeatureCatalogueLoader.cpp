/*
 * Checks the parsed JSON of a feature catalogue for exact keys and value types before it is
 * decoded and validated. The checks run from the outside in, because each lookup relies on a shape
 * that an earlier step has established.
 */
#include "KORVELCore/Catalogue/FeatureCatalogueLoader.h"

#include <set>

namespace korvel {

std::string FeatureCatalogueLoadError::description() const {
    return genericErrorDescription("KORVELCore", "FeatureCatalogueLoadError", 0);
}

namespace {

enum class Shape { string, boolean, integer, stringArray };

struct ExpectedKey {
    std::string_view key;
    Shape shape;
};

// Drives both the key check and the type check, so a key added to FeatureRecord must be added here
// too, or documents that carry it are refused.
constexpr ExpectedKey featureKeys[] = {
    {"id", Shape::string},
    {"enabled", Shape::boolean},
    {"displayName", Shape::string},
    {"category", Shape::string},
    {"description", Shape::string},
    {"dependencies", Shape::stringArray},
    {"requiredCapabilities", Shape::stringArray},
    {"availability", Shape::string},
    {"introducedVersion", Shape::string},
    {"policyVersion", Shape::integer},
};

bool hasShape(const JSON& value, Shape shape) {
    switch (shape) {
        case Shape::string: return value.is_string();
        case Shape::boolean: return value.is_boolean();
        case Shape::integer: return value.is_number_integer();
        case Shape::stringArray:
            if (!value.is_array()) return false;
            for (const auto& item : value) {
                // An empty array passes, so a feature may have no dependencies or capabilities.
                if (!item.is_string()) return false;
            }
            return true;
    }
    return false;
}

// Equal counts plus the presence of each expected key rule out extras. With three keys expected, a
// fourth fails the count, and a misspelt one among three fails the lookup.
bool keysEqual(const JSON& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

bool featureKeysEqual(const JSON& object) {
    if (object.size() != std::size(featureKeys)) return false;
    for (const auto& expected : featureKeys) {
        if (!object.contains(expected.key)) return false;
    }
    return true;
}

}  // namespace

FeatureCatalogue FeatureCatalogueLoader::decodeStrictly(std::string_view bytes) {
    const JSON document = readJSON(bytes);
    if (!document.is_object() || !keysEqual(document, {"schemaVersion", "policyVersion", "features"})) {
        throw FeatureCatalogueLoadError();
    }
    const JSON& schemaVersion = document["schemaVersion"];
    const JSON& features = document["features"];
    if (!schemaVersion.is_number_integer() || !document["policyVersion"].is_number_integer() || !features.is_array()) {
        throw FeatureCatalogueLoadError();
    }
    for (const auto& feature : features) {
        if (!feature.is_object()) throw FeatureCatalogueLoadError();
    }
    for (const auto& feature : features) {
        // Tested inside the loop, so the error depends on the content: schema version 3 with a
        // feature fails here, while with an empty list it gets as far as `validate` and ends in a
        // FeaturePolicyError.
        if (schemaVersion != 1 && schemaVersion != 2) throw FeatureCatalogueLoadError();
        if (!featureKeysEqual(feature)) throw FeatureCatalogueLoadError();
        for (const auto& expected : featureKeys) {
            if (!hasShape(feature[std::string(expected.key)], expected.shape)) throw FeatureCatalogueLoadError();
        }
    }
    // The shape check took `availability` as any string; matching it to a known name is left to
    // this step.
    FeatureCatalogue catalogue = decodeJSON<FeatureCatalogue>(document);
    catalogue.validate();
    return catalogue;
}

}  // namespace korvel
