/*
 * Writes one JSON file per accepted set of model terms and reads such files back. `record` checks
 * its input, fills a record that includes a digest of the terms, writes it under a temporary name
 * in the model's folder and moves it to its final name, so a ".json" name appears only once the
 * bytes are complete. `records` finds files by that suffix and decodes them. Both hold the store's
 * mutex throughout and set the ISO-8601 date form around the coding, because the JSON functions
 * follow whichever form is active.
 */
#include "KORVELCore/Stores/ModelAcknowledgement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

// The keys must stay in step with fromJSON, which requires each of them: a key renamed on one side
// alone makes the stored files undecodable.
JSON toJSON(const ModelAcknowledgementRecord& record) {
    return JSONObjectWriter()
        .field("schemaVersion", record.schemaVersion)
        .field("id", record.id)
        .field("modelID", record.modelID)
        .field("repository", record.repository)
        .field("revision", record.revision)
        .field("publisher", record.publisher)
        .field("licence", record.licence)
        .field("commercialUse", record.commercialUse)
        .field("termsDigestAlgorithm", record.termsDigestAlgorithm)
        .field("termsDigestSHA256", record.termsDigestSHA256)
        .field("acknowledgementVersion", record.acknowledgementVersion)
        .field("applicationVersion", record.applicationVersion)
        .field("applicationBuild", record.applicationBuild)
        .field("acknowledgedAt", record.acknowledgedAt)
        .field("acceptedTerms", record.acceptedTerms)
        .field("authorizedNetworkDownload", record.authorizedNetworkDownload)
        .field("networkHost", record.networkHost)
        .take();
}

// Decodes into a local record and assigns `out` last, so a missing or mistyped key throws with
// `out` unchanged.
void fromJSON(const JSON& json, ModelAcknowledgementRecord& out) {
    const JSONObjectReader reader(json);
    ModelAcknowledgementRecord record;
    reader.required("schemaVersion", record.schemaVersion);
    reader.required("id", record.id);
    reader.required("modelID", record.modelID);
    reader.required("repository", record.repository);
    reader.required("revision", record.revision);
    reader.required("publisher", record.publisher);
    reader.required("licence", record.licence);
    reader.required("commercialUse", record.commercialUse);
    reader.required("termsDigestAlgorithm", record.termsDigestAlgorithm);
    reader.required("termsDigestSHA256", record.termsDigestSHA256);
    reader.required("acknowledgementVersion", record.acknowledgementVersion);
    reader.required("applicationVersion", record.applicationVersion);
    reader.required("applicationBuild", record.applicationBuild);
    reader.required("acknowledgedAt", record.acknowledgedAt);
    reader.required("acceptedTerms", record.acceptedTerms);
    reader.required("authorizedNetworkDownload", record.authorizedNetworkDownload);
    reader.required("networkHost", record.networkHost);
    out = std::move(record);
}

namespace {

// A JSON string as the reference encoder writes it by default: like appendJSONString, and the
// solidus escaped as well.
void appendReferenceJSONString(std::string& out, std::string_view text) {
    // The ordinary escaping runs first and the solidus pass second; in the other order the added
    // backslashes would themselves be escaped.
    std::string literal;
    appendJSONString(literal, text);
    for (const char c : literal) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
}

}  // namespace

// The text is assembled by hand because the digest depends on each byte: key order, separators and
// escaping have to be the same whenever it is recomputed.
std::string termsDigestSHA256(const CuratedModel& model, std::string_view acknowledgementVersion) {
    // The views borrow from `model` and the argument, which outlive this call. A model without a
    // revision contributes an empty string, so the key is still present in the digested text.
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"acknowledgementVersion", acknowledgementVersion},
        {"commercialUse", model.commercialUse},
        {"licence", model.licence},
        {"modelID", model.id},
        {"publisher", model.publisher},
        {"repository", model.repository},
        {"revision", model.revision ? std::string_view(*model.revision) : std::string_view()},
    };
    std::string text = "{";
    for (const auto& [key, value] : fields) {
        // A size of 1 means only the opening brace is there, so the first field gets no comma.
        if (text.size() > 1) text.push_back(',');
        appendReferenceJSONString(text, key);
        text.push_back(':');
        appendReferenceJSONString(text, value);
    }
    text.push_back('}');
    return SHA256::hex(text);
}

// Passes the position of the case in the enum (consentRequired 0, invalidRecord 1,
// recordAlreadyExists 2), so reordering the enum changes the number.
std::string ModelAcknowledgementError::description() const {
    return genericErrorDescription("KORVELCore", "ModelAcknowledgementError", static_cast<int>(case_));
}

