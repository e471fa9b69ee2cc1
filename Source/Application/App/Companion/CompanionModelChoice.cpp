/*
 * Builds, checks, compares, hashes and stores a model choice, each time branching on its kind and
 * using only the fields of that kind. Equality, hash, text key and JSON must agree on which fields
 * those are, so a new field or kind has to be added to all of them. Validity is a separate
 * question: neither the builders nor the JSON reader ask it, so a caller that needs a valid choice
 * calls `isValid` itself.
 */
#include "Companion/CompanionModelChoice.h"

#include "Foundation/ControlCharacters.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

CompanionModelChoice CompanionModelChoice::local(std::string id, std::string revision) {
    CompanionModelChoice choice;
    choice.kind = Kind::local;
    choice.id = std::move(id);
    choice.revision = std::move(revision);
    return choice;
}

CompanionModelChoice CompanionModelChoice::provider(UUID connectionID, std::string modelID) {
    CompanionModelChoice choice;
    choice.kind = Kind::provider;
    choice.connectionID = connectionID;
    choice.modelID = std::move(modelID);
    return choice;
}

// Trimming serves only the blank test: " a " passes and keeps its spaces.
bool CompanionModelChoice::validIdentifier(std::string_view text) {
    if (unicode::trimmingWhitespace(text).empty()) return false;
    if (text.size() > 512) return false;
    return !containsControlCharacter(text);
}

bool CompanionModelChoice::isValid() const {
    if (kind == Kind::local) return validIdentifier(id) && validIdentifier(revision);
    return validIdentifier(modelID);
}

// The byte count keeps colons inside the identifiers from blurring the border: id "a:b" with
// revision "c" gives "local:3:a:b:c", id "a" with revision "b:c" gives "local:1:a:b:c". A UUID
// contains no colon, so the provider form needs no count.
std::string CompanionModelChoice::selectionID() const {
    if (kind == Kind::local) return "local:" + std::to_string(id.size()) + ":" + id + ":" + revision;
    return "provider:" + connectionID.uuidString() + ":" + modelID;
}

// Leftover values in the other kind's fields do not count.
bool operator==(const CompanionModelChoice& a, const CompanionModelChoice& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == CompanionModelChoice::Kind::local) return a.id == b.id && a.revision == b.revision;
    return a.connectionID == b.connectionID && a.modelID == b.modelID;
}

JSON toJSON(const CompanionModelChoice& choice) {
    JSON json = JSON::object();
    if (choice.kind == CompanionModelChoice::Kind::local) {
        json["local"] = JSONObjectWriter().field("id", choice.id).field("revision", choice.revision).take();
    } else {
        json["provider"] = JSONObjectWriter().field("connectionID", choice.connectionID).field("modelID", choice.modelID).take();
    }
    return json;
}

void fromJSON(const JSON& json, CompanionModelChoice& out) {
    const JSONObjectReader reader(json);
    const JSON* local = reader.find("local");
    const JSON* provider = reader.find("provider");
    // True when both keys are absent or both are present.
    if ((local == nullptr) == (provider == nullptr)) {
        throw DecodingError(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    }
    // `out` is assigned only after both fields have been read, so a failed read leaves it as it
    // was.
    const auto read = [&](const JSON& value, std::string_view key) {
        try {
            const JSONObjectReader inner(value);
            if (key == "local") {
                out = CompanionModelChoice::local(inner.required<std::string>("id"), inner.required<std::string>("revision"));
            } else {
                out = CompanionModelChoice::provider(inner.required<UUID>("connectionID"), inner.required<std::string>("modelID"));
            }
        } catch (DecodingError& error) {
            // The error is caught by reference, so the bare `throw` passes on the same object with
            // the case key added to its path.
            error.prependPath(std::string(key));
            throw;
        }
    };
    if (local != nullptr) {
        read(*local, "local");
    } else {
        read(*provider, "provider");
    }
}

}  // namespace korvel

// Equal choices must hash alike, so this reads exactly the fields that equality compares.
std::size_t std::hash<korvel::CompanionModelChoice>::operator()(const korvel::CompanionModelChoice& choice) const noexcept {
    using korvel::hashCombine;
    const std::hash<std::string> text;
    if (choice.kind == korvel::CompanionModelChoice::Kind::local) {
        return hashCombine(hashCombine(0, text(choice.id)), text(choice.revision));
    }
    return hashCombine(hashCombine(1, std::hash<korvel::UUID>()(choice.connectionID)), text(choice.modelID));
}
