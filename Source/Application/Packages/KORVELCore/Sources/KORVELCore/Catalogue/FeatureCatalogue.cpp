/*
 * Codes the feature catalogue as JSON, checks its rules, and decides whether a feature is on. Both
 * `validate` and `isEnabled` follow dependencies depth-first by identifier: the first throws on an
 * unknown identifier or a cycle, the second answers false. `isEnabled` therefore ends on a
 * catalogue that was never validated too. Neither changes the catalogue or keeps anything between
 * calls.
 */
#include "KORVELCore/Catalogue/FeatureCatalogue.h"

#include <map>

namespace korvel {

// A constant here does not put a feature into any catalogue: `isEnabled` answers false until a
// record carries the same text. The constants are built at run time, so initialisers of globals in
// other source files must not count on them.
const FeatureID FeatureID::sessionCreate{"session.create"};
const FeatureID FeatureID::providerOpenAICompatible{"provider.openAICompatible"};
const FeatureID FeatureID::providerLocalMLX{"provider.localMLX"};
const FeatureID FeatureID::localInference{"inference.local"};
const FeatureID FeatureID::sessionReader{"session.reader"};
const FeatureID FeatureID::sessionReasoningOutput{"session.reasoningOutput"};

// An identifier is a bare JSON string, not an object, so a record's dependencies become an array
// of strings, which is the shape the strict loader asks for.
JSON toJSON(const FeatureID& id) { return JSON(id.rawValue); }
void fromJSON(const JSON& json, FeatureID& out) { fromJSON(json, out.rawValue); }

JSON toJSON(const FeatureRecord& record) {
    return JSONObjectWriter()
        .field("id", record.id)
        .field("enabled", record.enabled)
        .field("displayName", record.displayName)
        .field("category", record.category)
        .field("description", record.description)
        .field("dependencies", record.dependencies)
        .field("requiredCapabilities", record.requiredCapabilities)
        .field("availability", record.availability)
        .field("introducedVersion", record.introducedVersion)
        .field("policyVersion", record.policyVersion)
        .take();
}

void fromJSON(const JSON& json, FeatureRecord& out) {
    const JSONObjectReader reader(json);
    FeatureRecord record;
    reader.required("id", record.id);
    reader.required("enabled", record.enabled);
    reader.required("displayName", record.displayName);
    reader.required("category", record.category);
    reader.required("description", record.description);
    reader.required("dependencies", record.dependencies);
    reader.required("requiredCapabilities", record.requiredCapabilities);
    reader.required("availability", record.availability);
    reader.required("introducedVersion", record.introducedVersion);
    reader.required("policyVersion", record.policyVersion);
    out = std::move(record);
}

JSON toJSON(const FeatureCatalogue& catalogue) {
    return JSONObjectWriter()
        .field("schemaVersion", catalogue.schemaVersion)
        .field("policyVersion", catalogue.policyVersion)
        .field("features", catalogue.features)
        .take();
}

void fromJSON(const JSON& json, FeatureCatalogue& out) {
    const JSONObjectReader reader(json);
    FeatureCatalogue catalogue;
    reader.required("schemaVersion", catalogue.schemaVersion);
    reader.required("policyVersion", catalogue.policyVersion);
    reader.required("features", catalogue.features);
    out = std::move(catalogue);
}

// Passes on the position of the case, for example 2 for dependencyCycle, so reordering the
// enumeration changes the number. The identifiers are not passed on; read them through the
// accessors.
std::string FeaturePolicyError::description() const {
    return genericErrorDescription("KORVELCore", "FeaturePolicyError", static_cast<int>(case_));
}

namespace {

using RecordMap = std::map<FeatureID, const FeatureRecord*>;

// A set keeps one of each value, so a smaller set means a repeat: {a, b, a} gives 2 against 3. An
// empty list has none.
template <class T>
bool hasRepeats(const std::vector<T>& values) {
    return std::set<T>(values.begin(), values.end()).size() != values.size();
}

// Depth-first: true as soon as the walk meets an identifier already on the current path.
bool hasDependencyCycle(const FeatureID& from, const std::set<FeatureID>& path, const RecordMap& records) {
    const auto record = records.find(from);
    if (!path.contains(from) && record != records.end()) {
        // Each step extends its own copy of the path, so sibling branches do not see each other.
        // If A needs B and C, and both need D, then D is met twice without being a cycle.
        std::set<FeatureID> extended = path;
        extended.insert(from);
        for (const auto& dependency : record->second->dependencies) {
            if (hasDependencyCycle(dependency, extended, records)) return true;
        }
        return false;
    }
    // Either `from` closes a cycle and this is true, or it has no record, which ends the branch
    // with false.
    return path.contains(from);
}

}  // namespace

void FeatureCatalogue::validate() const {
    if ((schemaVersion != 1 && schemaVersion != 2) || policyVersion <= 0) throw FeaturePolicyError::unsupportedSchema();

    std::set<FeatureID> identifiers;
    for (const auto& record : features) identifiers.insert(record.id);
    // Must come before the map below is built, as that holds a single record for each identifier.
    if (identifiers.size() != features.size()) throw FeaturePolicyError::duplicateIdentifier();

    for (const auto& record : features) {
        // The record's policy version must equal the catalogue's: raising the catalogue to 4 and
        // leaving one record at 3 makes that record invalid.
        const bool brokenRule = record.id.rawValue.empty() || record.displayName.empty() || record.category.empty() ||
                                record.description.empty() || record.introducedVersion.empty() ||
                                record.policyVersion != policyVersion || hasRepeats(record.dependencies) ||
                                hasRepeats(record.requiredCapabilities);
        if (brokenRule) throw FeaturePolicyError::invalidRecord(record.id);
        for (const auto& dependency : record.dependencies) {
            if (!identifiers.contains(dependency)) throw FeaturePolicyError::missingDependency(record.id, dependency);
        }
    }

    // The pointers refer into `features`, which does not change during this call, and the map does
    // not outlive it.
    RecordMap records;
    for (const auto& record : features) records.emplace(record.id, &record);
    for (const auto& record : features) {
        // Starts from each record in turn, since a cycle need not be reachable from the first. The
        // error names the record where the walk began, which may merely lead to the cycle: with A
        // to B, B to C and C to B, A listed first is the one named.
        if (hasDependencyCycle(record.id, {}, records)) throw FeaturePolicyError::dependencyCycle(record.id);
    }
}

// The same capability set is used for the whole dependency tree, so the asker must also present
// what the dependencies require, not just what the feature itself does.
bool FeatureCatalogue::isEnabled(const FeatureID& id, const std::set<std::string, std::less<>>& capabilities) const {
    std::vector<FeatureID> chain;
    const std::function<bool(const FeatureID&)> decide = [&](const FeatureID& feature) {
        const FeatureRecord* record = nullptr;
        for (const auto& candidate : features) {
            if (candidate.id == feature) {
                record = &candidate;
                break;
            }
        }
        if (record == nullptr) return false;
        // `chain` holds the features still being decided. Meeting one of them again is a cycle,
        // and without this test the recursion would not end.
        for (const auto& open : chain) {
            if (open == feature) return false;
        }
        if (!record->enabled || record->availability != FeatureRecord::Availability::implemented) return false;
        for (const auto& capability : record->requiredCapabilities) {
            if (!capabilities.contains(capability)) return false;
        }
        chain.push_back(feature);
        for (const auto& dependency : record->dependencies) {
            if (!decide(dependency)) {
                chain.pop_back();
                return false;
            }
        }
        // Without this pop, a dependency shared by two branches would still look open on the
        // second visit and wrongly turn the feature off.
        chain.pop_back();
        return true;
    };
    return decide(id);
}

}  // namespace korvel
