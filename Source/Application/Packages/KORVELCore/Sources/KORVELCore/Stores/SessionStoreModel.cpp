/*
 * Describes the session store's tables as plain data, one description per schema version. A
 * version number is range-checked and mapped to a count, that many leading switches are turned on,
 * and the switches decide which attributes and entities go into a fresh model. Versions therefore
 * grow by addition, each holding everything the one before it held. The order of the switches and
 * of the attributes is part of the result, because signatures and column checks follow it, so
 * moving a line alters versions that existing files may carry.
 */
#include "KORVELCore/Stores/SessionStoreModel.h"

#include <algorithm>
#include <array>

namespace korvel {

// Exact, case-sensitive scan in property order. The pointer leads into `properties`, so it ends
// with the entity or with a change to that vector; null means the name is unknown.
const StoreAttribute* StoreEntity::attribute(std::string_view attributeName) const {
    for (const auto& property : properties) {
        if (property.name == attributeName) return &property;
    }
    return nullptr;
}

// Same contract as attribute(): null for an unknown name, otherwise a pointer into `entities` that
// must not outlive this model.
const StoreEntity* StoreModel::entity(std::string_view entityName) const {
    for (const auto& candidate : entities) {
        if (candidate.name == entityName) return &candidate;
    }
    return nullptr;
}

StoreModelSwitches StoreModelSwitches::firstSwitches(int count) {
    // Clamping keeps the loop below inside the eleven slots: -3 turns on nothing, 40 turns on all.
    count = std::clamp(count, 0, 11);
    StoreModelSwitches switches;
    // Pointers to the local's own flags, in the sequence the versions adopt them. With a count of
    // 3, turns, context summary and attachment rejections become true. A new switch needs a slot
    // here, and the clamp and `all()` must grow with it.
    const std::array<bool*, 11> order{
        &switches.includesTurns,
        &switches.includesContextSummary,
        &switches.includesAttachmentRejections,
        &switches.includesAttachments,
        &switches.includesSessionModelSelection,
        &switches.includesProjectAssociation,
        &switches.includesNotebookFolders,
        &switches.includesFolderAssociation,
        &switches.includesBrightArcConfiguration,
        &switches.includesProviderTarget,
        &switches.includesCompanionCharacter,
    };
    for (int index = 0; index < count; ++index) *order[static_cast<std::size_t>(index)] = true;
    return switches;
}

namespace {

using Type = StoreAttributeType;

// With no default given, an insert that leaves this attribute out fails on its NOT NULL column.
StoreAttribute required(std::string name, Type type, StoreAttributeDefault defaultValue = {}) {
    return StoreAttribute{std::move(name), type, false, std::move(defaultValue)};
}

// The unset default yields no DEFAULT clause, so an omitted optional attribute is stored as NULL.
StoreAttribute optional(std::string name, Type type) { return StoreAttribute{std::move(name), type, true, {}}; }

StoreEntity entity(std::string name, std::vector<StoreAttribute> properties) {
    // One constraint over one column: create() builds the unique index from it, and isCompatible()
    // insists on that index.
    return StoreEntity{std::move(name), std::move(properties), {{"id"}}};
}

}  // namespace

StoreModel SessionStoreModelBuilder::makeModel(std::string_view version, const StoreModelSwitches& switches) {
    StoreModel model;
    model.versionIdentifiers = {std::string(version)};

    // These six attributes open the session table in every version. Later ones go behind them,
    // since isCompatible() compares columns by position.
    std::vector<StoreAttribute> session{
        required("id", Type::uuid),
        required("title", Type::string, std::string("New Session")),
        required("createdAt", Type::date),
        required("updatedAt", Type::date),
        required("isPinned", Type::boolean, false),
        required("isArchived", Type::boolean, false),
    };
    if (switches.includesTurns) session.push_back(optional("turnsData", Type::binaryData));
    if (switches.includesContextSummary) session.push_back(optional("contextSummaryData", Type::binaryData));
    if (switches.includesAttachmentRejections) session.push_back(optional("attachmentRejectionsData", Type::binaryData));
    if (switches.includesAttachments) session.push_back(optional("attachmentsData", Type::binaryData));
    if (switches.includesSessionModelSelection) {
        session.push_back(optional("selectedModelID", Type::string));
        session.push_back(optional("selectedModelRevision", Type::string));
    }
    if (switches.includesProjectAssociation) {
        session.push_back(optional("projectID", Type::uuid));
        // A folder reference needs the project association as well. Prefixes from firstSwitches()
        // always have it by then, but with hand-set switches folderID can be silently left out.
        if (switches.includesFolderAssociation) session.push_back(optional("folderID", Type::uuid));
    }
    if (switches.includesBrightArcConfiguration) session.push_back(optional("brightArcConfigurationJSON", Type::string));
    if (switches.includesProviderTarget) session.push_back(optional("providerTargetData", Type::binaryData));
    if (switches.includesCompanionCharacter) session.push_back(optional("companionCharacter", Type::string));
    model.entities.push_back(entity("SessionRecord", std::move(session)));

    // Versions 1 to 6 end here with SessionRecord alone. The notebook folder switch has no effect
    // without the project association.
    if (!switches.includesProjectAssociation) return model;

    model.entities.push_back(entity("ProjectRecord", {
                                                         required("id", Type::uuid),
                                                         required("name", Type::string, std::string("New Project")),
                                                         required("createdAt", Type::date),
                                                         required("updatedAt", Type::date),
                                                     }));
    if (switches.includesNotebookFolders) {
        model.entities.push_back(entity("NotebookFolderRecord", {
                                                                    required("id", Type::uuid),
                                                                    required("notebookID", Type::uuid),
                                                                    optional("parentFolderID", Type::uuid),
                                                                    required("name", Type::string, std::string("Folder")),
                                                                    required("sortOrder", Type::integer64, std::int64_t{0}),
                                                                    required("createdAt", Type::date),
                                                                    required("updatedAt", Type::date),
                                                                }));
    }
    return model;
}

namespace {

// How many leading switches each schema version turns on. Version 8 turned on two at once, so no
// version has seven.
constexpr std::array<int, 11> switchCountByVersion{0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11};

}  // namespace

std::string SessionStoreModelBuilder::versionName(int version) { return "KORVELModelV" + std::to_string(version); }

std::optional<StoreModel> SessionStoreModelBuilder::model(int version) {
    // The check must precede the lookup, because version - 1 is the array index. Version 7 reads
    // 6, and version 8 reads 8, which brings in notebook folders and folderID together.
    if (version < 1 || version > currentSchemaVersion) return std::nullopt;
    return makeModel(versionName(version),
                     StoreModelSwitches::firstSwitches(switchCountByVersion[static_cast<std::size_t>(version - 1)]));
}

// The dereference relies on model() returning a value for every number from 1 to
// currentSchemaVersion. Raising that constant calls for another entry in the count table.
StoreModel SessionStoreModelBuilder::currentModel() { return *model(currentSchemaVersion); }

StoreModel SessionStoreModelBuilder::makeLegacyV1Model() { return *model(1); }
StoreModel SessionStoreModelBuilder::makeLegacyV2Model() { return *model(2); }
StoreModel SessionStoreModelBuilder::makeLegacyV3Model() { return *model(3); }
StoreModel SessionStoreModelBuilder::makeLegacyV4Model() { return *model(4); }
StoreModel SessionStoreModelBuilder::makeLegacyV5Model() { return *model(5); }

}  // namespace korvel
