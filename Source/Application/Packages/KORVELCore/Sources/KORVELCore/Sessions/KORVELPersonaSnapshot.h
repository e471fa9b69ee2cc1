#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The companion persona applied to one Local request and the model it was written for. It
// travels in the request snapshot and is checked again before a stored request is reused.
struct KORVELPersonaSnapshot {
    std::string profileID;
    std::int64_t profileVersion = 0;
    std::string instructions;
    std::string modelID;
    std::string modelRevision;
    std::string modelDisplayName;
    std::string modelRepository;
    std::optional<std::string> userFriendlyName;  // normalised

    static constexpr std::string_view korvelProfileID = "korvel-personal-companion";
    static constexpr std::string_view sessionPersonalisationProfileID = "korvel-session-personalisation";
    static constexpr std::string_view tarinProfileID = "tarin-personal-ai-assistant";
    static constexpr std::string_view nylaProfileID = "nyla-personal-ai-assistant";
    static constexpr std::string_view mireoProfileID = "mireo-personal-ai-assistant";
    static constexpr std::int64_t korvelProfileVersion = 1;
    static constexpr std::int64_t mireoProfileVersion = 1;
    static constexpr std::size_t maximumInstructionBytes = 4096;

    // Each gives nothing when the model has no pinned revision.
    static std::optional<KORVELPersonaSnapshot> korvel(const CuratedModel& model, const std::optional<std::string>& userFriendlyName);
    static std::optional<KORVELPersonaSnapshot> tarin(const CuratedModel& model, const std::optional<std::string>& userFriendlyName);
    static std::optional<KORVELPersonaSnapshot> nyla(const CuratedModel& model, const std::optional<std::string>& userFriendlyName);
    static std::optional<KORVELPersonaSnapshot> mireo(const CuratedModel& model, const std::optional<std::string>& userFriendlyName);
    // Only the name instruction; nothing without a name.
    static std::optional<KORVELPersonaSnapshot> personalisedSession(const CuratedModel& model,
                                                                    const std::optional<std::string>& userFriendlyName);

    // Whether this stored persona may be used for a request to the given model and revision.
    bool isValid(std::string_view modelID, std::string_view revision) const;

    friend bool operator==(const KORVELPersonaSnapshot& a, const KORVELPersonaSnapshot& b);
};

JSON toJSON(const KORVELPersonaSnapshot& snapshot);
void fromJSON(const JSON& json, KORVELPersonaSnapshot& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELPersonaSnapshot> {
    std::size_t operator()(const korvel::KORVELPersonaSnapshot& snapshot) const noexcept;
};
