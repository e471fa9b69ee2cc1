/*
 * Turns a restore journal and its file changes into JSON and back. Each reader fills a local value
 * first and moves it into the caller's object as its last step, so an error thrown for a bad key
 * leaves that object as it was. Key names must stay the same in both functions of a pair, or a
 * journal saved by one run cannot be read by the next.
 */
#include "Backup/KORVELRecoverableDataRestore.h"


namespace korvel {

JSON toJSON(const KORVELRecoverableDataRestore::FileChange& change) {
    return JSONObjectWriter()
        .field("relativePath", change.relativePath)
        .field("replacement", change.replacement)
        .optional("original", change.original)
        .take();
}

void fromJSON(const JSON& json, KORVELRecoverableDataRestore::FileChange& out) {
    const JSONObjectReader reader(json);
    KORVELRecoverableDataRestore::FileChange change;
    reader.required("relativePath", change.relativePath);
    reader.required("replacement", change.replacement);
    // A missing original is a valid state: the restore adds this file, and undoing it means
    // removing the file.
    reader.optional("original", change.original);
    out = std::move(change);
}

JSON toJSON(const KORVELRecoverableDataRestore::Journal& journal) {
    return JSONObjectWriter()
        .field("schemaVersion", journal.schemaVersion)
        .field("id", journal.id)
        .field("scope", journal.scope)
        .field("original", journal.original)
        .field("replacement", journal.replacement)
        .field("files", journal.files)
        .field("phase", journal.phase)
        .take();
}

void fromJSON(const JSON& json, KORVELRecoverableDataRestore::Journal& out) {
    const JSONObjectReader reader(json);
    KORVELRecoverableDataRestore::Journal journal;
    reader.required("schemaVersion", journal.schemaVersion);
    reader.required("id", journal.id);
    reader.required("scope", journal.scope);
    reader.required("original", journal.original);
    reader.required("replacement", journal.replacement);
    reader.required("files", journal.files);
    reader.required("phase", journal.phase);
    out = std::move(journal);
}

}  // namespace korvel