namespace {

// Works on the text alone and resolves no links. Normalising keeps a trailing separator, which the
// second step drops: "/a/../b/" becomes "/b/", then "/b". A bare "/" has no relative part and
// stays as it is.
std::filesystem::path standardised(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Changes ASCII letters only and ignores the locale, which is enough for the hexadecimal digits of
// a UUID.
std::string lowercased(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Creates the file and returns once its bytes are flushed. O_EXCL makes an existing name an error,
// so no other file is overwritten. After a failure a partial file can remain; `record` unlinks it.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw FileError("saved", path, errno);
    while (!bytes.empty()) {
        // One write may take fewer bytes than offered: of 10 bytes with 4 written, the next round
        // offers the remaining 6. An interrupted call is repeated with the same bytes.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw FileError("saved", path, error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Flushed before the caller moves the file, so that the final name does not reach the disk
    // ahead of the contents.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError("saved", path, error);
    }
    if (::close(fd) != 0) throw FileError("saved", path, errno);
}

}  // namespace

ModelAcknowledgementStore::ModelAcknowledgementStore(const std::filesystem::path& rootURL)
    : rootURL_(standardised(rootURL)) {}

ModelAcknowledgementRecord ModelAcknowledgementStore::record(const CuratedModel& model,
                                                             std::string_view acknowledgementVersion,
                                                             std::string_view applicationVersion,
                                                             std::string_view applicationBuild,
                                                             const ModelAcknowledgementConsent& consent,
                                                             Date acknowledgedAt, const UUID& recordID) {
    using E = ModelAcknowledgementError;
    // Held from the checks to the folder sync, so calls on one store cannot interleave.
    const std::lock_guard lock(mutex_);
    // Tested before the model, so a missing consent is reported as such even when the model is
    // invalid too.
    if (!consent.acceptedTerms || !consent.authorizedNetworkDownload) throw E(E::Case::consentRequired);
    if (model.eligibility == CuratedModel::Eligibility::blockedPendingImmutableEvidence) throw E(E::Case::invalidRecord);
    if (!model.revision || model.revision->size() != 40) throw E(E::Case::invalidRecord);
    if (unicode::isWhitespaceOnly(acknowledgementVersion) || unicode::isWhitespaceOnly(applicationVersion) ||
        unicode::isWhitespaceOnly(applicationBuild)) {
        throw E(E::Case::invalidRecord);
    }
    // The id becomes one folder name; anything that could name another folder is refused.
    if (model.id.empty() || model.id == "." || model.id == ".." ||
        model.id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        // The explicit length 2 keeps the NUL in the searched set; a view made from the plain
        // literal would end before it. A NUL inside the id would cut the path short in the system
        // calls.
        throw E(E::Case::invalidRecord);
    }

    ModelAcknowledgementRecord record;
    record.id = recordID;
    record.modelID = model.id;
    record.repository = model.repository;
    record.revision = *model.revision;
    record.publisher = model.publisher;
    record.licence = model.licence;
    record.commercialUse = model.commercialUse;
    record.termsDigestAlgorithm = "SHA-256";
    record.termsDigestSHA256 = termsDigestSHA256(model, acknowledgementVersion);
    record.acknowledgementVersion = std::string(acknowledgementVersion);
    record.applicationVersion = std::string(applicationVersion);
    record.applicationBuild = std::string(applicationBuild);
    record.acknowledgedAt = acknowledgedAt;
    // Both flags can be written as true because the consent check has already thrown otherwise.
    record.acceptedTerms = true;
    record.authorizedNetworkDownload = true;
    record.networkHost = std::string(networkHost);

    const std::filesystem::path folder = rootURL_ / directoryName / model.id;
    std::filesystem::create_directories(folder);
    const std::string name = lowercased(recordID.uuidString());
    const std::filesystem::path destination = folder / (name + ".json");
    struct stat status {};
    // lstat does not follow links, so even a dangling link counts as a taken name. This test gives
    // the specific error early; a file that appears after it is still protected by the move, which
    // does not replace.
    if (::lstat(destination.c_str(), &status) == 0) throw E(E::Case::recordAlreadyExists);

    // In the destination's folder, so the move stays within one file system. The ".tmp" ending
    // keeps an unfinished file out of `records`, and the random part separates concurrent attempts
    // at one record.
    const std::filesystem::path temporary = folder / ("." + name + "." + UUID::random().uuidString() + ".tmp");
    try {
        std::string bytes;
        {
            // The inner block ends this date form as soon as the text exists, before any file
            // work.
            const ScopedDateCodingForm dates(DateCodingForm::iso8601);
            bytes = toJSON(record).dump(2);
        }
        writeNewFile(temporary, bytes);
        moveWithoutReplacing(temporary, destination);
    } catch (...) {
        ::unlink(temporary.c_str());
        // The unlink result is ignored, since the file may not have been created; the caller gets
        // the original error.
        throw;
    }
    // The file's own fsync covers its contents, not its name in the folder, hence this second
    // sync.
    syncFolder(folder);
    return record;
}

std::vector<ModelAcknowledgementRecord> ModelAcknowledgementStore::records() {
    const std::lock_guard lock(mutex_);
    const std::filesystem::path folder = rootURL_ / directoryName;
    // The link itself is examined, so only a truly absent folder gives an empty result; a dangling
    // link goes on to the iterator, which throws.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder))) return {};
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        std::string relative = entry.path().lexically_relative(folder).generic_string();
        if (relative.ends_with(".json")) paths.push_back(std::move(relative));
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(paths.begin(), paths.end());
    std::vector<ModelAcknowledgementRecord> records;
    records.reserve(paths.size());
    // Must match the form used in `record`, and stays active for the whole loop.
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    for (const auto& relative : paths) {
        records.push_back(decodeJSONText<ModelAcknowledgementRecord>(readWholeFile(folder / relative)));
    }
    return records;
}

}  // namespace korvel

std::size_t std::hash<korvel::ModelAcknowledgementConsent>::operator()(
    const korvel::ModelAcknowledgementConsent& consent) const noexcept {
    return korvel::hashValues(consent.acceptedTerms, consent.authorizedNetworkDownload);
}

// Covers the same fields as the defaulted equality, so equal records hash alike. A field left out
// of the equality must be left out here too.
std::size_t std::hash<korvel::ModelAcknowledgementRecord>::operator()(
    const korvel::ModelAcknowledgementRecord& r) const noexcept {
    return korvel::hashValues(r.schemaVersion, r.id, r.modelID, r.repository, r.revision, r.publisher, r.licence,
                              r.commercialUse, r.termsDigestAlgorithm, r.termsDigestSHA256, r.acknowledgementVersion,
                              r.applicationVersion, r.applicationBuild, r.acknowledgedAt, r.acceptedTerms,
                              r.authorizedNetworkDownload, r.networkHost);
}
