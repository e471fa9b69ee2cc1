/*
 * Pins down the store models that SessionStoreModelBuilder makes, in memory and without opening a
 * database. The expected lists and counts are written out by hand, so a change to a model has to
 * be repeated here. The tests look at the current model in detail, at the switches a model is
 * built from, and at the growth from version 1 to 11. The last one fixes what an entity's
 * signature depends on, which the version test uses to tell versions apart.
 */
#include <gtest/gtest.h>

#include <set>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/SessionStoreModel.h"
#include "KORVELCore/Stores/SessionStoreSchema.h"

using namespace korvel;

namespace {

// Keeps the model's order, so comparing the result with a literal list checks names, count and
// order at once.
std::vector<std::string> attributeNames(const StoreEntity& entity) {
    std::vector<std::string> names;
    for (const auto& attribute : entity.properties) names.push_back(attribute.name);
    return names;
}

std::vector<std::string> entityNames(const StoreModel& model) {
    std::vector<std::string> names;
    for (const auto& entity : model.entities) names.push_back(entity.name);
    return names;
}

}  // namespace

TEST(SessionStoreModel, CurrentModelHasTheTablesAttributesInOrder) {
    const StoreModel model = SessionStoreModelBuilder::currentModel();
    EXPECT_EQ(model.versionIdentifiers, std::set<std::string>{"KORVELModelV11"});
    EXPECT_EQ(CoreDataSessionRepository::modelVersion, "KORVELModelV11");
    EXPECT_EQ(CoreDataSessionRepository::schemaVersion, 11);
    EXPECT_EQ(CoreDataSessionRepository::modelName, "KORVELModel");
    // An ASSERT, since the lines below index entities 0 to 2 and dereference entities found by
    // name.
    ASSERT_EQ(entityNames(model), (std::vector<std::string>{"SessionRecord", "ProjectRecord", "NotebookFolderRecord"}));
    EXPECT_EQ(attributeNames(model.entities[0]),
              (std::vector<std::string>{"id", "title", "createdAt", "updatedAt", "isPinned", "isArchived", "turnsData",
                                        "contextSummaryData", "attachmentRejectionsData", "attachmentsData", "selectedModelID",
                                        "selectedModelRevision", "projectID", "folderID", "brightArcConfigurationJSON",
                                        "providerTargetData", "companionCharacter"}));
    EXPECT_EQ(attributeNames(model.entities[1]), (std::vector<std::string>{"id", "name", "createdAt", "updatedAt"}));
    EXPECT_EQ(attributeNames(model.entities[2]),
              (std::vector<std::string>{"id", "notebookID", "parentFolderID", "name", "sortOrder", "createdAt", "updatedAt"}));

    // {} as defaultValue is an empty StoreAttributeDefault: createdAt, for instance, is required
    // and yet has no default, while isPinned is required with the default false.
    struct Case { std::string_view entity; std::string_view attribute; StoreAttributeType type; bool optional; StoreAttributeDefault defaultValue; };
    const Case cases[] = {
        {"SessionRecord", "id", StoreAttributeType::uuid, false, {}},
        {"SessionRecord", "title", StoreAttributeType::string, false, std::string("New Session")},
        {"SessionRecord", "createdAt", StoreAttributeType::date, false, {}},
        {"SessionRecord", "isPinned", StoreAttributeType::boolean, false, false},
        {"SessionRecord", "turnsData", StoreAttributeType::binaryData, true, {}},
        {"SessionRecord", "projectID", StoreAttributeType::uuid, true, {}},
        {"SessionRecord", "companionCharacter", StoreAttributeType::string, true, {}},
        {"ProjectRecord", "name", StoreAttributeType::string, false, std::string("New Project")},
        {"NotebookFolderRecord", "parentFolderID", StoreAttributeType::uuid, true, {}},
        {"NotebookFolderRecord", "name", StoreAttributeType::string, false, std::string("Folder")},
        {"NotebookFolderRecord", "sortOrder", StoreAttributeType::integer64, false, std::int64_t{0}},
    };
    for (const auto& c : cases) {
        const StoreAttribute* attribute = model.entity(c.entity)->attribute(c.attribute);
        ASSERT_NE(attribute, nullptr) << c.attribute;
        EXPECT_EQ(attribute->type, c.type) << c.attribute;
        EXPECT_EQ(attribute->isOptional, c.optional) << c.attribute;
        EXPECT_EQ(attribute->defaultValue, c.defaultValue) << c.attribute;
    }
    for (const auto& entity : model.entities) {
        // One constraint made of one column: id alone is unique in each table.
        EXPECT_EQ(entity.uniquenessConstraints, (std::vector<std::vector<std::string>>{{"id"}})) << entity.name;
    }
}

