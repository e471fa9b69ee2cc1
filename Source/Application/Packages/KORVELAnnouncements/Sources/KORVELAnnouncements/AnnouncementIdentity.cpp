/*
 * Turns an identifier and its revision into a storage key, a JSON object or a hash.
 */
#include "KORVELAnnouncements/AnnouncementIdentity.h"

#include "KORVELPlatform/HashCombine.h"

namespace korvel {

// Identifier "news" at revision 3 gives "news#3". The manifest decoder allows no "#" in
// identifiers, so two different decoded identities cannot share a key.
std::string AnnouncementIdentity::storageKey() const { return id + "#" + std::to_string(revision); }

JSON toJSON(const AnnouncementIdentity& identity) {
    return JSONObjectWriter().field("id", identity.id).field("revision", identity.revision).take();
}

void fromJSON(const JSON& json, AnnouncementIdentity& identity) {
    const JSONObjectReader reader(json);
    identity = {reader.required<std::string>("id"), reader.required<std::int64_t>("revision")};
}

}  // namespace korvel

// Both members that equality compares go into the hash.
std::size_t std::hash<korvel::AnnouncementIdentity>::operator()(const korvel::AnnouncementIdentity& identity) const noexcept {
    return korvel::hashCombine(std::hash<std::string>{}(identity.id), std::hash<std::int64_t>{}(identity.revision));
}
