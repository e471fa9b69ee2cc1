#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

// The attribute types of the session store, with their numeric raw values. The raw values enter
// the schema signature, so they never change.
enum class StoreAttributeType : int {
    integer64 = 300,
    string = 700,
    boolean = 800,
    date = 900,
    binaryData = 1000,
    uuid = 1100,
};

// The value a newly inserted record holds until it is set; monostate means unset.
using StoreAttributeDefault = std::variant<std::monostate, std::string, bool, std::int64_t>;

struct StoreAttribute {
    std::string name;
    StoreAttributeType type = StoreAttributeType::string;
    bool isOptional = true;
    StoreAttributeDefault defaultValue;
};

// One entity (one table). Every entity has exactly one uniqueness constraint, on `id`.
struct StoreEntity {
    std::string name;
    std::vector<StoreAttribute> properties;
    std::vector<std::vector<std::string>> uniquenessConstraints;

    const StoreAttribute* attribute(std::string_view attributeName) const;
};

// A schema version of the session store: the entities in model order and the version name.
struct StoreModel {
    std::set<std::string> versionIdentifiers;
    std::vector<StoreEntity> entities;

    const StoreEntity* entity(std::string_view entityName) const;
};

// The eleven switches of the model builder, in builder order; each adds what one schema version
// introduced.
struct StoreModelSwitches {
    bool includesTurns = false;
    bool includesContextSummary = false;
    bool includesAttachmentRejections = false;
    bool includesAttachments = false;
    bool includesSessionModelSelection = false;
    bool includesProjectAssociation = false;
    bool includesNotebookFolders = false;
    bool includesFolderAssociation = false;
    bool includesBrightArcConfiguration = false;
    bool includesProviderTarget = false;
    bool includesCompanionCharacter = false;

    // The first `count` switches on, the rest off (count is clamped to 0…11).
    static StoreModelSwitches firstSwitches(int count);
    static StoreModelSwitches all() { return firstSwitches(11); }
};

// Builds the session store's models. Stateless; every call returns a new model that belongs to the
// caller alone, so it may run on any thread.
struct SessionStoreModelBuilder {
    static constexpr int currentSchemaVersion = 11;

    static StoreModel makeModel(std::string_view version, const StoreModelSwitches& switches);

    static StoreModel makeLegacyV1Model();
    static StoreModel makeLegacyV2Model();
    static StoreModel makeLegacyV3Model();
    static StoreModel makeLegacyV4Model();
    static StoreModel makeLegacyV5Model();

    // "KORVELModelV<n>" for n in 1…11.
    static std::string versionName(int version);
    // The model of schema version 1…11; nothing for any other number.
    static std::optional<StoreModel> model(int version);
    static StoreModel currentModel();
};

}  // namespace korvel