TEST(SessionStoreModel, SwitchesThatNeedProjectAssociationDoNothingWithoutIt) {
    // With no switch set, the six basic Session attributes remain, the same number as in version
    // 1.
    const StoreModel none = SessionStoreModelBuilder::makeModel("X", {});
    EXPECT_EQ(entityNames(none), std::vector<std::string>{"SessionRecord"});
    EXPECT_EQ(attributeNames(none.entities[0]),
              (std::vector<std::string>{"id", "title", "createdAt", "updatedAt", "isPinned", "isArchived"}));
    EXPECT_EQ(none.versionIdentifiers, std::set<std::string>{"X"});

    StoreModelSwitches switches;
    // Both switches ask for folders while the project switch is still off, so neither the folder
    // table nor folderID may appear.
    switches.includesFolderAssociation = true;
    switches.includesNotebookFolders = true;
    const StoreModel orphaned = SessionStoreModelBuilder::makeModel("X", switches);
    EXPECT_EQ(entityNames(orphaned), std::vector<std::string>{"SessionRecord"});
    EXPECT_EQ(orphaned.entities[0].attribute("folderID"), nullptr);

    switches.includesProjectAssociation = true;
    // folderID does not depend on the folder table: it is there with the project and folder
    // associations on, even though includesNotebookFolders is off.
    switches.includesNotebookFolders = false;
    const StoreModel withoutFolders = SessionStoreModelBuilder::makeModel("X", switches);
    EXPECT_EQ(entityNames(withoutFolders), (std::vector<std::string>{"SessionRecord", "ProjectRecord"}));
    EXPECT_NE(withoutFolders.entities[0].attribute("folderID"), nullptr);
}

TEST(SessionStoreModel, VersionsGrowByAdditionsAndHaveDistinctSignatures) {
    // Indexed by version - 1. Version 6 goes from 10 attributes to 12 with selectedModelID and
    // selectedModelRevision; version 7 adds projectID and the second table, version 8 folderID and
    // the third.
    const std::size_t sessionAttributes[] = {6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17};
    const std::size_t entityCounts[] = {1, 1, 1, 1, 1, 1, 2, 3, 3, 3, 3};
    const StoreModel legacy[] = {SessionStoreModelBuilder::makeLegacyV1Model(), SessionStoreModelBuilder::makeLegacyV2Model(),
                                 SessionStoreModelBuilder::makeLegacyV3Model(), SessionStoreModelBuilder::makeLegacyV4Model(),
                                 SessionStoreModelBuilder::makeLegacyV5Model()};
    std::set<std::string> signatures;
    std::optional<StoreModel> previous;
    for (int version = 1; version <= 11; ++version) {
        const StoreModel model = *SessionStoreModelBuilder::model(version);
        const auto index = static_cast<std::size_t>(version - 1);
        EXPECT_EQ(model.versionIdentifiers, std::set<std::string>{"KORVELModelV" + std::to_string(version)});
        EXPECT_EQ(model.entities[0].properties.size(), sessionAttributes[index]) << version;
        EXPECT_EQ(model.entities.size(), entityCounts[index]) << version;
        if (version <= 5) {
            EXPECT_EQ(attributeNames(legacy[index].entities[0]), attributeNames(model.entities[0]));
        }
        if (previous) {
            // Each version keeps the previous one's attributes, in place, unchanged.
            for (std::size_t entity = 0; entity < previous->entities.size(); ++entity) {
                // Comparing by index up to the older count demands that additions go at the end; a
                // new attribute in the middle would shift the rest and fail here.
                const auto& before = previous->entities[entity].properties;
                const auto& after = model.entities[entity].properties;
                for (std::size_t attribute = 0; attribute < before.size(); ++attribute) {
                    EXPECT_EQ(before[attribute].name, after[attribute].name);
                    EXPECT_EQ(before[attribute].type, after[attribute].type);
                    EXPECT_EQ(before[attribute].isOptional, after[attribute].isOptional);
                }
            }
        }
        std::string joined;
        // Joins the signatures of all tables, because versions may differ in any of them.
        for (const auto& entity : model.entities) joined += SessionStoreSchema::entitySignature(entity) + ";";
        // insert gives false in second when an earlier version produced the same text, so a
        // repetition fails.
        EXPECT_TRUE(signatures.insert(joined).second) << version;
        previous = model;
    }
    // Versions run from 1 to 11; a number on either side gives an empty optional, not the nearest
    // model.
    EXPECT_FALSE(SessionStoreModelBuilder::model(0));
    EXPECT_FALSE(SessionStoreModelBuilder::model(12));
}

TEST(SessionStoreModel, SignatureCoversNameTypeAndOptionalityButNotDefaults) {
    // Entity 1 is ProjectRecord with id, name, createdAt and updatedAt, so index 1 below is name
    // and indexes 2 and 3 are the two dates.
    const StoreEntity base = SessionStoreModelBuilder::currentModel().entities[1];
    const std::string original = SessionStoreSchema::entitySignature(base);
    EXPECT_EQ(original.size(), 64u);

    StoreEntity changed = base;
    // Only the default of name differs here, so a new default alone leaves the table's signature
    // as it was.
    changed.properties[1].defaultValue = std::string("Another");
    EXPECT_EQ(SessionStoreSchema::entitySignature(changed), original);

    // Each change alone must alter the signature. The swap moves createdAt and updatedAt without
    // altering either, so order counts too.
    const std::function<void(StoreEntity&)> changes[] = {
        [](StoreEntity& e) { e.name = "ProjectRecords"; },
        [](StoreEntity& e) { e.properties[1].name = "title"; },
        [](StoreEntity& e) { e.properties[1].type = StoreAttributeType::binaryData; },
        [](StoreEntity& e) { e.properties[1].isOptional = true; },
        [](StoreEntity& e) { std::swap(e.properties[2], e.properties[3]); },
        [](StoreEntity& e) { e.properties.push_back({"extra", StoreAttributeType::string, true, {}}); },
    };
    for (const auto& change : changes) {
        // A fresh copy for each change, so that one without effect cannot hide behind an earlier
        // one.
        StoreEntity entity = base;
        change(entity);
        EXPECT_NE(SessionStoreSchema::entitySignature(entity), original);
    }
}
