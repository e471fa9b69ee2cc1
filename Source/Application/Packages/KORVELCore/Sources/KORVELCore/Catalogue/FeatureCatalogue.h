/*
 * Declares the feature catalogue, its records and identifiers, the error for a broken rule, and
 * their JSON coding. A catalogue is decoded, then checked with `validate`, then asked through
 * `isEnabled`. Records refer to one another by identifier text and not by pointer, so a catalogue
 * can be copied or moved without repair.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// The identifier of a switchable product feature. Any text makes one.
struct FeatureID {
    // Empty after default construction; `validate` refuses a record whose identifier is empty.
    std::string rawValue;

    FeatureID() = default;
    // Implicit on purpose of use: text converts where an identifier is expected, as in
    // `isEnabled("session.create")`.
    FeatureID(std::string text) : rawValue(std::move(text)) {}
    // The pointer must not be null, since a std::string is built from it.
    FeatureID(const char* text) : rawValue(text) {}

    static const FeatureID sessionCreate;
    static const FeatureID providerOpenAICompatible;
    static const FeatureID providerLocalMLX;
    static const FeatureID localInference;
    static const FeatureID sessionReader;
    static const FeatureID sessionReasoningOutput;

    friend bool operator==(const FeatureID&, const FeatureID&) = default;
    // The sets and the map in validation need this order. It compares the text exactly, so case
    // matters.
    friend auto operator<=>(const FeatureID&, const FeatureID&) = default;
};

JSON toJSON(const FeatureID& id);
void fromJSON(const JSON& json, FeatureID& out);

// One feature of the catalogue.
struct FeatureRecord {
    // `isEnabled` accepts `implemented` alone; the other three keep a feature off even when
    // `enabled` is true.
    enum class Availability { implemented, planned, blocked, unavailable };

    FeatureID id;
    bool enabled = false;
    std::string displayName;
    std::string category;
    std::string description;
    // Each must name a record of the same catalogue, without repeats or cycles, and each must be
    // on for this feature to be on.
    std::vector<FeatureID> dependencies;
    std::vector<std::string> requiredCapabilities;
    Availability availability = Availability::unavailable;
    std::string introducedVersion;
    // Must equal the catalogue's own policy version.
    std::int64_t policyVersion = 0;

    friend bool operator==(const FeatureRecord&, const FeatureRecord&) = default;
};

template <>
struct EnumCoding<FeatureRecord::Availability> {
    using A = FeatureRecord::Availability;
    // The texts are the JSON form. A new enumerator needs a pair here and a higher array size.
    static constexpr std::array<std::pair<A, std::string_view>, 4> cases{
        {{A::implemented, "implemented"}, {A::planned, "planned"}, {A::blocked, "blocked"}, {A::unavailable, "unavailable"}}};
};

JSON toJSON(const FeatureRecord& record);
void fromJSON(const JSON& json, FeatureRecord& out);

// What `FeatureCatalogue::validate` refuses. No text of its own.
class FeaturePolicyError final : public Error {
public:
    enum class Case { invalidRecord, missingDependency, dependencyCycle, unsupportedSchema, duplicateIdentifier };

    // The trailing `{}` makes an empty optional, which is not the same as an identifier with empty
    // text.
    static FeaturePolicyError invalidRecord(FeatureID id) { return {Case::invalidRecord, std::move(id), {}}; }
    static FeaturePolicyError missingDependency(FeatureID id, FeatureID dependency) {
        return {Case::missingDependency, std::move(id), std::move(dependency)};
    }
    static FeaturePolicyError dependencyCycle(FeatureID id) { return {Case::dependencyCycle, std::move(id), {}}; }
    static FeaturePolicyError unsupportedSchema() { return {Case::unsupportedSchema, {}, {}}; }
    static FeaturePolicyError duplicateIdentifier() { return {Case::duplicateIdentifier, {}, {}}; }

    Case kind() const { return case_; }
    // Set for invalidRecord, missingDependency and dependencyCycle; empty for the two cases that
    // concern the whole catalogue.
    const std::optional<FeatureID>& feature() const { return feature_; }
    // Set for missingDependency alone.
    const std::optional<FeatureID>& dependency() const { return dependency_; }
    std::string description() const override;

    friend bool operator==(const FeaturePolicyError& a, const FeaturePolicyError& b) {
        return a.case_ == b.case_ && a.feature_ == b.feature_ && a.dependency_ == b.dependency_;
    }

private:
    FeaturePolicyError(Case kind, std::optional<FeatureID> feature, std::optional<FeatureID> dependency)
        : case_(kind), feature_(std::move(feature)), dependency_(std::move(dependency)) {}
    Case case_;
    std::optional<FeatureID> feature_;
    std::optional<FeatureID> dependency_;
};

// The build's list of switchable features, packaged with both programs. Decoding checks types
// only; `validate` checks everything else. A validated catalogue is a plain value, safe to read
// from any thread.
struct FeatureCatalogue {
    // `validate` accepts 1 and 2, so a default-built catalogue with 0 is refused.
    std::int64_t schemaVersion = 0;
    std::int64_t policyVersion = 0;
    // Their order decides which failure is reported first. If identifiers repeat, `isEnabled` uses
    // the first match.
    std::vector<FeatureRecord> features;

    // Throws FeaturePolicyError at the first failure.
    void validate() const;

    // Whether the feature is on for an asker that presents these capability names.
    bool isEnabled(const FeatureID& id, const std::set<std::string, std::less<>>& capabilities = {}) const;

    friend bool operator==(const FeatureCatalogue&, const FeatureCatalogue&) = default;
};

JSON toJSON(const FeatureCatalogue& catalogue);
void fromJSON(const JSON& json, FeatureCatalogue& out);

}  // namespace korvel
