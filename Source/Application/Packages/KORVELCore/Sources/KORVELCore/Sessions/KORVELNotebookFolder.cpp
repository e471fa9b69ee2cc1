/*
 * Compares, encodes, decodes and hashes a folder record, under the rule that two folders which
 * compare equal must also hash equal. Writer and reader share the same seven key strings, so a key
 * renamed on one side only breaks the round trip.
 */
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"

namespace korvel {

bool operator==(const KORVELNotebookFolder& a, const KORVELNotebookFolder& b) {
    return a.id == b.id && a.notebookID == b.notebookID && a.parentFolderID == b.parentFolderID && sameText(a.name, b.name) &&
           a.sortOrder == b.sortOrder && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
}

JSON toJSON(const KORVELNotebookFolder& folder) {
    return JSONObjectWriter()
        .field("id", folder.id)
        .field("notebookID", folder.notebookID)
        .optional("parentFolderID", folder.parentFolderID)
        .field("name", folder.name)
        .field("sortOrder", folder.sortOrder)
        .field("createdAt", folder.createdAt)
        .field("updatedAt", folder.updatedAt)
        .take();
}

void fromJSON(const JSON& json, KORVELNotebookFolder& out) {
    const JSONObjectReader reader(json);
    // Decoding fills a local folder, so a read that throws leaves the caller's object as it was.
    KORVELNotebookFolder folder;
    reader.required("id", folder.id);
    reader.required("notebookID", folder.notebookID);
    reader.optional("parentFolderID", folder.parentFolderID);
    reader.required("name", folder.name);
    reader.required("sortOrder", folder.sortOrder);
    reader.required("createdAt", folder.createdAt);
    reader.required("updatedAt", folder.updatedAt);
    out = std::move(folder);
}

}  // namespace korvel

std::size_t std::hash<korvel::KORVELNotebookFolder>::operator()(const korvel::KORVELNotebookFolder& f) const {
    using namespace korvel;
    // The name goes through textHash because equality takes it through sameText; hashing its raw
    // bytes could give two equal names different hashes.
    const std::size_t seed = hashCombine(hashValues(f.id, f.notebookID, f.parentFolderID), textHash(f.name));
    return hashCombine(seed, hashValues(f.sortOrder, f.createdAt, f.updatedAt));
}
