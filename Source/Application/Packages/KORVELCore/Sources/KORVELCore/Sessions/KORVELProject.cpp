/*
 * Gives the Notebook record its equality, JSON form and hash, which have to change together
 * whenever a field is added.
 */
#include "KORVELCore/Sessions/KORVELProject.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"

namespace korvel {

bool operator==(const KORVELProject& a, const KORVELProject& b) {
    return a.id == b.id && sameText(a.name, b.name) && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
}

JSON toJSON(const KORVELProject& project) {
    return JSONObjectWriter()
        .field("id", project.id)
        .field("name", project.name)
        .field("createdAt", project.createdAt)
        .field("updatedAt", project.updatedAt)
        .take();
}

void fromJSON(const JSON& json, KORVELProject& out) {
    const JSONObjectReader reader(json);
    // The reads go into a local project and reach the caller in one move at the end, so a throwing
    // read cannot leave a half-filled record.
    KORVELProject project;
    reader.required("id", project.id);
    reader.required("name", project.name);
    reader.required("createdAt", project.createdAt);
    reader.required("updatedAt", project.updatedAt);
    out = std::move(project);
}

}  // namespace korvel

std::size_t std::hash<korvel::KORVELProject>::operator()(const korvel::KORVELProject& p) const {
    using namespace korvel;
    // Uses textHash for the name to match sameText in equality, since equal projects must share a
    // hash.
    return hashCombine(hashCombine(hashOf(p.id), textHash(p.name)), hashValues(p.createdAt, p.updatedAt));
}
